// What the README's endpoint snippet serves. The snippet, taken from
// README.md when the build is configured (readme_snippet.cmake, which sets
// its port to 0), runs here as it stands; a name that is not a series is
// counted too, so that the fallback family is served as well. The text must
// be exactly the two families the snippet names, each with its help, and the
// samples that count the names sent to the fallback and show the limit, and
// `promtool check metrics` must find nothing in it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velnora/http_endpoint.h>
#include <velnora/metrics.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "http_client.h"

extern char** environ;

namespace {

// One scrape of the README's endpoint, the empty string when it fails.
std::string served_by_the_readme_snippet() {
#include "readme_endpoint_snippet.inc"
  counts.add("not a series");  // into the fallback family
  const std::optional<velnora_test::Reply> reply = velnora_test::fetch(endpoint.port());
  if (!reply.has_value() || reply->status != 200) {
    ADD_FAILURE() << "no 200 answer from the README's endpoint on port " << endpoint.port();
    return "";
  }
  return reply->body;
}

TEST(ReadmeEndpointTest, ServesTheFamiliesItNamesWithTheirHelp) {
  EXPECT_EQ(served_by_the_readme_snippet(),
            "# HELP app_other_total Other counters\n"
            "# TYPE app_other_total counter\n"
            "app_other_total{name=\"not a series\"} 1\n"
            "# HELP app_requests_total Requests served\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{method=\"GET\",route=\"/\"} 1\n"
            "# HELP velnora_fallback_names Counter names that are not series, sent whole to the "
            "fallback family named\n"
            "# TYPE velnora_fallback_names gauge\n"
            "velnora_fallback_names{family=\"app_other_total\"} 1\n"
            "# HELP velnora_name_limit The most names the registry of the family named holds, its "
            "overflow name included\n"
            "# TYPE velnora_name_limit gauge\n"
            "velnora_name_limit{family=\"app_other_total\"} 1000\n"
            "# HELP velnora_names_held The names the registry of the family named holds under its "
            "limit\n"
            "# TYPE velnora_names_held gauge\n"
            "velnora_names_held{family=\"app_other_total\"} 2\n");
}

// What `promtool check metrics` says of `text` on its standard input, on
// its standard output and error together, and its exit status.
struct Verdict {
  int status = -1;
  std::string findings;
};

Verdict promtool_check(const std::string& promtool, const std::string& text) {
  std::string path = testing::TempDir() + "velnora-readme-XXXXXX";
  const int file = mkstemp(path.data());
  if (file < 0) {
    ADD_FAILURE() << "cannot make a file under " << testing::TempDir() << ": errno " << errno;
    return {};
  }
  close(file);
  std::ofstream(path, std::ios::binary) << text;
  std::array<int, 2> fds{};
  if (pipe(fds.data()) != 0) {
    ADD_FAILURE() << "pipe failed: errno " << errno;
    unlink(path.c_str());
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string program = promtool;
  std::string check = "check";
  std::string metrics = "metrics";
  std::array<char*, 4> argv{program.data(), check.data(), metrics.data(), nullptr};
  pid_t pid = 0;
  const int spawn_error =
      posix_spawn(&pid, promtool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  Verdict verdict;
  if (spawn_error != 0) {
    close(fds[0]);
    unlink(path.c_str());
    ADD_FAILURE() << "cannot start " << promtool << ": error " << spawn_error;
    return verdict;
  }
  std::array<char, 512> buffer{};
  ssize_t n = 0;
  while ((n = read(fds[0], buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      verdict.findings.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  verdict.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  unlink(path.c_str());
  return verdict;
}

TEST(ReadmeEndpointTest, ServesTextThatPromtoolFindsNothingIn) {
  const std::string promtool = VELNORA_PROMTOOL_PATH;
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool was not found when the build was configured "
                    "(apt-get install --no-install-recommends prometheus)";
  }
  const std::string text = served_by_the_readme_snippet();
  ASSERT_FALSE(text.empty());
  const Verdict verdict = promtool_check(promtool, text);
  EXPECT_EQ(verdict.status, 0) << verdict.findings;
  EXPECT_EQ(verdict.findings, "") << "in:\n" << text;
}

}  // namespace
