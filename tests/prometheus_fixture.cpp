// The endpoint that the real Prometheus server scrapes in
// prometheus_server_test.sh: one registry of awkward counter names, copied
// at each scrape, and one drained into totals past 32 bits. Listens on a
// free loopback port, prints one JSON line with the port and every counter
// (names in hex, with the count the server must end up holding), then
// serves until SIGTERM or SIGINT.

#include <climits>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client.h"
#include "http_endpoint.h"

namespace {

std::string hex(const std::string& bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4U];
    out += kDigits[u & 0xfU];
  }
  return out;
}

template <typename Counts>
void print_counts(const char* family, const char* label, const Counts& counts, bool last) {
  std::cout << '"' << family << R"(": {"label": ")" << label << R"(", "counts": [)";
  const char* separator = "";
  for (const auto& [name, count] : counts) {
    std::cout << separator << "[\"" << hex(name) << "\", " << count << "]";
    separator = ", ";
  }
  std::cout << "]}" << (last ? "" : ", ");
}

std::vector<std::string> tricky_names() {
  return {"",
          "access",
          "with space",
          "say \"hi\"",
          "back\\slash\\",
          "\\n is not a newline",
          "new\nline",
          "tab\there",
          "carriage\rreturn",
          std::string("nul\0inside", 10),
          std::string(1, '\0'),
          "\x01\x02\x1b[31m\x7f",
          "}",
          "=",
          ",",
          "a\"} 1\nfake{name=\"x",
          "x\",velnora_encoding=\"percent",
          "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
          "\xef\xbb\xbf\xef\xbf\xbe",
          "\xf4\x8f\xbf\xbf",
          "lone \xc3",
          "\xc3",
          "\xff",
          "%FF",
          "\x80",
          "\xc0\xaf",
          "\xe0\x80\xaf",
          "\xf0\x80\x80\xaf",
          "\xed\xa0\x80",
          "\xf4\x90\x80\x80",
          "cut \xe2\x82",
          "%25 and \xff and \"quotes\"\n",
          std::string(1 << 20, 'm'),
          std::string(1 << 20, 'e') + "\xff"};
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  velnora::HttpEndpoint endpoint;
  auto tricky = std::make_shared<velnora::Metrics>();
  auto drained = std::make_shared<velnora::Metrics>();
  endpoint.expose(velnora::PrometheusFamily("velnora_tricky", "name",
                                            "Awkward names: \"quoted\", back\\slash,\nnewline"),
                  tricky);
  endpoint.expose(velnora::PrometheusFamily("velnora_drained", "event"), drained,
                  velnora::HttpEndpoint::Mode::kDrain);

  unsigned int count = 1;
  for (const auto& name : tricky_names()) {
    tricky->add(name, count++);
  }
  tricky->add("largest", UINT_MAX);

  // One scrape of its own drains the first UINT_MAX into the totals, so
  // that the server sees a total that 32 bits cannot hold.
  drained->add("past 32 bits", UINT_MAX);
  drained->add("\xff", 3);
  if (!velnora_test::fetch(endpoint.port()).has_value()) {
    std::cerr << "the fixture could not scrape itself\n";
    return 1;
  }
  drained->add("past 32 bits", UINT_MAX);
  const std::map<std::string, std::uint64_t> drained_totals{{"past 32 bits", 2ULL * UINT_MAX},
                                                            {"\xff", 3}};

  std::cout << "{\"port\": " << endpoint.port() << ", \"families\": {";
  print_counts("velnora_tricky", "name", tricky->get_data(), false);
  print_counts("velnora_drained", "event", drained_totals, true);
  std::cout << "}}" << std::endl;

  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
