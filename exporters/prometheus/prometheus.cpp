#include "prometheus.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// A byte that percent-encoding escapes.
bool needs_percent(unsigned char u) {
  return u < 0x20 || u > 0x7e || u == '%' || u == '"' || u == '\\';
}

// Appends to a string with every write checked against the room left: the
// string is grown ahead (zero-filled, geometrically) and `finish` cuts it
// to what was written. Each write is an inline check and a copy, where an
// append to the string is a call into the library; most lines are short.
class Writer {
 public:
  // Writes at the end of `out`, which grows by `expected` bytes for a
  // start and by as much as the writes need past that.
  Writer(std::string& out, std::size_t expected) : out_(out) {
    const std::size_t start = out_.size();
    out_.resize(start + expected);
    next_ = out_.data() + start;
    end_ = out_.data() + out_.size();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&&) = delete;
  Writer& operator=(Writer&&) = delete;
  ~Writer() = default;

  void put(std::string_view text) {
    next_ = std::copy_n(text.data(), text.size(), room(text.size()));
  }
  void put(char c) {
    *room(1) = c;
    ++next_;
  }
  // Writes the end of a sample line: `tail` (up to the count), the count
  // and the newline, in room checked once for all three.
  void put_line_end(std::string_view tail, std::uint64_t count) {
    char* p = room(tail.size() + kMaxDigits + 1);
    p = std::copy_n(tail.data(), tail.size(), p);
    const auto result = std::to_chars(p, p + kMaxDigits, count);
    assert(result.ec == std::errc());
    *result.ptr = '\n';
    next_ = result.ptr + 1;
  }

  // Writes `text` with `\\` and newline escaped, and `"` too when `quote`.
  void put_escaped(std::string_view text, bool quote) {
    // Through locals, which no write of a character can change, and room
    // for the two bytes a byte may become checked before each.
    char* next = next_;
    char* end = end_;
    for (const char c : text) {
      if (end - next < 2) {
        next_ = next;
        grow(2);
        next = next_;
        end = end_;
      }
      if (c == '\\' || c == '\n' || (c == '"' && quote)) {
        *next++ = '\\';
        *next++ = c == '\n' ? 'n' : c;
      } else {
        *next++ = c;
      }
    }
    next_ = next;
  }
  // Writes `text` percent-encoded.
  void put_percent_encoded(std::string_view text) {
    char* next = next_;
    char* end = end_;
    for (const char c : text) {
      if (end - next < 3) {
        next_ = next;
        grow(3);
        next = next_;
        end = end_;
      }
      const auto u = static_cast<unsigned char>(c);
      if (needs_percent(u)) {
        *next++ = '%';
        *next++ = kHexDigits[u >> 4U];
        *next++ = kHexDigits[u & 0xfU];
      } else {
        *next++ = c;
      }
    }
    next_ = next;
  }

  // What is written so far, from the start of the string.
  [[nodiscard]] const char* data() const noexcept { return out_.data(); }
  // The offset of the next byte written.
  [[nodiscard]] std::size_t size() const noexcept {
    return static_cast<std::size_t>(next_ - out_.data());
  }
  // Cuts the string to what was written. Shrinking never throws.
  void finish() { out_.resize(size()); }

 private:
  // Where to write the next `bytes`.
  char* room(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - next_) < bytes) {
      grow(bytes);
    }
    return next_;
  }
  void grow(std::size_t bytes) {
    const std::size_t used = size();
    out_.resize(std::max(2 * out_.size(), used + bytes));
    next_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  static constexpr std::size_t kMaxDigits = std::numeric_limits<std::uint64_t>::digits10 + 1;

  std::string& out_;
  char* next_;  // within out_'s characters, up to `end_`
  char* end_;
};

// What follows a label value on its line, up to the count: for a name sent
// as it is, and for a percent-encoded one.
constexpr std::string_view kValueTail = "\"} ";
constexpr std::string_view kMarkerTail = R"(",velnora_encoding="percent"} )";
static_assert(kMarkerTail.substr(2, kPrometheusEncodingLabel.size()) == kPrometheusEncodingLabel);
// The marker as the first label of a key.
constexpr std::string_view kMarkerFirst = R"({velnora_encoding="percent",)";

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

// The series the server writes for every target it scrapes. A sample of
// the target's under one of these names with no other label takes the
// server's own series, and any other sample lands beside them in every
// query of them.
constexpr std::array<std::string_view, 5> kServerFamilies{
    "up", "scrape_duration_seconds", "scrape_samples_scraped",
    "scrape_samples_post_metric_relabeling", "scrape_series_added"};

bool is_server_family(std::string_view family) noexcept {
  // Most names begin with neither letter.
  return (family[0] == 'u' || family[0] == 's') &&
         std::find(kServerFamilies.begin(), kServerFamilies.end(), family) != kServerFamilies.end();
}

// Classes of bytes for reading series names, one lookup per byte.
enum ByteClass : std::uint8_t {
  kMetricFirst = 1U,    // may begin a metric name
  kMetric = 2U,         // may follow in one
  kLabelFirst = 4U,     // may begin a label name
  kLabel = 8U,          // may follow in one
  kValueSpecial = 16U,  // in a label value: '"', '\\', newline, or not ASCII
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
    if (c == '"' || c == '\\' || c == '\n' || c >= 0x80) {
      cls |= kValueSpecial;
    }
    classes[c] = cls;
  }
  return classes;
}();

std::uint8_t byte_class(char c) noexcept { return kByteClasses[static_cast<unsigned char>(c)]; }

// The rest of `put_name_value`, for a name whose byte at `special` is one
// that a label value cannot hold as it is.
bool put_special_name_value(Writer& out, std::string_view name, std::size_t special) {
  if (first_invalid_utf8(name.substr(special)) == std::string_view::npos) {
    out.put(name.substr(0, special));
    out.put_escaped(name.substr(special), true);
    return false;
  }
  out.put_percent_encoded(name);
  return true;
}

// Writes `name` as the value of a family's label: as it is, escaped, or
// percent-encoded when it is not valid UTF-8. Returns true for the last,
// whose sample must carry the marker.
inline bool put_name_value(Writer& out, std::string_view name) {
  const std::size_t special = first_special(name);
  if (special == name.size()) {
    out.put(name);  // most names
    return false;
  }
  return put_special_name_value(out, name, special);
}

// Writes a family's `# HELP` and `# TYPE` lines. Every family written goes
// through here, so none is left with a bare `# HELP family` line, which
// promtool reports as "no help text": an empty `help` is none given, and the
// default stands in.
void put_header(Writer& out, std::string_view family, std::string_view help) {
  out.put("# HELP ");
  out.put(family);
  out.put(' ');
  out.put_escaped(help.empty() ? kPrometheusDefaultHelp : help, false);
  out.put("\n# TYPE ");
  out.put(family);
  out.put(" counter\n");
}

// Writes one line per entry of `counts`, in the map's order: `prefix` (the
// family, `{` and the label up to its value), the name as the label's
// value, the count.
template <typename Counts>
void put_family_lines(Writer& out, std::string_view prefix, const Counts& counts) {
  for (const auto& [name, count] : counts) {
    out.put(prefix);
    const bool encoded = put_name_value(out, name);
    out.put_line_end(encoded ? kMarkerTail : kValueTail, count);
  }
}

// One label of a series name, its value as the name has it.
struct Label {
  std::string_view name;
  std::string_view value;
};

struct Series {
  std::size_t family = 0;  // the family's size; 0 when the name is no series
  bool canonical = false;  // the name is the series as it is written
};

// Reads `name` as a series whose family is neither the server's nor
// `fallback`, with its labels into `labels`, sorted by name, empty values
// included.
Series parse_series(std::string_view name, std::string_view fallback, std::vector<Label>& labels) {
  labels.clear();
  std::size_t i = 0;
  if (!name.empty() && (byte_class(name[0]) & kMetricFirst) != 0) {
    for (++i; i < name.size() && (byte_class(name[i]) & kMetric) != 0; ++i) {
    }
  }
  const std::string_view family = name.substr(0, i);
  if (family.empty() || family == fallback || is_server_family(family)) {
    return {};
  }
  if (i == name.size()) {
    return {family.size(), true};
  }
  if (name[i] != '{') {
    return {};
  }
  ++i;
  // Written as it is exported: labels in order, none empty, no raw
  // newline, no trailing comma, no `{}`.
  bool canonical = true;
  while (i < name.size() && name[i] != '}') {
    const std::size_t label_start = i;
    if ((byte_class(name[i]) & kLabelFirst) != 0) {
      for (++i; i < name.size() && (byte_class(name[i]) & kLabel) != 0; ++i) {
      }
    }
    const std::string_view label = name.substr(label_start, i - label_start);
    // Byte by byte: these are too short for a call to compare.
    const bool reserved = label.size() >= 2 && label[0] == '_' && label[1] == '_';
    if (label.empty() || reserved || i + 1 >= name.size() || name[i] != '=' || name[i + 1] != '"') {
      return {};
    }
    i += 2;
    const std::size_t value_start = i;
    bool multibyte = false;
    for (;;) {
      while (i < name.size() && (byte_class(name[i]) & kValueSpecial) == 0) {
        ++i;
      }
      if (i == name.size()) {
        return {};  // no closing quote
      }
      const char c = name[i];
      if (c == '"') {
        break;
      }
      if (c == '\\') {
        const char escaped = i + 1 < name.size() ? name[i + 1] : '\0';
        if (escaped != '\\' && escaped != '"' && escaped != 'n') {
          return {};
        }
        i += 2;
        continue;
      }
      if (c == '\n') {
        canonical = false;
      } else {
        multibyte = true;
      }
      ++i;
    }
    // The escapes are ASCII and stand for ASCII, so the value is valid
    // UTF-8 escaped or not.
    const std::string_view value = name.substr(value_start, i - value_start);
    if (multibyte && !is_valid_utf8(value)) {
      return {};
    }
    canonical = canonical && !value.empty() && (labels.empty() || labels.back().name < label);
    labels.push_back(Label{label, value});
    ++i;
    if (i < name.size() && name[i] == ',') {
      ++i;
      canonical = canonical && i < name.size() && name[i] != '}';
    } else if (i == name.size() || name[i] != '}') {
      return {};
    }
  }
  if (i + 1 != name.size()) {
    return {};  // no '}', or something after it
  }
  if (!canonical) {
    const auto by_name = [](const Label& a, const Label& b) { return a.name < b.name; };
    std::sort(labels.begin(), labels.end(), by_name);
    const auto same_name = [](const Label& a, const Label& b) { return a.name == b.name; };
    if (std::adjacent_find(labels.begin(), labels.end(), same_name) != labels.end()) {
      return {};
    }
  }
  return {family.size(), canonical && !labels.empty()};
}

// Whether `labels` (a parsed series's) holds any of the names `names`.
bool holds_any(const std::vector<Label>& labels, const std::vector<std::string>& names) {
  for (const Label& label : labels) {
    for (const std::string& name : names) {
      if (label.name == name) {
        return true;
      }
    }
  }
  return false;
}

// Writes a label value as a series name has it the way the format writes
// it: its escapes are that way already, and a raw newline becomes `\n`.
void put_series_value(Writer& out, std::string_view value) {
  std::size_t done = 0;
  for (std::size_t at = value.find('\n'); at != std::string_view::npos;
       at = value.find('\n', done)) {
    out.put(value.substr(done, at - done));
    out.put("\\n");
    done = at + 1;
  }
  out.put(value.substr(done));
}

// How one source is laid out.
struct Layout {
  const PrometheusFamily* family;  // as one family, or
  const PrometheusSeries* series;  // as series
};

std::uint32_t checked_size(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("a counter name of 4 GiB or more cannot be rendered");
  }
  return static_cast<std::uint32_t>(size);
}

// Every sample of an exposition, gathered, sorted and merged. Each sample
// is written once, as its whole line, into one text (`lines_`), so that a
// run of samples that keep their order is copied out in one piece. Its key
// is its labels as the server stores them: sorted by name, empty ones left
// out. Nearly every line holds its key; the two shapes that do not have
// theirs in `side_keys_`. Samples sort by family, then, in a family of one
// `PrometheusFamily`'s names, by the order added (its names' order), and in
// any other family by key.
class Samples {
 public:
  // `totals[i]` holds the totals (or counts) of the source `layouts[i]`,
  // by name.
  template <typename Totals>
  Samples(const std::vector<Layout>& layouts, const std::vector<const Totals*>& totals)
      : lines_(lines_text_, kTypicalLine * count_names(totals)) {
    assert(layouts.size() == totals.size());
    entries_.reserve(count_names(totals));
    for (std::size_t i = 0; i < layouts.size(); ++i) {
      const Layout& layout = layouts[i];
      if (layout.family != nullptr) {
        const std::uint32_t family = intern(layout.family->name());
        families_[family].shown = true;
        note(family, i, true);
        add_family_names(family, *layout.family, *totals[i]);
        continue;
      }
      const PrometheusFamily& fallback = layout.series->fallback();
      for (const auto& [name, total] : *totals[i]) {
        Series series = parse_series(name, fallback.name(), labels_);
        if (series.family != 0 && holds_any(labels_, layout.series->without_labels())) {
          series = Series{};
        }
        if (series.family == 0) {
          const std::uint32_t family = intern(fallback.name());
          note(family, i, true);
          add_family_name(family, fallback, name, total);
        } else {
          const std::string_view family_name = std::string_view(name).substr(0, series.family);
          const std::uint32_t family = intern(family_name);
          note(family, i, false);
          add_series(family, family_name, series.canonical, name, total);
        }
      }
    }
    rank_families();
    sort();
  }

  // An estimate of the size of the text.
  [[nodiscard]] std::size_t text_size() const noexcept {
    constexpr std::size_t kTypicalHeader = 128;
    return lines_.size() + families_.size() * kTypicalHeader;
  }

  // Writes the groups: each family in byte order, with its header and its
  // samples, merged.
  void put(Writer& out, const std::vector<Layout>& layouts) const {
    std::size_t begin = 0;
    for (std::uint32_t family = 0; family < families_.size(); ++family) {
      std::size_t end = begin;
      while (end < entries_.size() && entries_[end].family == family) {
        ++end;
      }
      if (begin != end || families_[family].shown) {
        put_header(out, families_[family].name, help_for(layouts, families_[family].name));
        put_samples(out, begin, end);
      }
      begin = end;
    }
  }

 private:
  // Set in `Entry::order` when the key is in `side_keys_`.
  static constexpr std::uint32_t kSideKey = 1U << 31U;
  // Room for lines this long on average is made ahead.
  static constexpr std::size_t kTypicalLine = 64;

  template <typename Totals>
  static std::size_t count_names(const std::vector<const Totals*>& totals) {
    std::size_t names = 0;
    for (const Totals* source : totals) {
      names += source->size();
    }
    if (names >= kSideKey) {
      throw std::length_error("too many counter names to render");
    }
    return names;
  }

  struct Entry {
    std::size_t line;  // the offset of the sample's line in `lines_text_`
    std::size_t key;   // the offset of the key's labels
    std::uint32_t line_size;
    std::uint32_t key_size;
    std::uint32_t family;  // the family's id, then its rank
    std::uint32_t order;   // the sample's place in the order added, and kSideKey
    std::uint64_t total;
  };

  struct Family {
    std::string_view name;
    bool shown = false;  // written even without samples
    // The layout that gave the first sample, and whether every sample is
    // a name of that layout's `PrometheusFamily` (its own or its
    // fallback): such a family keeps its names' order.
    std::size_t layout = std::numeric_limits<std::size_t>::max();
    bool names_of_one = true;
  };

  [[nodiscard]] std::string_view key(const Entry& e) const noexcept {
    const std::string& text = (e.order & kSideKey) != 0 ? side_keys_ : lines_text_;
    return {text.data() + e.key, e.key_size};
  }

  [[nodiscard]] bool less(const Entry& a, const Entry& b) const noexcept {
    if (a.family != b.family) {
      return a.family < b.family;
    }
    const int order = families_[a.family].names_of_one ? 0 : key(a).compare(key(b));
    return order < 0 || (order == 0 && (a.order & ~kSideKey) < (b.order & ~kSideKey));
  }

  [[nodiscard]] bool same_series(const Entry& a, const Entry& b) const noexcept {
    return a.family == b.family && a.key_size == b.key_size && key(a) == key(b);
  }

  [[nodiscard]] std::string_view line(const Entry& e) const noexcept {
    return {lines_text_.data() + e.line, e.line_size};
  }

  // The id of `family`, the same for every sample of it.
  std::uint32_t intern(std::string_view family) {
    if (last_family_ < families_.size() && families_[last_family_].name == family) {
      return last_family_;
    }
    const auto [at, added] = family_ids_.emplace(family, checked_size(families_.size()));
    if (added) {
      families_.push_back(Family{family});
    }
    last_family_ = at->second;
    return last_family_;
  }

  // Notes that layout `layout` gives `family` a sample, one of its
  // `PrometheusFamily`'s names when `name`.
  void note(std::uint32_t family, std::size_t layout, bool name) {
    Family& f = families_[family];
    if (f.layout == std::numeric_limits<std::size_t>::max()) {
      f.layout = layout;
    }
    f.names_of_one = f.names_of_one && name && f.layout == layout;
  }

  // Ends the sample whose line began at `line`, its key's labels at
  // `key`, `key_size` long, once its labels are written.
  void finish_sample(std::uint32_t family, std::size_t line, std::size_t key, std::size_t key_size,
                     bool side, std::uint64_t total) {
    lines_.put_line_end({}, total);
    auto order = static_cast<std::uint32_t>(entries_.size());
    if (side) {
      order |= kSideKey;
    }
    entries_.push_back(Entry{line, key, checked_size(lines_.size() - line), checked_size(key_size),
                             family, order, total});
  }

  void add_series(std::uint32_t id, std::string_view family, bool canonical, std::string_view name,
                  std::uint64_t total) {
    const std::size_t line = lines_.size();
    if (canonical) {
      lines_.put(name);
    } else {
      lines_.put(family);
      bool first = true;
      for (const auto& label : labels_) {
        if (label.value.empty()) {
          continue;  // the server drops it
        }
        lines_.put(first ? '{' : ',');
        first = false;
        lines_.put(label.name);
        lines_.put("=\"");
        put_series_value(lines_, label.value);
        lines_.put('"');
      }
      if (!first) {
        lines_.put('}');
      }
    }
    const std::size_t key = line + family.size();
    const std::size_t key_size = lines_.size() - key;
    lines_.put(' ');
    finish_sample(id, line, key, key_size, false, total);
  }

  template <typename Totals>
  void add_family_names(std::uint32_t family, const PrometheusFamily& layout,
                        const Totals& totals) {
    for (const auto& [name, total] : totals) {
      add_family_name(family, layout, name, total);
    }
  }

  // A name of a family laid out as one, written as `PrometheusFamily`
  // writes it. Two shapes of line are not their key: the empty name, whose
  // label the server drops, and an encoded name whose label sorts after
  // the marker.
  void add_family_name(std::uint32_t family, const PrometheusFamily& layout, std::string_view name,
                       std::uint64_t total) {
    const std::size_t line = lines_.size();
    lines_.put(layout.name());
    const std::size_t key = lines_.size();
    lines_.put('{');
    lines_.put(layout.label());
    lines_.put("=\"");
    const std::size_t value = lines_.size();
    if (name.empty()) {
      lines_.put(kValueTail);
      finish_sample(family, line, side_keys_.size(), 0, true, total);
      return;
    }
    if (!put_name_value(lines_, name)) {
      lines_.put(kValueTail);
      finish_sample(family, line, key, lines_.size() - 1 - key, false, total);
      return;
    }
    const std::size_t value_size = lines_.size() - value;
    lines_.put(kMarkerTail);
    const std::size_t key_size = lines_.size() - 1 - key;
    if (layout.label() < kPrometheusEncodingLabel) {
      finish_sample(family, line, key, key_size, false, total);
      return;
    }
    const std::size_t side = side_keys_.size();
    side_keys_ += kMarkerFirst;
    side_keys_ += layout.label();
    side_keys_ += "=\"";
    side_keys_.append(lines_text_, value, value_size);
    side_keys_ += "\"}";
    assert(side_keys_.size() - side == key_size);
    finish_sample(family, line, side, key_size, true, total);
  }

  // Turns the samples' family ids into the ranks of the families in byte
  // order, and orders `families_` so.
  void rank_families() {
    std::vector<std::uint32_t> by_name(families_.size());
    for (std::uint32_t id = 0; id < by_name.size(); ++id) {
      by_name[id] = id;
    }
    std::sort(by_name.begin(), by_name.end(), [this](std::uint32_t a, std::uint32_t b) {
      return families_[a].name < families_[b].name;
    });
    std::vector<std::uint32_t> rank(families_.size());
    std::vector<Family> ranked;
    ranked.reserve(families_.size());
    for (std::uint32_t r = 0; r < by_name.size(); ++r) {
      rank[by_name[r]] = r;
      ranked.push_back(families_[by_name[r]]);
    }
    for (auto& entry : entries_) {
      entry.family = rank[entry.family];
    }
    families_.swap(ranked);
  }

  // Sorts the samples. A registry's names come in byte order, and as
  // samples they keep it, or come as a few sorted sequences interleaved:
  // `r{path="/a",code="200"}` sorts by code, so each path's codes take
  // turns. So the samples are dealt onto piles, each sorted, every one
  // onto the pile with the greatest top below it (patience sorting, which
  // makes as few piles as can be), and the piles are merged: O(n log k)
  // for k piles. Past kMaxPiles piles, std::sort.
  void sort() {
    const auto less = [this](const Entry& a, const Entry& b) { return this->less(a, b); };
    if (std::is_sorted(entries_.begin(), entries_.end(), less)) {
      return;
    }
    constexpr std::size_t kMaxPiles = 64;
    std::vector<std::uint8_t> pile_of(entries_.size());
    std::vector<std::size_t> tops;    // the top of each pile, ascending
    std::vector<std::uint8_t> piles;  // the pile of each of `tops`
    tops.reserve(kMaxPiles);
    piles.reserve(kMaxPiles);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto above = std::upper_bound(
          tops.begin(), tops.end(), i,
          [&](std::size_t x, std::size_t top) { return less(entries_[x], entries_[top]); });
      if (above != tops.begin()) {
        const auto at = static_cast<std::size_t>(above - tops.begin()) - 1;
        tops[at] = i;
        pile_of[i] = piles[at];
        continue;
      }
      if (tops.size() == kMaxPiles) {
        std::sort(entries_.begin(), entries_.end(), less);
        return;
      }
      pile_of[i] = static_cast<std::uint8_t>(tops.size());
      tops.insert(tops.begin(), i);
      piles.insert(piles.begin(), pile_of[i]);
    }
    // Each pile's samples in order, one pile after the other.
    std::vector<std::size_t> start(tops.size() + 1);
    for (const std::uint8_t pile : pile_of) {
      ++start[pile + 1U];
    }
    for (std::size_t pile = 1; pile < start.size(); ++pile) {
      start[pile] += start[pile - 1];
    }
    std::vector<std::size_t> head(start.begin(), start.end() - 1);
    std::vector<std::size_t> dealt(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      dealt[head[pile_of[i]]++] = i;
    }
    std::copy(start.begin(), start.end() - 1, head.begin());
    // The heap holds the piles not yet used up, the least head first.
    std::vector<std::uint8_t> heap(piles.begin(), piles.end());
    const auto later = [&](std::uint8_t a, std::uint8_t b) {
      return less(entries_[dealt[head[b]]], entries_[dealt[head[a]]]);
    };
    std::make_heap(heap.begin(), heap.end(), later);
    std::vector<Entry> sorted;
    sorted.reserve(entries_.size());
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const std::uint8_t pile = heap.back();
      sorted.push_back(entries_[dealt[head[pile]]]);
      if (++head[pile] == start[pile + 1U]) {
        heap.pop_back();
      } else {
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    entries_.swap(sorted);
  }

  // Writes the samples [begin, end) of one family, those of one series
  // summed into one.
  void put_samples(Writer& out, std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end;) {
      if (i + 1 < end && same_series(entries_[i], entries_[i + 1])) {
        // The first added gives the line its labels.
        std::uint64_t total = 0;
        std::size_t j = i;
        for (; j < end && same_series(entries_[i], entries_[j]); ++j) {
          total += entries_[j].total;
        }
        const std::string_view first = line(entries_[i]);
        out.put_line_end(first.substr(0, first.rfind(' ') + 1), total);
        i = j;
        continue;
      }
      // Lines that follow each other in `lines_text_` and stand alone.
      std::size_t j = i + 1;
      while (j < end && entries_[j].line == entries_[j - 1].line + entries_[j - 1].line_size &&
             !(j + 1 < end && same_series(entries_[j], entries_[j + 1]))) {
        ++j;
      }
      const Entry& last = entries_[j - 1];
      out.put(std::string_view(lines_text_.data() + entries_[i].line,
                               last.line + last.line_size - entries_[i].line));
      i = j;
    }
  }

  // The help of `family`: the first given, in the order of `layouts`. An
  // empty one is none given, so that a source added first without help
  // does not hide the help of one added later.
  static std::string_view help_for(const std::vector<Layout>& layouts, std::string_view family) {
    for (const auto& layout : layouts) {
      const PrometheusFamily& own =
          layout.family != nullptr ? *layout.family : layout.series->fallback();
      if (own.name() == family && !own.help().empty()) {
        return own.help();
      }
      if (layout.series != nullptr) {
        if (const std::string* help = layout.series->help(family);
            help != nullptr && !help->empty()) {
          return *help;
        }
      }
    }
    return kPrometheusDefaultHelp;
  }

  std::string lines_text_;
  Writer lines_;
  std::string side_keys_;
  std::vector<Entry> entries_;
  std::vector<Family> families_;  // by id, then by rank
  std::map<std::string_view, std::uint32_t> family_ids_;
  std::uint32_t last_family_ = std::numeric_limits<std::uint32_t>::max();
  std::vector<Label> labels_;  // for `parse_series`
};

// Writes an exposition whose sources are each laid out as one family, so
// that no two share a family and each family keeps its names' order:
// straight out, families in byte order.
template <typename Totals>
void put_families(Writer& out, const std::vector<Layout>& layouts,
                  const std::vector<const Totals*>& totals) {
  std::vector<std::size_t> order(layouts.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return layouts[a].family->name() < layouts[b].family->name();
  });
  for (const std::size_t i : order) {
    const PrometheusFamily& family = *layouts[i].family;
    put_header(out, family.name(), family.help());
    put_family_lines(out, family.name() + "{" + family.label() + "=\"", *totals[i]);
  }
}

// Appends the exposition of `layouts` to `out`, `totals[i]` holding the
// totals of `layouts[i]`. Leaves `out` as it was when it throws.
template <typename Totals>
void render_layouts(std::string& out, const std::vector<Layout>& layouts,
                    const std::vector<const Totals*>& totals) {
  const std::size_t start = out.size();
  try {
    if (std::all_of(layouts.begin(), layouts.end(),
                    [](const Layout& layout) { return layout.family != nullptr; })) {
      constexpr std::size_t kTypicalLine = 64;
      std::size_t names = 0;
      for (const Totals* source : totals) {
        names += source->size();
      }
      Writer writer(out, names * kTypicalLine);
      put_families(writer, layouts, totals);
      writer.finish();
      return;
    }
    const Samples samples(layouts, totals);
    Writer writer(out, samples.text_size());
    samples.put(writer, layouts);
    writer.finish();
  } catch (...) {
    out.resize(start);  // shrinking never throws
    throw;
  }
}

// The layouts of an exposition's sources, in the order added.
template <typename Sources>
std::vector<Layout> layouts_of(const Sources& sources) {
  std::vector<Layout> layouts;
  layouts.reserve(sources.size());
  for (const auto& source : sources) {
    layouts.push_back(Layout{source.family ? &*source.family : nullptr,
                             source.series ? &*source.series : nullptr});
  }
  return layouts;
}

// Every read of a registry by the exposition goes through here: its counts
// by name, each of which the exposition writes as the counter's total.
// The one read of a registry that an exposition makes: totals that only
// rise, drains or not, as a Prometheus counter must.
PrometheusTotals read_registry(Metrics& registry) { return registry.cumulative_totals(); }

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
  if (is_server_family(name_)) {
    throw std::invalid_argument("family name \"" + name_ +
                                "\" is reserved: the server writes a series of that name for "
                                "every target it scrapes");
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
  Writer header(header_, 0);
  put_header(header, name_, help_);
  header.finish();
  prefix_ = name_ + "{" + label_ + "=\"";
}

template <typename Counts>
void PrometheusFamily::append_samples(std::string& out, const Counts& counts) const {
  const std::size_t start = out.size();
  try {
    // Room for lines up to this long on average; more is added as needed.
    constexpr std::size_t kTypicalLine = 48;
    Writer writer(out, header_.size() + counts.size() * (prefix_.size() + kTypicalLine));
    writer.put(header_);
    put_family_lines(writer, prefix_, counts);
    writer.finish();
  } catch (...) {
    out.resize(start);  // shrinking never throws
    throw;
  }
}

void PrometheusFamily::append_to(std::string& out,
                                 const std::map<std::string, unsigned int>& counts) const {
  append_samples(out, counts);
}

void PrometheusFamily::append_to(std::string& out, const PrometheusTotals& counts) const {
  append_samples(out, counts);
}

PrometheusSeries::PrometheusSeries(PrometheusFamily fallback,
                                   const std::map<std::string, std::string>& help)
    : fallback_(std::move(fallback)), help_(help.begin(), help.end()) {
  for (const auto& [family, text] : help_) {
    check_name("family name", family, true);
    if (is_server_family(family)) {
      throw std::invalid_argument("help for \"" + family +
                                  "\": the server writes a series of that name for every target "
                                  "it scrapes, so no name of that family is a series");
    }
    if (family == fallback_.name()) {
      throw std::invalid_argument("help for \"" + family +
                                  "\": that is the fallback family, whose help it carries");
    }
    if (const std::size_t at = first_invalid_utf8(text); at != std::string_view::npos) {
      refuse(("help text of \"" + family + "\"").c_str(), text, at,
             "help text must be valid UTF-8");
    }
  }
}

const std::string* PrometheusSeries::help(std::string_view family) const {
  const auto found = help_.find(family);
  return found == help_.end() ? nullptr : &found->second;
}

PrometheusSeries PrometheusSeries::without_labels(std::vector<std::string> labels) const {
  PrometheusSeries copy = *this;
  copy.reserved_.insert(copy.reserved_.end(), labels.begin(), labels.end());
  return copy;
}

bool PrometheusSeries::is_series(std::string_view name) const {
  std::vector<Label> labels;
  return parse_series(name, fallback_.name(), labels).family != 0 && !holds_any(labels, reserved_);
}

std::optional<PrometheusSeriesName> parse_prometheus_series(std::string_view name) {
  std::vector<Label> labels;
  // No family is empty, so the empty fallback excludes none.
  const Series series = parse_series(name, {}, labels);
  if (series.family == 0) {
    return std::nullopt;
  }
  // The parser sorts a name's labels by name; their places in the name give
  // the name's own order back.
  std::sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) {
    return std::less<>()(a.name.data(), b.name.data());
  });
  PrometheusSeriesName parsed;
  parsed.family = std::string(name.substr(0, series.family));
  parsed.labels.reserve(labels.size());
  for (const Label& label : labels) {
    std::string value;
    value.reserve(label.value.size());
    for (std::size_t i = 0; i < label.value.size(); ++i) {
      char c = label.value[i];
      if (c == '\\') {
        // The parser let through only the three escapes.
        c = label.value[++i];
        c = c == 'n' ? '\n' : c;
      }
      value += c;
    }
    parsed.labels.emplace_back(std::string(label.name), std::move(value));
  }
  return parsed;
}

void PrometheusSeries::append_to(std::string& out, const PrometheusTotals& totals) const {
  render_layouts(out, {Layout{nullptr, this}}, std::vector<const PrometheusTotals*>{&totals});
}

void PrometheusExposition::check_free(const std::string& family, const Metrics& registry) const {
  for (const auto& source : sources_) {
    const PrometheusFamily& own = source.family ? *source.family : source.series->fallback();
    if (own.name() != family) {
      continue;
    }
    if (source.registry == &registry) {
      throw std::invalid_argument("this registry is already added under family \"" + family + "\"");
    }
    throw std::invalid_argument("family name \"" + family +
                                "\" is already taken by another registry");
  }
}

void PrometheusExposition::add(PrometheusFamily family, Metrics& registry) {
  check_free(family.name(), registry);
  sources_.reserve(sources_.size() + 1);
  registry.keep_cumulative_totals();
  sources_.push_back(Source{std::move(family), std::nullopt, &registry});
}

void PrometheusExposition::add(PrometheusSeries series, Metrics& registry) {
  check_free(series.fallback().name(), registry);
  sources_.reserve(sources_.size() + 1);
  registry.keep_cumulative_totals();
  sources_.push_back(Source{std::nullopt, std::move(series), &registry});
}

std::string PrometheusExposition::render() const {
  using Read = decltype(read_registry(std::declval<Metrics&>()));
  std::vector<Read> read;
  read.reserve(sources_.size());
  for (const auto& source : sources_) {
    read.push_back(read_registry(*source.registry));
  }
  std::vector<const Read*> totals;
  totals.reserve(read.size());
  for (const auto& one : read) {
    totals.push_back(&one);
  }
  std::string out;
  render_layouts(out, layouts_of(sources_), totals);
  return out;
}

std::string PrometheusExposition::render(const std::vector<const PrometheusTotals*>& totals) const {
  if (totals.size() != sources_.size()) {
    throw std::invalid_argument("render: " + std::to_string(totals.size()) + " totals for " +
                                std::to_string(sources_.size()) + " sources");
  }
  if (std::find(totals.begin(), totals.end(), nullptr) != totals.end()) {
    throw std::invalid_argument("render: a null pointer for totals");
  }
  std::string out;
  render_layouts(out, layouts_of(sources_), totals);
  return out;
}

}  // namespace velnora
