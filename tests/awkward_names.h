// Counter names that a text exposition finds hard to carry, and how the
// fixtures that the real servers judge (prometheus_fixture.cpp,
// pushgateway_fixture.cpp) report them to their checkers: one JSON object
// per family with its label and every counter, names in hex.

#ifndef VELNORA_TESTS_AWKWARD_NAMES_H_
#define VELNORA_TESTS_AWKWARD_NAMES_H_

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace velnora_test {

inline std::string hex(const std::string& bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4U];
    out += kDigits[u & 0xfU];
  }
  return out;
}

// Writes `"family": {"label": "...", "counts": [["<hex name>", count], ...]}`
// and a separator unless `last`.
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

// Empty, quoting, escapes, control bytes, label syntax, valid UTF-8 at the
// edges of its ranges, every kind of invalid UTF-8, names that look like
// their own encoding, and names of 1 MiB.
inline std::vector<std::string> awkward_names() {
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

}  // namespace velnora_test

#endif  // VELNORA_TESTS_AWKWARD_NAMES_H_
