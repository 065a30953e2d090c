// How the exporters show a caller's text in an error message. Internal to
// the exporters, not installed.

#ifndef VELNORA_EXPORTERS_PRINTABLE_H_
#define VELNORA_EXPORTERS_PRINTABLE_H_

#include <string>
#include <string_view>

namespace velnora::internal {

// `text` for an error message: bytes outside printable ASCII, which could
// cut the message short (NUL) or garble a terminal, and the backslash that
// marks them, as \xNN. Throws `std::bad_alloc` only.
inline std::string printable(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4U];
      out += kHex[u & 0xfU];
    }
  }
  return out;
}

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_PRINTABLE_H_
