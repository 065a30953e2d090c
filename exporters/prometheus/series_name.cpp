#include "series_name.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/name_table.h"
#include "name_rules.h"
#include "printable.h"
#include "prometheus.h"

namespace velnora {
namespace {

using name_rules::byte_class;
using name_rules::kEscaped;
using name_rules::kHexDigits;
using name_rules::kHigh;
using name_rules::kLabel;
using name_rules::kLabelFirst;
using name_rules::kMetric;
using name_rules::kMetricFirst;
using name_rules::kPercent;

[[noreturn]] void refuse(const char* what, std::string_view name, const char* rule) {
  throw std::invalid_argument(std::string("series_name: ") + what + " \"" +
                              internal::printable(name) + "\" " + rule);
}

// Whether every byte of `text` from `from` on is of class `cls`.
bool all_of_class(std::string_view text, std::size_t from, std::uint8_t cls) noexcept {
  for (std::size_t i = from; i < text.size(); ++i) {
    if ((byte_class(text[i]) & cls) == 0) {
      return false;
    }
  }
  return true;
}

// The family this thread checked last, when it was short enough to keep:
// a caller builds names of one family over and over, and comparing it
// costs a few word loads where checking it costs a lookup per byte.
struct CheckedFamily {
  std::array<char, 64> bytes;
  std::size_t size = 0;  // 0: none (the empty family is never good)
};

thread_local CheckedFamily t_checked;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void check_family(std::string_view family) {
  CheckedFamily& checked = t_checked;
  if (checked.size != 0 &&
      internal::same_name(family, std::string_view(checked.bytes.data(), checked.size))) {
    return;
  }
  const bool ok = !family.empty() && (byte_class(family[0]) & kMetricFirst) != 0 &&
                  all_of_class(family, 1, kMetric);
  if (!ok) {
    refuse("family", family, "does not match [a-zA-Z_:][a-zA-Z0-9_:]*");
  }
  if (name_rules::is_server_family(family)) {
    refuse("family", family, "is reserved: the server writes it for every target it scrapes");
  }
  if (name_rules::is_source_family(family)) {
    refuse("family", family, "is reserved: the exposition writes it about its sources");
  }
  if (family.size() <= checked.bytes.size()) {
    std::copy(family.begin(), family.end(), checked.bytes.begin());
    checked.size = family.size();
  }
}

void check_label(std::string_view label) {
  const bool ok =
      !label.empty() && (byte_class(label[0]) & kLabelFirst) != 0 && all_of_class(label, 1, kLabel);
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

// The bytes `value` takes escaped, and whether it holds a byte past ASCII.
struct Measure {
  std::size_t escaped = 0;
  bool high = false;
};

// Whether any byte of the 8 in `word` is `byte` (the classic test for a
// zero byte, on `word` with `byte` taken away).
constexpr bool has_byte(std::uint64_t word, unsigned char byte) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t x = word ^ (kOnes * byte);
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// Whether `value` holds no byte that is escaped or past ASCII, 8 bytes at
// a time: most values.
bool plain(std::string_view value) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    const auto word = internal::load_bytes<std::uint64_t>(value.data() + i);
    if ((word & 0x8080808080808080ULL) != 0 || has_byte(word, '"') || has_byte(word, '\\') ||
        has_byte(word, '\n')) {
      return false;
    }
  }
  for (; i < value.size(); ++i) {
    if ((byte_class(value[i]) & (kEscaped | kHigh)) != 0) {
      return false;
    }
  }
  return true;
}

Measure measure(std::string_view value) noexcept {
  Measure m{value.size(), false};
  if (plain(value)) {
    return m;
  }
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

// Writes `value` escaped; `escaped` is its escaped size (measure), which
// for most values is its own, and then it is copied whole.
char* put_escaped(char* out, std::string_view value, std::size_t escaped) noexcept {
  if (escaped == value.size()) {
    return put(out, value);
  }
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

// A label of a call, with the bytes its value takes escaped.
struct Item {
  const SeriesLabel* label;
  std::size_t escaped;
};

// Whether label `a` sorts before `b`, both names not empty: their first
// bytes tell most names apart without a call to compare.
bool before(const Item& a, const Item& b) noexcept {
  const std::string_view x = a.label->name;
  const std::string_view y = b.label->name;
  return x[0] != y[0] ? static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]) : x < y;
}

// Sorts `items` by label name: by insertion for the handful of labels a
// series has, most often given in order or nearly.
void sort_items(Item* items, std::size_t count) {
  if (count > 16) {
    std::sort(items, items + count, before);
    return;
  }
  for (std::size_t i = 1; i < count; ++i) {
    const Item moving = items[i];
    std::size_t j = i;
    for (; j > 0 && before(moving, items[j - 1]); --j) {
      items[j] = items[j - 1];
    }
    items[j] = moving;
  }
}

}  // namespace

void append_series_name(std::string& out, std::string_view family, const SeriesLabel* labels,
                        std::size_t count) {
  check_family(family);
  // On the stack for the few labels a series has; only the first `count`
  // are written and read.
  std::array<Item, 16> on_stack;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::vector<Item> on_heap;
  Item* items = on_stack.data();
  if (count > on_stack.size()) {
    on_heap.resize(count);
    items = on_heap.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    check_label(labels[i].name);
    items[i] = Item{&labels[i], 0};
  }
  sort_items(items, count);
  // Every label once, empty values included: the view refuses a name that
  // repeats one, whatever its values.
  for (std::size_t i = 1; i < count; ++i) {
    if (items[i].label->name == items[i - 1].label->name) {
      refuse("label", items[i].label->name, "is given twice");
    }
  }
  std::size_t size = family.size();
  std::size_t kept = 0;
  bool encode = false;
  for (std::size_t i = 0; i < count; ++i) {
    const SeriesLabel& label = *items[i].label;
    if (label.value.empty()) {
      continue;
    }
    ++kept;
    const Measure m = measure(label.value);
    items[i].escaped = m.escaped;
    encode = encode || (m.high && !is_valid_utf8(label.value));
    size += label.name.size() + 4 + m.escaped;  // `name="` ... `"` and a separator
  }
  if (encode) {
    size = family.size() + kPrometheusEncodingLabel.size() + kPrometheusEncodingValue.size() + 4;
    for (std::size_t i = 0; i < count; ++i) {
      const SeriesLabel& label = *items[i].label;
      if (!label.value.empty()) {
        size += label.name.size() + 4 + percent_size(label.value);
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
  const auto put_marker = [&] {
    put_label(kPrometheusEncodingLabel);
    next = put(next, kPrometheusEncodingValue);
    *next++ = '"';
    marked = true;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const SeriesLabel& label = *items[i].label;
    if (label.value.empty()) {
      continue;
    }
    if (!marked && kPrometheusEncodingLabel < label.name) {
      put_marker();
    }
    put_label(label.name);
    next =
        encode ? put_percent(next, label.value) : put_escaped(next, label.value, items[i].escaped);
    *next++ = '"';
  }
  if (!marked) {
    put_marker();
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
  const name_rules::PercentFault fault = name_rules::percent_decode(value, decoded);
  const std::string where = std::to_string(fault.at);
  switch (fault.kind) {
    case name_rules::PercentFault::kNone:
      break;
    case name_rules::PercentFault::kRaw:
      throw std::invalid_argument("decode_series_value: \"" + internal::printable(value) +
                                  "\" holds a byte at position " + where +
                                  " that the encoding always escapes");
    case name_rules::PercentFault::kBadEscape:
      throw std::invalid_argument("decode_series_value: \"" + internal::printable(value) +
                                  "\" has a bad escape at position " + where);
    case name_rules::PercentFault::kNeedless:
      throw std::invalid_argument("decode_series_value: \"" + internal::printable(value) +
                                  "\" escapes a byte at position " + where +
                                  " that the encoding never escapes");
  }
  return decoded;
}

}  // namespace velnora
