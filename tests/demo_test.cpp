// Runs the built demo program and checks its output byte for byte.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct RunResult {
  std::string out;
  int status = -1;
};

// Runs `path` with `args`, capturing its standard output.
RunResult run(const std::string& path, const std::vector<std::string>& args) {
  std::array<int, 2> fds{};
  if (pipe(fds.data()) != 0) {
    ADD_FAILURE() << "pipe failed: errno " << errno;
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);

  std::vector<std::string> argv_storage{path};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  for (auto& arg : argv_storage) {
    argv.push_back(&arg[0]);
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  RunResult result;
  if (spawn_error != 0) {
    close(fds[0]);
    ADD_FAILURE() << "cannot start " << path << ": error " << spawn_error;
    return result;
  }
  std::array<char, 256> buffer{};
  ssize_t n = 0;
  while ((n = read(fds[0], buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      result.out.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = status;
  return result;
}

class DemoTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DemoTest, PrintsSixLinesAndExitsZero) {
  const RunResult r = run(VELNORA_DEMO_PATH, GetParam());
  EXPECT_EQ(r.out, " access 0\n access 1\n error 0\n access 2\n error 0\n access 2\n");
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, DemoTest,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"access"},
                                         std::vector<std::string>{"--help", "-v", "a b", ""}));

}  // namespace
