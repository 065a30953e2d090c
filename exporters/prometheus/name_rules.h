// The rules that names and label values of the exposition follow, for the
// two places that apply them: the exposition (prometheus.cpp), which reads
// and writes names, and the series name builder (series_name.cpp), which
// builds them, so that both take the same bytes and the same families.
// Internal to the exporters, not installed.
//
// Thread safety: constants and pure functions only.

#ifndef VELNORA_EXPORTERS_NAME_RULES_H_
#define VELNORA_EXPORTERS_NAME_RULES_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "prometheus.h"

namespace velnora::name_rules {

inline constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Whether percent-encoding escapes the byte `u`.
constexpr bool needs_percent(unsigned char u) noexcept {
  return u < 0x20 || u > 0x7e || u == '%' || u == '"' || u == '\\';
}

// Classes of bytes, one lookup per byte.
enum ByteClass : std::uint8_t {
  kMetricFirst = 1U,  // may begin a metric (family) name
  kMetric = 2U,       // may follow in one
  kLabelFirst = 4U,   // may begin a label name
  kLabel = 8U,        // may follow in one
  kEscaped = 16U,     // escaped in a label value: '\\', '"', newline
  kHigh = 32U,        // not ASCII: a value holding one must be checked for UTF-8
  kPercent = 64U,     // escaped by percent-encoding (needs_percent)
};

inline constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (std::size_t c = 0; c < classes.size(); ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    std::uint8_t cls = 0;
    if (letter || c == ':') {
      cls |= kMetricFirst | kMetric;
    }
    if (digit) {
      cls |= kMetric | kLabel;
    }
    if (letter) {
      cls |= kLabelFirst | kLabel;
    }
    if (c == '\\' || c == '"' || c == '\n') {
      cls |= kEscaped;
    }
    if (c >= 0x80) {
      cls |= kHigh;
    }
    if (needs_percent(static_cast<unsigned char>(c))) {
      cls |= kPercent;
    }
    classes[c] = cls;
  }
  return classes;
}();

inline std::uint8_t byte_class(char c) noexcept {
  return kByteClasses[static_cast<unsigned char>(c)];
}

// The series the server writes for every target it scrapes. A sample of
// the target's under one of these names with no other label takes the
// server's own series, and any other sample lands beside them in every
// query of them.
inline constexpr std::array<std::string_view, 5> kServerFamilies{
    "up", "scrape_duration_seconds", "scrape_samples_scraped",
    "scrape_samples_post_metric_relabeling", "scrape_series_added"};

inline bool is_server_family(std::string_view family) noexcept {
  // Most names begin with neither letter.
  return !family.empty() && (family[0] == 'u' || family[0] == 's') &&
         std::find(kServerFamilies.begin(), kServerFamilies.end(), family) != kServerFamilies.end();
}

// The families the exposition writes about its sources.
inline constexpr std::array<std::string_view, 3> kSourceFamilies{
    kPrometheusFallbackFamily, kPrometheusNameLimitFamily, kPrometheusNamesHeldFamily};

inline constexpr std::string_view kTotalSuffix = "_total";

// Whether `family` is one of those, or would be named one in OpenMetrics
// (which drops a `_total`), so that no source's family can take it.
inline bool is_source_family(std::string_view family) noexcept {
  if (family.empty() || family[0] != 'v') {
    return false;
  }
  for (const std::string_view source : kSourceFamilies) {
    if (family == source || (family.size() == source.size() + kTotalSuffix.size() &&
                             family.substr(0, source.size()) == source &&
                             family.substr(source.size()) == kTotalSuffix)) {
      return true;
    }
  }
  return false;
}

// Where a percent-encoded text breaks the encoding, if it does.
struct PercentFault {
  enum Kind {
    kNone,       // none: the text is what the encoding writes
    kRaw,        // `byte`, at `at`, stands as it is though it is always escaped
    kBadEscape,  // the `%` at `at` is not followed by two upper-case hex digits
    kNeedless,   // the escape at `at` is of `byte`, which is never escaped
  };
  Kind kind = kNone;
  std::size_t at = 0;
  char byte = 0;
};

// Appends to `out` the bytes that percent-encoded `text` stands for,
// accepting only what the encoding writes (every byte that needs_percent
// as %XX with upper-case digits, every other as it is), so that each
// accepted text stands for one text. Stops at the first fault and returns
// it; `out` then holds the bytes before it. Throws `std::bad_alloc`.
inline PercentFault percent_decode(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      if (needs_percent(static_cast<unsigned char>(c))) {
        return {PercentFault::kRaw, i, c};
      }
      out += c;
      continue;
    }
    const std::size_t high =
        i + 1 < text.size() ? kHexDigits.find(text[i + 1]) : std::string_view::npos;
    const std::size_t low =
        i + 2 < text.size() ? kHexDigits.find(text[i + 2]) : std::string_view::npos;
    if (high == std::string_view::npos || low == std::string_view::npos) {
      return {PercentFault::kBadEscape, i, c};
    }
    const auto byte = static_cast<char>(high * 16 + low);
    if (!needs_percent(static_cast<unsigned char>(byte))) {
      return {PercentFault::kNeedless, i, byte};
    }
    out += byte;
    i += 2;
  }
  return {};
}

}  // namespace velnora::name_rules

#endif  // VELNORA_EXPORTERS_NAME_RULES_H_
