#include "series_name.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "printable.h"
#include "prometheus.h"

namespace velnora {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// The series the server writes for every target it scrapes, as
// `PrometheusFamily` refuses them (a test keeps the two lists alike).
constexpr std::array<std::string_view, 5> kServerFamilies{
    "up", "scrape_duration_seconds", "scrape_samples_scraped",
    "scrape_samples_post_metric_relabeling", "scrape_series_added"};

// Classes of bytes, one lookup per byte.
enum ByteClass : std::uint8_t {
  kMetricFirst = 1U,  // may begin a family name
  kMetric = 2U,       // may follow in one
  kLabelFirst = 4U,   // may begin a label name
  kLabel = 8U,        // may follow in one
  kEscaped = 16U,     // escaped in a value: '\\', '"', newline
  kHigh = 32U,        // not ASCII: the value must be checked for UTF-8
  kPercent = 64U,     // percent-encoded: '%', '"', '\\', outside 0x20-0x7E
};

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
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
    if (c < 0x20 || c > 0x7e || c == '%' || c == '"' || c == '\\') {
      cls |= kPercent;
    }
    classes[c] = cls;
  }
  return classes;
}();

std::uint8_t byte_class(char c) noexcept { return kByteClasses[static_cast<unsigned char>(c)]; }

[[noreturn]] void refuse(const char* what, std::string_view name, const char* rule) {
  throw std::invalid_argument(std::string("series_name: ") + what + " \"" +
                              internal::printable(name) + "\" " + rule);
}

void check_family(std::string_view family) {
  bool ok = !family.empty() && (byte_class(family[0]) & kMetricFirst) != 0;
  for (std::size_t i = 1; ok && i < family.size(); ++i) {
    ok = (byte_class(family[i]) & kMetric) != 0;
  }
  if (!ok) {
    refuse("family", family, "does not match [a-zA-Z_:][a-zA-Z0-9_:]*");
  }
  if (std::find(kServerFamilies.begin(), kServerFamilies.end(), family) != kServerFamilies.end()) {
    refuse("family", family, "is reserved: the server writes it for every target it scrapes");
  }
  if (family == kPrometheusFallbackFamily || family == kPrometheusNameLimitFamily ||
      family == kPrometheusNamesHeldFamily) {
    refuse("family", family, "is reserved: the exposition writes it about its sources");
  }
}

void check_label(std::string_view label) {
  bool ok = !label.empty() && (byte_class(label[0]) & kLabelFirst) != 0;
  for (std::size_t i = 1; ok && i < label.size(); ++i) {
    ok = (byte_class(label[i]) & kLabel) != 0;
  }
  if (!ok) {
    refuse("label", label, "does not match [a-zA-Z_][a-zA-Z0-9_]*");
  }
  if (label.size() >= 2 && label[0] == '_' && label[1] == '_') {
    refuse("label", label, "is reserved: names beginning with \"__\" are the server's");
  }
  if (label == kPrometheusEncodingLabel) {
    refuse("label", label, "is reserved: it marks percent-encoded values");
  }
}

// The labels of a call, sorted by name, in a buffer on the stack for the
// few a series has.
class SortedLabels {
 public:
  SortedLabels(const SeriesLabel* labels, std::size_t count) : count_(count) {
    const SeriesLabel** at = inline_.data();
    if (count > inline_.size()) {
      heap_.resize(count);
      at = heap_.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
      at[i] = &labels[i];
    }
    const auto by_name = [](const SeriesLabel* a, const SeriesLabel* b) {
      return a->name < b->name;
    };
    if (count <= inline_.size()) {
      // Insertion sort: a handful of labels, most often given in order.
      for (std::size_t i = 1; i < count; ++i) {
        const SeriesLabel* moving = at[i];
        std::size_t j = i;
        for (; j > 0 && by_name(moving, at[j - 1]); --j) {
          at[j] = at[j - 1];
        }
        at[j] = moving;
      }
    } else {
      std::sort(at, at + count, by_name);
    }
    labels_ = at;
  }

  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] const SeriesLabel& operator[](std::size_t i) const noexcept { return *labels_[i]; }

 private:
  std::array<const SeriesLabel*, 16> inline_{};
  std::vector<const SeriesLabel*> heap_;
  const SeriesLabel** labels_ = nullptr;
  std::size_t count_;
};

// The bytes `value` takes escaped, and whether it holds a byte past ASCII.
struct Measure {
  std::size_t escaped = 0;
  bool high = false;
};

Measure measure(std::string_view value) noexcept {
  Measure m{value.size(), false};
  for (const char c : value) {
    const std::uint8_t cls = byte_class(c);
    if ((cls & (kEscaped | kHigh)) != 0) {
      m.escaped += (cls & kEscaped) != 0 ? 1 : 0;
      m.high = m.high || (cls & kHigh) != 0;
    }
  }
  return m;
}

std::size_t percent_size(std::string_view value) noexcept {
  std::size_t size = value.size();
  for (const char c : value) {
    size += (byte_class(c) & kPercent) != 0 ? 2 : 0;
  }
  return size;
}

char* put(char* out, std::string_view text) noexcept {
  return std::copy(text.begin(), text.end(), out);
}

char* put_escaped(char* out, std::string_view value) noexcept {
  for (const char c : value) {
    if ((byte_class(c) & kEscaped) != 0) {
      *out++ = '\\';
      *out++ = c == '\n' ? 'n' : c;
    } else {
      *out++ = c;
    }
  }
  return out;
}

char* put_percent(char* out, std::string_view value) noexcept {
  for (const char c : value) {
    if ((byte_class(c) & kPercent) != 0) {
      const auto u = static_cast<unsigned char>(c);
      *out++ = '%';
      *out++ = kHexDigits[u >> 4U];
      *out++ = kHexDigits[u & 0xfU];
    } else {
      *out++ = c;
    }
  }
  return out;
}

}  // namespace

void append_series_name(std::string& out, std::string_view family, const SeriesLabel* labels,
                        std::size_t count) {
  check_family(family);
  for (std::size_t i = 0; i < count; ++i) {
    check_label(labels[i].name);
  }
  const SortedLabels sorted(labels, count);
  // Every label once, empty values included: the view refuses a name that
  // repeats one, whatever its values.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].name == sorted[i - 1].name) {
      refuse("label", sorted[i].name, "is given twice");
    }
  }
  std::size_t size = family.size();
  std::size_t kept = 0;
  bool encode = false;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const SeriesLabel& label = sorted[i];
    if (label.value.empty()) {
      continue;
    }
    ++kept;
    const Measure m = measure(label.value);
    encode = encode || (m.high && !is_valid_utf8(label.value));
    size += label.name.size() + 4 + m.escaped;  // `name="` ... `"` and a separator
  }
  if (encode) {
    size = family.size() + kPrometheusEncodingLabel.size() + kPrometheusEncodingValue.size() + 4;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (!sorted[i].value.empty()) {
        size += sorted[i].name.size() + 4 + percent_size(sorted[i].value);
      }
    }
    ++kept;
  }
  size += kept != 0 ? 1 : 0;  // the `}` (the `{` took the first separator)
  const std::size_t start = out.size();
  out.resize(start + size);
  char* next = put(out.data() + start, family);
  char separator = '{';
  bool marked = !encode;
  const auto put_label = [&](std::string_view name) {
    *next++ = separator;
    separator = ',';
    next = put(next, name);
    *next++ = '=';
    *next++ = '"';
  };
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const SeriesLabel& label = sorted[i];
    if (label.value.empty()) {
      continue;
    }
    if (!marked && kPrometheusEncodingLabel < label.name) {
      put_label(kPrometheusEncodingLabel);
      next = put(next, kPrometheusEncodingValue);
      *next++ = '"';
      marked = true;
    }
    put_label(label.name);
    next = encode ? put_percent(next, label.value) : put_escaped(next, label.value);
    *next++ = '"';
  }
  if (!marked) {
    put_label(kPrometheusEncodingLabel);
    next = put(next, kPrometheusEncodingValue);
    *next++ = '"';
  }
  if (kept != 0) {
    *next++ = '}';
  }
  out.resize(static_cast<std::size_t>(next - out.data()));  // shrinking never throws
}

std::string series_name(std::string_view family, std::initializer_list<SeriesLabel> labels) {
  std::string out;
  append_series_name(out, family, labels.begin(), labels.size());
  return out;
}

std::string series_name(std::string_view family, const std::vector<SeriesLabel>& labels) {
  std::string out;
  append_series_name(out, family, labels.data(), labels.size());
  return out;
}

std::string decode_series_value(std::string_view value, bool encoded) {
  if (!encoded) {
    return std::string(value);
  }
  std::string decoded;
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '%') {
      if ((byte_class(c) & kPercent) != 0) {
        throw std::invalid_argument("decode_series_value: \"" + internal::printable(value) +
                                    "\" holds a byte at position " + std::to_string(i) +
                                    " that the encoding always escapes");
      }
      decoded += c;
      continue;
    }
    const std::size_t high =
        i + 1 < value.size() ? kHexDigits.find(value[i + 1]) : std::string_view::npos;
    const std::size_t low =
        i + 2 < value.size() ? kHexDigits.find(value[i + 2]) : std::string_view::npos;
    if (high == std::string_view::npos || low == std::string_view::npos) {
      throw std::invalid_argument("decode_series_value: \"" + internal::printable(value) +
                                  "\" has a bad escape at position " + std::to_string(i));
    }
    const auto byte = static_cast<char>(high * 16 + low);
    if ((byte_class(byte) & kPercent) == 0) {
      throw std::invalid_argument("decode_series_value: \"" + internal::printable(value) +
                                  "\" escapes a byte at position " + std::to_string(i) +
                                  " that the encoding never escapes");
    }
    decoded += byte;
    i += 2;
  }
  return decoded;
}

}  // namespace velnora
