// Checks on counter maps for the tests: the names a map holds, in order, and
// where two maps first differ, in one line that a failure report can carry
// even when the maps hold thousands of entries. Names are shown with
// unprintable bytes, quotes and backslashes as \x escapes.

#ifndef VELNORA_TESTS_COUNTS_CHECK_H_
#define VELNORA_TESTS_COUNTS_CHECK_H_

#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace velnora_test {

// The names of `counts`, in its (byte-wise) order.
inline std::vector<std::string> keys_of(const std::map<std::string, unsigned int>& counts) {
  std::vector<std::string> names;
  names.reserve(counts.size());
  for (const auto& entry : counts) {
    names.push_back(entry.first);
  }
  return names;
}

// Writes `entry` as "name":count; for counts and 64-bit totals alike.
template <typename Count>
void describe_entry(std::ostream& out, const std::pair<const std::string, Count>& entry) {
  out << '"';
  for (const char c : entry.first) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      out << "\\x" << std::hex << static_cast<unsigned int>(u) << std::dec;
    } else {
      out << c;
    }
  }
  out << "\":" << entry.second;
}

// Returns "" when `got` equals `want`; otherwise the position of the first
// entry where they part and that entry in each ("(end)" past the last).
template <typename Count>
std::string difference(const std::map<std::string, Count>& got,
                       const std::map<std::string, Count>& want) {
  if (got == want) {
    return "";
  }
  auto g = got.begin();
  auto w = want.begin();
  while (g != got.end() && w != want.end() && *g == *w) {
    ++g;
    ++w;
  }
  std::ostringstream out;
  out << "first difference at entry " << std::distance(got.begin(), g) << " of " << got.size()
      << ": ";
  if (g != got.end()) {
    describe_entry(out, *g);
  } else {
    out << "(end)";
  }
  out << " where " << want.size() << " expected have ";
  if (w != want.end()) {
    describe_entry(out, *w);
  } else {
    out << "(end)";
  }
  return out.str();
}

}  // namespace velnora_test

#endif  // VELNORA_TESTS_COUNTS_CHECK_H_
