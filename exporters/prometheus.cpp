#include "prometheus.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "printable.h"

namespace velnora {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A character that cannot be printed as it is in an error message.
std::string describe_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    return std::string("'") + c + "'";
  }
  std::string hex = "byte 0x";
  hex += kHexDigits[u >> 4U];
  hex += kHexDigits[u & 0xfU];
  return hex;
}

using internal::printable;

[[noreturn]] void refuse(const char* what, const std::string& name, std::size_t at,
                         const char* rule) {
  throw std::invalid_argument(std::string(what) + " \"" + printable(name) +
                              "\": " + describe_char(name[at]) + " at position " +
                              std::to_string(at) + " is not allowed (" + rule + ")");
}

// `colons` distinguishes metric names, which may hold ':', from label names.
void check_name(const char* what, const std::string& name, bool colons) {
  const char* rule = colons ? "metric names match [a-zA-Z_:][a-zA-Z0-9_:]*"
                            : "label names match [a-zA-Z_][a-zA-Z0-9_]*";
  if (name.empty()) {
    throw std::invalid_argument(std::string(what) + " is empty (" + rule + ")");
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok =
        is_ascii_letter(c) || c == '_' || (colons && c == ':') || (i > 0 && is_ascii_digit(c));
    if (!ok) {
      refuse(what, name, i, rule);
    }
  }
}

// Writes `text` at `p` with `\\` and newline escaped, and `"` too when
// `quote`; returns the end. Room for twice `text` must be there.
char* write_escaped(char* p, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\' || c == '\n' || (c == '"' && quote)) {
      *p++ = '\\';
      *p++ = c == '\n' ? 'n' : c;
    } else {
      *p++ = c;
    }
  }
  return p;
}

bool needs_percent(unsigned char u) {
  return u < 0x20 || u > 0x7e || u == '%' || u == '"' || u == '\\';
}

// Writes `text` percent-encoded at `p`; returns the end. Room for three
// times `text` must be there.
char* write_percent_encoded(char* p, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (needs_percent(u)) {
      *p++ = '%';
      *p++ = kHexDigits[u >> 4U];
      *p++ = kHexDigits[u & 0xfU];
    } else {
      *p++ = c;
    }
  }
  return p;
}

char* copy(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// What follows a percent-encoded name on its line, up to the count.
constexpr std::string_view kMarkerTail = R"(",velnora_encoding="percent"} )";
static_assert(kMarkerTail.substr(2, kPrometheusEncodingLabel.size()) == kPrometheusEncodingLabel);

// Appends to a string through raw pointers into its characters.
class TextWriter {
 public:
  // Sizes `out` for `expected` more bytes.
  TextWriter(std::string& out, std::size_t expected) : out_(out), end_(out.size()) {
    out_.resize(end_ + expected);
  }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  TextWriter(TextWriter&&) = delete;
  TextWriter& operator=(TextWriter&&) = delete;
  // Cuts `out` to what was written. Shrinking a string never throws.
  ~TextWriter() { out_.resize(end_); }

  // Where to write the next `bytes` (at most), growing `out` when needed.
  char* room(std::size_t bytes) {
    if (out_.size() - end_ < bytes) {
      out_.resize(std::max(2 * out_.size(), end_ + bytes));
    }
    return out_.data() + end_;
  }
  // Marks everything up to `p` as written.
  void commit(const char* p) { end_ = static_cast<std::size_t>(p - out_.data()); }
  void put(std::string_view text) { commit(copy(room(text.size()), text)); }

 private:
  std::string& out_;
  std::size_t end_;
};

// The offset of the first byte of `text` that a label value cannot hold as
// it is: `\\`, `"`, newline, or any byte of a multi-byte sequence (which
// must be checked); the size of `text` when there is none, as for most
// names. One pass with one comparison per byte in the common case.
std::size_t first_special(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    // '"' (0x22), '\\' (0x5C) and '\n' (0x0A) lie below 0x5D; so do most
    // bytes, which the second test then clears.
    if (u >= 0x80 || (u <= '\\' && (u == '\\' || u == '"' || u == '\n'))) {
      return i;
    }
  }
  return text.size();
}

// The offset of the first byte at which `text` stops being valid UTF-8, or
// npos when all of it is.
std::size_t first_invalid_utf8(std::string_view text) noexcept {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = begin + text.size();
  const unsigned char* p = begin;
  while (p != end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The allowed range of the second byte depends on the first (Unicode's
    // table of well-formed sequences): this is what rules out overlong
    // forms, surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      low = lead == 0xe0 ? 0xa0 : 0x80;
      high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      low = lead == 0xf0 ? 0x90 : 0x80;
      high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
      return static_cast<std::size_t>(p - begin);
    }
    const auto left = static_cast<std::size_t>(end - p);
    bool ok = left >= 2 && p[1] >= low && p[1] <= high;
    for (std::size_t i = 2; ok && i < length; ++i) {
      ok = i < left && p[i] >= 0x80 && p[i] <= 0xbf;
    }
    if (!ok) {
      return static_cast<std::size_t>(p - begin);
    }
    p += length;
  }
  return std::string_view::npos;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  return first_invalid_utf8(text) == std::string_view::npos;
}

std::string decode_prometheus_name(std::string_view label_value, bool encoded) {
  if (!encoded) {
    return std::string(label_value);
  }
  // Only what the encoder writes: every byte that needs it as %XX with
  // upper-case digits, every other byte as it is, and only for a name that
  // is not valid UTF-8 (a valid one is written as it is, unmarked). So
  // "%41" ('A' escaped) and "%C3%A9" (valid UTF-8) are refused: accepting
  // them would let two label values stand for one name.
  std::string name;
  name.reserve(label_value.size());
  for (std::size_t i = 0; i < label_value.size(); ++i) {
    const auto u = static_cast<unsigned char>(label_value[i]);
    if (u != '%') {
      if (needs_percent(u)) {
        throw std::invalid_argument("percent-encoded name holds " + describe_char(label_value[i]) +
                                    " at position " + std::to_string(i));
      }
      name += label_value[i];
      continue;
    }
    const std::size_t high =
        i + 1 < label_value.size() ? kHexDigits.find(label_value[i + 1]) : std::string_view::npos;
    const std::size_t low =
        i + 2 < label_value.size() ? kHexDigits.find(label_value[i + 2]) : std::string_view::npos;
    if (high == std::string_view::npos || low == std::string_view::npos) {
      throw std::invalid_argument("percent-encoded name has a bad escape at position " +
                                  std::to_string(i));
    }
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    if (!needs_percent(byte)) {
      throw std::invalid_argument("percent-encoded name escapes " +
                                  describe_char(static_cast<char>(byte)) + " at position " +
                                  std::to_string(i) + ", which is never escaped");
    }
    name += static_cast<char>(byte);
    i += 2;
  }
  if (is_valid_utf8(name)) {
    throw std::invalid_argument("percent-encoded name is valid UTF-8, so it is never encoded: \"" +
                                printable(name) + "\"");
  }
  return name;
}

PrometheusFamily::PrometheusFamily(std::string name, std::string label, std::string help)
    : name_(std::move(name)), label_(std::move(label)), help_(std::move(help)) {
  check_name("family name", name_, true);
  // The server writes these series for every target it scrapes. A sample
  // of the target's under one of these names with no other label takes the
  // server's own series (the empty counter name gives exactly that), and
  // any other sample lands beside them in every query of them.
  for (const std::string_view generated :
       {"up", "scrape_duration_seconds", "scrape_samples_scraped",
        "scrape_samples_post_metric_relabeling", "scrape_series_added"}) {
    if (name_ == generated) {
      throw std::invalid_argument("family name \"" + name_ +
                                  "\" is reserved: the server writes a series of that name for "
                                  "every target it scrapes");
    }
  }
  check_name("label name", label_, false);
  if (label_.size() >= 2 && label_[0] == '_' && label_[1] == '_') {
    refuse("label name", label_, 1, "names beginning with \"__\" are reserved");
  }
  if (label_ == kPrometheusEncodingLabel) {
    throw std::invalid_argument("label name \"" + label_ +
                                "\" is reserved: it marks percent-encoded counter names");
  }
  if (const std::size_t at = first_invalid_utf8(help_); at != std::string_view::npos) {
    refuse("help text", help_, at, "help text must be valid UTF-8");
  }
  header_ = "# HELP " + name_;
  if (!help_.empty()) {
    std::string escaped(2 * help_.size(), '\0');
    escaped.resize(
        static_cast<std::size_t>(write_escaped(escaped.data(), help_, false) - escaped.data()));
    header_ += ' ' + escaped;
  }
  header_ += "\n# TYPE " + name_ + " counter\n";
  prefix_ = name_ + "{" + label_ + "=\"";
}

template <typename Counts>
void PrometheusFamily::append_samples(std::string& out, const Counts& counts) const {
  // Lines are written straight into `out`'s characters: it is sized ahead
  // (for names up to this long on average; it doubles when that is short)
  // and cut to what was written at the end. Appending piece by piece costs
  // more than the formatting itself.
  constexpr std::size_t kTypicalLine = 48;
  TextWriter writer(out, header_.size() + counts.size() * (prefix_.size() + kTypicalLine));
  writer.put(header_);
  constexpr std::size_t kCountDigits = std::numeric_limits<std::uint64_t>::digits10 + 1;
  // `"} `, the count, and the newline.
  constexpr std::size_t kTail = 3 + kCountDigits + 1;
  for (const auto& [counter, count] : counts) {
    const std::size_t special = first_special(counter);
    char* p = nullptr;
    if (special == counter.size()) {
      p = writer.room(prefix_.size() + counter.size() + kTail);
      p = copy(p, prefix_);
      p = copy(p, counter);
      p = copy(p, "\"} ");
    } else if (first_invalid_utf8(std::string_view(counter).substr(special)) ==
               std::string_view::npos) {
      // Escaping at most doubles a byte.
      p = writer.room(prefix_.size() + 2 * counter.size() + kTail);
      p = copy(p, prefix_);
      p = copy(p, std::string_view(counter).substr(0, special));
      p = write_escaped(p, std::string_view(counter).substr(special), true);
      p = copy(p, "\"} ");
    } else {
      // Percent-encoding at most triples a byte.
      p = writer.room(prefix_.size() + 3 * counter.size() + kMarkerTail.size() + kTail);
      p = copy(p, prefix_);
      p = write_percent_encoded(p, counter);
      p = copy(p, kMarkerTail);
    }
    p = std::to_chars(p, p + kCountDigits, count).ptr;
    *p++ = '\n';
    writer.commit(p);
  }
}

void PrometheusFamily::append_to(std::string& out,
                                 const std::map<std::string, unsigned int>& counts) const {
  append_samples(out, counts);
}

void PrometheusFamily::append_to(std::string& out,
                                 const std::map<std::string, std::uint64_t>& counts) const {
  append_samples(out, counts);
}

void PrometheusExposition::add(PrometheusFamily family, Metrics& registry) {
  for (const auto& source : sources_) {
    if (source.family.name() == family.name()) {
      throw std::invalid_argument("family name \"" + family.name() +
                                  "\" is already taken by another registry");
    }
  }
  sources_.push_back(Source{std::move(family), &registry});
}

std::string PrometheusExposition::render() const {
  std::string out;
  for (const auto& source : sources_) {
    source.family.append_to(out, source.registry->get_data());
  }
  return out;
}

}  // namespace velnora
