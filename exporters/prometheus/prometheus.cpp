#include "prometheus.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "name_rules.h"
#include "printable.h"

namespace velnora {
namespace {

using name_rules::byte_class;
using name_rules::is_server_family;
using name_rules::is_source_family;
using name_rules::kHexDigits;
using name_rules::kTotalSuffix;
using name_rules::needs_percent;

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

// Reserves `bytes` in `out`. When `out` holds nothing, as a text given to
// render into does, its buffer goes before a larger one is taken, so that
// the two are never held at once.
void reserve_in(std::string& out, std::size_t bytes) {
  if (out.empty() && bytes > out.capacity()) {
    std::string().swap(out);
  }
  out.reserve(bytes);
}

// Appends to a string with every write checked against the room left: the
// string is grown ahead (zero-filled, geometrically) and `finish` cuts it
// to what was written. Each write is an inline check and a copy, where an
// append to the string is a call into the library; most lines are short.
class Writer {
 public:
  // Writes at the end of `out`, which is reserved for `expected` bytes more
  // for a start, and grows by as much as the writes need past that. The
  // room reserved is made writable a piece at a time, so that the string's
  // bytes are cleared just before they are written, while in cache.
  Writer(std::string& out, std::size_t expected) : out_(out) {
    const std::size_t start = out_.size();
    reserve_in(out_, start + expected);
    out_.resize(start + std::min(expected, kPiece));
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

  // Makes room for `bytes` in all from the start of the string, so that
  // writing up to that many allocates nothing more.
  void reserve(std::size_t bytes) {
    const std::size_t used = size();
    const std::size_t ready = out_.size();
    reserve_in(out_, bytes);
    next_ = out_.data() + used;
    end_ = out_.data() + ready;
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
    if (used + bytes <= out_.capacity()) {
      out_.resize(std::min(out_.capacity(), std::max(used + bytes, out_.size() + kPiece)));
    } else {
      out_.resize(std::max(2 * out_.size(), used + bytes));
    }
    next_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  static constexpr std::size_t kMaxDigits = std::numeric_limits<std::uint64_t>::digits10 + 1;
  static constexpr std::size_t kPiece = std::size_t{256} << 10U;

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

// The classes of bytes that reading series names looks up.
constexpr std::uint8_t kMetricFirst = name_rules::kMetricFirst;
constexpr std::uint8_t kMetric = name_rules::kMetric;
constexpr std::uint8_t kLabelFirst = name_rules::kLabelFirst;
constexpr std::uint8_t kLabel = name_rules::kLabel;
// In a label value: '"', '\\', newline, or not ASCII.
constexpr std::uint8_t kValueSpecial = name_rules::kEscaped | name_rules::kHigh;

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
// OpenMetrics escapes `"` in help text too.
void put_header(Writer& out, std::string_view family, std::string_view help,
                bool openmetrics = false, std::string_view type = "counter") {
  out.put("# HELP ");
  out.put(family);
  out.put(' ');
  out.put_escaped(help.empty() ? kPrometheusDefaultHelp : help, openmetrics);
  out.put("\n# TYPE ");
  out.put(family);
  out.put(' ');
  out.put(type);
  out.put('\n');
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
  if (family.empty() || family == fallback || is_server_family(family) ||
      is_source_family(family)) {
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

// How one source is laid out, and what its `_created` samples say.
struct Layout {
  const PrometheusFamily* family;  // as one family, or
  const PrometheusSeries* series;  // as series
  std::string created;             // the seconds since the epoch it was added at, as written
};

// Name limits of the sources, by source: nothing for a registry without one.
using SourceLimits = std::vector<std::optional<Metrics::NameLimit>>;

// What a render is asked for.
struct Format {
  bool openmetrics = false;
  bool created = false;  // OpenMetrics only
  // The registries' limits, read with their totals (and so filled in by the
  // time the samples about the sources are written); null when the
  // registries are not read.
  const SourceLimits* limits = nullptr;
};

// Counts a name of source `source` that goes to its view's fallback into
// `fallback_names`, or refuses it when the view makes that an error.
void take_fallback(std::vector<std::uint64_t>& fallback_names, const PrometheusSeries& view,
                   std::size_t source, std::string_view name) {
  if (view.refuses_fallback()) {
    throw std::invalid_argument("counter name \"" + printable(name) +
                                "\" is not a series: it would go to the fallback family \"" +
                                view.fallback().name() + "\"");
  }
  ++fallback_names[source];
}

std::uint32_t checked_size(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("a counter name of 4 GiB or more cannot be rendered");
  }
  return static_cast<std::uint32_t>(size);
}

constexpr std::string_view kCreatedSuffix = "_created";

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A text-format family name as OpenMetrics names the family: without its
// `_total`, which its samples carry instead.
std::string_view openmetrics_name(std::string_view text) noexcept {
  return text.size() > kTotalSuffix.size() && ends_with(text, kTotalSuffix)
             ? text.substr(0, text.size() - kTotalSuffix.size())
             : text;
}

// The families of one render, by the text-format family names they are met
// under: what each is called on its HELP and TYPE lines and how its samples'
// lines begin, both the text name in the text format. In OpenMetrics, the
// text names `f` and `f_total` are the one family `f`, and a family whose
// names would be another's (`f_created`, `f_total_total` beside `f`) is
// refused: one met as the family of a series is demoted, into its view's
// fallback, whichever of the two comes later; any other throws.
class Families {
 public:
  static constexpr std::uint32_t kDemoted = std::numeric_limits<std::uint32_t>::max();

  struct Family {
    std::string name;    // on its HELP and TYPE lines
    std::string sample;  // what its samples' names are; families are written in its byte order
    std::string text;    // the text-format name it was first met under
  };

  explicit Families(bool openmetrics) : openmetrics_(openmetrics) {}

  // The family of text-format family name `text`, added when new; for the
  // family of a series (`series`), kDemoted when its names clash.
  std::uint32_t of(std::string_view text, bool series) {
    if (last_id_ != kNone && text == last_text_) {
      return last_id_;
    }
    const auto found = by_text_.find(text);
    const std::uint32_t id = found != by_text_.end() ? found->second : add(text, series);
    last_text_.assign(text);
    last_id_ = id;
    return id;
  }

  [[nodiscard]] const Family& operator[](std::uint32_t id) const { return families_[id]; }
  [[nodiscard]] std::size_t size() const noexcept { return families_.size(); }

  // The family that one of `name`'s names would be in OpenMetrics, or null.
  [[nodiscard]] const Family* clash(std::string_view name) const {
    if (!openmetrics_) {
      return nullptr;
    }
    for (const std::string_view suffix : {kTotalSuffix, kCreatedSuffix}) {
      std::string longer(name);
      longer += suffix;
      if (const auto found = by_name_.find(longer); found != by_name_.end()) {
        return &families_[found->second];
      }
      if (ends_with(name, suffix)) {
        const auto found = by_name_.find(name.substr(0, name.size() - suffix.size()));
        if (found != by_name_.end()) {
          return &families_[found->second];
        }
      }
    }
    return nullptr;
  }

 private:
  static constexpr std::uint32_t kNone = kDemoted - 1;

  std::uint32_t add(std::string_view text, bool series) {
    const std::string_view name = openmetrics_ ? openmetrics_name(text) : text;
    std::uint32_t id = kDemoted;
    if (const auto same = by_name_.find(name); same != by_name_.end()) {
      id = same->second;
    } else if (const Family* other = clash(name); other != nullptr) {
      if (!series) {
        throw std::invalid_argument("families \"" + other->text + "\" and \"" + std::string(text) +
                                    "\" cannot both be written in OpenMetrics: the names of one "
                                    "would be the other's");
      }
    } else {
      id = checked_size(families_.size());
      std::string sample(text);
      if (openmetrics_ && name.size() == text.size()) {
        sample += kTotalSuffix;
      }
      families_.push_back(Family{std::string(name), std::move(sample), std::string(text)});
      by_name_.emplace(families_.back().name, id);
    }
    by_text_.emplace(std::string(text), id);
    return id;
  }

  bool openmetrics_;
  std::vector<Family> families_;
  std::map<std::string, std::uint32_t, std::less<>> by_text_;
  std::map<std::string, std::uint32_t, std::less<>> by_name_;
  std::string last_text_;
  std::uint32_t last_id_ = kNone;
};

// The help of `family`: the first given, in the order of `layouts`, by a
// source's own family or fallback, or by a view's help, for any text-format
// name of the family. An empty one is none given, so that a source added
// first without help does not hide the help of one added later.
std::string_view help_for(const std::vector<Layout>& layouts, const Families::Family& family,
                          const Format& format) {
  const auto names_it = [&](std::string_view text) {
    return format.openmetrics ? openmetrics_name(text) == family.name : text == family.name;
  };
  for (const auto& layout : layouts) {
    const PrometheusFamily& own =
        layout.family != nullptr ? *layout.family : layout.series->fallback();
    if (names_it(own.name()) && !own.help().empty()) {
      return own.help();
    }
    if (layout.series != nullptr) {
      // The text names of the family: `f_total`, and `f` unless that ends
      // in `_total` itself.
      std::string with_total = family.name;
      if (format.openmetrics) {
        with_total += kTotalSuffix;
      }
      for (const std::string_view text :
           {std::string_view(with_total), std::string_view(family.name)}) {
        if (!names_it(text)) {
          continue;
        }
        if (const std::string* help = layout.series->help(text);
            help != nullptr && !help->empty()) {
          return *help;
        }
      }
    }
  }
  return kPrometheusDefaultHelp;
}

void put_family_header(Writer& out, const std::vector<Layout>& layouts,
                       const Families::Family& family, const Format& format) {
  put_header(out, family.name, help_for(layouts, family, format), format.openmetrics);
}

// Writes, after the sample line that began at `line` (whose name, the
// family's sample name, is `sample_size` long), the `_created` line of the
// same labels: `<family>_created<labels> <created>`.
void put_created(Writer& out, std::size_t line, std::size_t sample_size, std::string_view family,
                 std::string_view created) {
  const std::string_view written(out.data() + line, out.size() - line);
  const std::size_t labels_end = written.rfind(' ');
  const std::size_t labels_size = labels_end - sample_size;
  out.put(family);
  out.put(kCreatedSuffix);
  // By offset: the writes above may have moved the text.
  const std::string labels(out.data() + line + sample_size, labels_size);
  out.put(labels);
  out.put(' ');
  out.put(created);
  out.put('\n');
}

// Writes the labels of a series that is not written as its name has it:
// sorted by name, empty values left out, raw newlines escaped.
void put_sorted_labels(Writer& out, const std::vector<Label>& labels) {
  bool first = true;
  for (const auto& label : labels) {
    if (label.value.empty()) {
      continue;  // the server drops it
    }
    out.put(first ? '{' : ',');
    first = false;
    out.put(label.name);
    out.put("=\"");
    put_series_value(out, label.value);
    out.put('"');
  }
  if (!first) {
    out.put('}');
  }
}

// Writes one gauge group, its samples those of `values` (by source) that
// are there, labelled with each source's own family name, in `order`.
template <typename Value>
void put_source_group(Writer& out, std::string_view family, std::string_view help,
                      const std::vector<Layout>& layouts, const std::vector<std::size_t>& order,
                      const std::vector<std::optional<Value>>& values, bool openmetrics) {
  bool any = false;
  for (const std::size_t i : order) {
    if (!values[i]) {
      continue;
    }
    if (!any) {
      put_header(out, family, help, openmetrics, "gauge");
      any = true;
    }
    const PrometheusFamily& own =
        layouts[i].family != nullptr ? *layouts[i].family : layouts[i].series->fallback();
    out.put(family);
    out.put("{family=\"");
    out.put(own.name());  // a family name: nothing to escape
    out.put_line_end("\"} ", static_cast<std::uint64_t>(*values[i]));
  }
}

// Writes the samples that describe the sources rather than count for them,
// after every counter family, in byte order of their own: for each source
// laid out as series, how many of its names went to the fallback family
// (so that a name that is not a series, a typo, shows in every scrape);
// and for each source whose registry has a name limit, the limit and how
// many names it holds. Each is labelled `family` with the source's family
// name (a series view's: its fallback's), which no two sources share.
void put_source_samples(Writer& out, const std::vector<Layout>& layouts,
                        const std::vector<std::uint64_t>& fallback_names, const Format& format) {
  std::vector<std::size_t> order(layouts.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  const auto name_of = [&layouts](std::size_t i) -> const std::string& {
    return layouts[i].family != nullptr ? layouts[i].family->name()
                                        : layouts[i].series->fallback().name();
  };
  std::sort(order.begin(), order.end(),
            [&name_of](std::size_t a, std::size_t b) { return name_of(a) < name_of(b); });
  std::vector<std::optional<std::uint64_t>> fallbacks(layouts.size());
  std::vector<std::optional<std::size_t>> maxima(layouts.size());
  std::vector<std::optional<std::size_t>> held(layouts.size());
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    if (layouts[i].series != nullptr) {
      fallbacks[i] = fallback_names[i];
    }
    if (format.limits != nullptr && (*format.limits)[i]) {
      maxima[i] = (*format.limits)[i]->max;
      held[i] = (*format.limits)[i]->held;
    }
  }
  put_source_group(out, kPrometheusFallbackFamily,
                   "Counter names that are not series, sent whole to the fallback family named",
                   layouts, order, fallbacks, format.openmetrics);
  put_source_group(out, kPrometheusNameLimitFamily,
                   "The most names the registry of the family named holds, its overflow name "
                   "included",
                   layouts, order, maxima, format.openmetrics);
  put_source_group(out, kPrometheusNamesHeldFamily,
                   "The names the registry of the family named holds under its limit", layouts,
                   order, held, format.openmetrics);
}

// Ends a render that cannot go on the way it began (see `Stream`): it is
// made again from the start the other way. Not an error, and never seen
// outside a render.
struct StartAgain {};

// The way a render is made for the common case: every sample written once,
// as it is read, straight into the text, which is reserved once.
//
// A family's samples are written as they come while they come in the order
// they are written: a family of one `PrometheusFamily`'s names (a source's,
// or a view's fallback) in its names' order, any other in its samples'
// byte order, from any number of sources. The text holds the families as
// they begin, each in its place when it begins after the last family begun
// (in the byte order of families), and a family that begins before it, or
// that goes on after another has begun, goes on in a text of its own, set
// aside; `finish` moves everything into place in one pass, from the end.
// A sample that cannot be written so (out of its family's order, a second
// sample of one series, a family given samples by another layout) throws
// StartAgain, and the render is made by `Samples` instead.
class Stream {
 public:
  Stream(const std::vector<Layout>& layouts, const Format& format, std::string& out,
         std::size_t expected)
      : layouts_(layouts),
        format_(format),
        families_(format.openmetrics),
        out_(out),
        text_(out, expected),
        fallback_names_(layouts.size(), 0) {
    own_.resize(layouts_.size());
    for (std::size_t i = 0; i < layouts_.size(); ++i) {
      const Layout& layout = layouts_[i];
      const PrometheusFamily& own =
          layout.family != nullptr ? *layout.family : layout.series->fallback();
      own_[i] = families_.of(own.name(), false);
      grow_states();
      states_[own_[i]].shown = states_[own_[i]].shown || layout.family != nullptr;
      prefixes_.push_back(families_[own_[i]].sample + "{" + own.label() + "=\"");
    }
  }

  // Makes room for about `bytes` of text, unless the text was reserved.
  void expect(std::size_t bytes) {
    if (text_.size() == 0 && out_.capacity() < bytes) {
      text_.reserve(bytes);
    }
  }

  void add(std::size_t source, std::string_view name, std::uint64_t total) {
    static_cast<void>(checked_size(name.size()));
    const Layout& layout = layouts_[source];
    if (layout.family != nullptr) {
      add_name(source, *layout.family, name, total);
      return;
    }
    const PrometheusSeries& view = *layout.series;
    Series series = parse_series(name, view.fallback().name(), labels_);
    if (series.family != 0 && !view.without_labels().empty() &&
        holds_any(labels_, view.without_labels())) {
      series = Series{};
    }
    if (series.family != 0) {
      const std::uint32_t id = families_.of(name.substr(0, series.family), true);
      if (id != Families::kDemoted) {
        grow_states();
        add_series(source, id, series, name, total);
        return;
      }
    }
    take_fallback(fallback_names_, view, source, name);
    add_name(source, view.fallback(), name, total);
  }

  // Puts every family in its place, writes the samples about the sources,
  // and ends the text.
  void finish() {
    text_.finish();
    std::vector<std::uint32_t> order;
    std::size_t size = out_.size();
    std::vector<std::string> headers(states_.size());
    for (std::uint32_t id = 0; id < states_.size(); ++id) {
      const State& state = states_[id];
      if (!state.in_text && state.aside.empty() && !state.shown) {
        continue;
      }
      order.push_back(id);
      size += state.aside.size();
      if (!state.in_text) {
        Writer header(headers[id], 0);
        put_family_header(header, layouts_, families_[id], format_);
        header.finish();
        size += headers[id].size();
      }
    }
    if (size != out_.size()) {
      std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return families_[a].sample < families_[b].sample;
      });
      const std::size_t written = out_.size();
      out_.resize(size);
      char* const text = out_.data();
      std::size_t at = size;
      for (auto id = order.rbegin(); id != order.rend(); ++id) {
        const State& state = states_[*id];
        at -= state.aside.size();
        std::copy(state.aside.begin(), state.aside.end(), text + at);
        if (state.in_text) {
          const std::size_t end = *id == open_ ? written : state.end;
          at -= end - state.begin;
          std::memmove(text + at, text + state.begin, end - state.begin);
        } else {
          at -= headers[*id].size();
          std::copy(headers[*id].begin(), headers[*id].end(), text + at);
        }
      }
      assert(at == 0);
    }
    constexpr std::size_t kSourceLines = std::size_t{3} * 128;
    Writer sources(out_, layouts_.size() * kSourceLines);
    put_source_samples(sources, layouts_, fallback_names_, format_);
    if (format_.openmetrics) {
      sources.put("# EOF\n");
    }
    sources.finish();
  }

 private:
  // A family's place in the text, its text set aside, and its samples'
  // order so far.
  struct State {
    bool shown = false;    // written even without samples
    bool in_text = false;  // begun in the text, at `begin`, up to `end` once another began
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string aside;
    const PrometheusFamily* names_of = nullptr;  // its samples are this one's names
    bool series = false;                         // its samples are series, in key order
    // The last sample's key: where it is (in `aside` or in the text), its size.
    bool key_aside = false;
    std::size_t key = 0;
    std::size_t key_size = 0;
    bool has_key = false;
  };

  void grow_states() {
    if (states_.size() < families_.size()) {
      states_.resize(families_.size());
    }
  }

  // Where the next sample of family `id` goes: the text while the family
  // is the last begun there, the family's text aside once another began
  // after it; a new family begins in the text when it comes after the last.
  Writer& target(std::uint32_t id, std::optional<Writer>& aside) {
    State& state = states_[id];
    if (id == open_) {
      return text_;
    }
    if (!state.in_text && state.aside.empty() &&
        (open_ == kNone || families_[open_].sample < families_[id].sample)) {
      if (open_ != kNone) {
        states_[open_].end = text_.size();
      }
      open_ = id;
      state.in_text = true;
      state.begin = text_.size();
      put_family_header(text_, layouts_, families_[id], format_);
      return text_;
    }
    aside.emplace(state.aside, 128);
    return *aside;
  }

  void add_series(std::size_t source, std::uint32_t id, const Series& series, std::string_view name,
                  std::uint64_t total) {
    State& state = states_[id];
    if (state.names_of != nullptr) {
      throw StartAgain{};
    }
    state.series = true;
    const Families::Family& family = families_[id];
    std::optional<Writer> aside;
    Writer& out = target(id, aside);
    const std::size_t line = out.size();
    if (series.canonical) {
      if (family.sample.size() == series.family) {
        out.put(name);
      } else {
        out.put(family.sample);
        out.put(name.substr(series.family));
      }
    } else {
      out.put(family.sample);
      put_sorted_labels(out, labels_);
    }
    const std::size_t key = line + family.sample.size();
    const std::size_t key_size = out.size() - key;
    if (state.has_key) {
      // Both read after the writes, which may have moved either text.
      const char* const last = (state.key_aside ? state.aside : out_).data() + state.key;
      const char* const now = (aside ? state.aside : out_).data() + key;
      if (std::string_view(now, key_size) <= std::string_view(last, state.key_size)) {
        throw StartAgain{};
      }
    }
    state.has_key = true;
    state.key_aside = aside.has_value();
    state.key = key;
    state.key_size = key_size;
    out.put_line_end(" ", total);
    end_sample(out, line, id, source);
    if (aside) {
      aside->finish();
    }
  }

  void add_name(std::size_t source, const PrometheusFamily& own, std::string_view name,
                std::uint64_t total) {
    const std::uint32_t id = own_[source];
    State& state = states_[id];
    if (state.series || (state.names_of != nullptr && state.names_of != &own)) {
      throw StartAgain{};
    }
    state.names_of = &own;
    std::optional<Writer> aside;
    Writer& out = target(id, aside);
    const std::size_t line = out.size();
    out.put(prefixes_[source]);
    const bool encoded = put_name_value(out, name);
    out.put_line_end(encoded ? kMarkerTail : kValueTail, total);
    end_sample(out, line, id, source);
    if (aside) {
      aside->finish();
    }
  }

  void end_sample(Writer& out, std::size_t line, std::uint32_t id, std::size_t source) {
    if (format_.created) {
      const Families::Family& family = families_[id];
      put_created(out, line, family.sample.size(), family.name, layouts_[source].created);
    }
  }

  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  const std::vector<Layout>& layouts_;
  Format format_;
  Families families_;
  std::string& out_;
  Writer text_;
  std::vector<State> states_;                  // by family
  std::vector<std::uint32_t> own_;             // by source: its family, or its fallback
  std::vector<std::string> prefixes_;          // by source: `<sample>{<label>="` of that family
  std::uint32_t open_ = kNone;                 // the family last begun in the text
  std::vector<Label> labels_;                  // for `parse_series`
  std::vector<std::uint64_t> fallback_names_;  // by source: its names sent to its fallback
};

// Every sample of an exposition, gathered, sorted and merged: the way a
// render is made when `Stream` cannot make it. Each sample is written once,
// as its whole line, into one text (`lines_`), so that a run of samples
// that keep their order is copied out in one piece. Its key is its labels
// as the server stores them: sorted by name, empty ones left out. Nearly
// every line holds its key; the two shapes that do not have theirs in
// `side_keys_`. Samples sort by family, then, in a family of one
// `PrometheusFamily`'s names, by the order added (its names' order), and in
// any other family by key.
class Samples {
 public:
  Samples(const std::vector<Layout>& layouts, const Format& format, std::size_t expected)
      : layouts_(layouts),
        format_(format),
        families_(format.openmetrics),
        lines_(lines_text_, expected),
        fallback_names_(layouts.size(), 0) {
    for (const Layout& layout : layouts_) {
      const PrometheusFamily& own =
          layout.family != nullptr ? *layout.family : layout.series->fallback();
      const std::uint32_t id = families_.of(own.name(), false);
      grow_families();
      info_[id].shown = info_[id].shown || layout.family != nullptr;
      own_.push_back(id);
      prefixes_.push_back(families_[id].sample + "{" + own.label() + "=\"");
    }
  }

  // Makes room for `names` more samples.
  void expect_names(std::size_t names) { entries_.reserve(entries_.size() + names); }

  void add(std::size_t source, std::string_view name, std::uint64_t total) {
    if (entries_.size() >= kSideKey) {
      throw std::length_error("too many counter names to render");
    }
    const Layout& layout = layouts_[source];
    if (layout.family != nullptr) {
      note(own_[source], source, true);
      add_family_name(own_[source], source, *layout.family, name, total);
      return;
    }
    const PrometheusSeries& view = *layout.series;
    Series series = parse_series(name, view.fallback().name(), labels_);
    if (series.family != 0 && holds_any(labels_, view.without_labels())) {
      series = Series{};
    }
    if (series.family != 0) {
      const std::uint32_t id = families_.of(name.substr(0, series.family), true);
      if (id != Families::kDemoted) {
        grow_families();
        note(id, source, false);
        add_series(id, source, series, name, total);
        return;
      }
    }
    take_fallback(fallback_names_, view, source, name);
    note(own_[source], source, true);
    add_family_name(own_[source], source, view.fallback(), name, total);
  }

  // Sorts and merges the samples, and writes the groups to `out`: each
  // family in the byte order of its sample names, with its header and its
  // samples; then, in OpenMetrics, the end.
  void put(std::string& out) {
    rank_families();
    sort();
    lines_.finish();
    constexpr std::size_t kTypicalHeader = 128;
    Writer writer(out, lines_text_.size() + info_.size() * kTypicalHeader);
    std::size_t begin = 0;
    for (std::uint32_t rank = 0; rank < ranked_.size(); ++rank) {
      std::size_t end = begin;
      while (end < entries_.size() && entries_[end].family == rank) {
        ++end;
      }
      if (begin != end || info_[ranked_[rank]].shown) {
        put_family_header(writer, layouts_, families_[ranked_[rank]], format_);
        put_samples(writer, ranked_[rank], begin, end);
      }
      begin = end;
    }
    put_source_samples(writer, layouts_, fallback_names_, format_);
    if (format_.openmetrics) {
      writer.put("# EOF\n");
    }
    writer.finish();
  }

 private:
  // Set in `Entry::order` when the key is in `side_keys_`.
  static constexpr std::uint32_t kSideKey = 1U << 31U;

  struct Entry {
    std::size_t line;  // the offset of the sample's line in `lines_text_`
    std::size_t key;   // the offset of the key's labels
    std::uint32_t line_size;
    std::uint32_t key_size;
    std::uint32_t family;  // the family's id, then its rank
    std::uint32_t order;   // the sample's place in the order added, and kSideKey
    std::uint32_t source;
    std::uint64_t total;
  };

  struct Info {
    bool shown = false;  // written even without samples
    // The layout that gave the first sample, and whether every sample is
    // a name of that layout's `PrometheusFamily` (its own or its
    // fallback): such a family keeps its names' order.
    std::size_t layout = std::numeric_limits<std::size_t>::max();
    bool names_of_one = true;
  };

  void grow_families() {
    if (info_.size() < families_.size()) {
      info_.resize(families_.size());
    }
  }

  [[nodiscard]] std::string_view key(const Entry& e) const noexcept {
    const std::string& text = (e.order & kSideKey) != 0 ? side_keys_ : lines_text_;
    return {text.data() + e.key, e.key_size};
  }

  [[nodiscard]] bool less(const Entry& a, const Entry& b) const noexcept {
    if (a.family != b.family) {
      return a.family < b.family;
    }
    const int order = info_[ranked_[a.family]].names_of_one ? 0 : key(a).compare(key(b));
    return order < 0 || (order == 0 && (a.order & ~kSideKey) < (b.order & ~kSideKey));
  }

  [[nodiscard]] bool same_series(const Entry& a, const Entry& b) const noexcept {
    return a.family == b.family && a.key_size == b.key_size && key(a) == key(b);
  }

  [[nodiscard]] std::string_view line(const Entry& e) const noexcept {
    return {lines_text_.data() + e.line, e.line_size};
  }

  // Notes that layout `layout` gives `family` a sample, one of its
  // `PrometheusFamily`'s names when `name`.
  void note(std::uint32_t family, std::size_t layout, bool name) {
    Info& f = info_[family];
    if (f.layout == std::numeric_limits<std::size_t>::max()) {
      f.layout = layout;
    }
    f.names_of_one = f.names_of_one && name && f.layout == layout;
  }

  // Ends the sample whose line began at `line`, its key's labels at
  // `key`, `key_size` long, once its labels are written.
  void finish_sample(std::uint32_t family, std::size_t source, std::size_t line, std::size_t key,
                     std::size_t key_size, bool side, std::uint64_t total) {
    lines_.put_line_end({}, total);
    auto order = static_cast<std::uint32_t>(entries_.size());
    if (side) {
      order |= kSideKey;
    }
    entries_.push_back(Entry{line, key, checked_size(lines_.size() - line), checked_size(key_size),
                             family, order, static_cast<std::uint32_t>(source), total});
  }

  void add_series(std::uint32_t id, std::size_t source, const Series& series, std::string_view name,
                  std::uint64_t total) {
    const std::string& sample = families_[id].sample;
    const std::size_t line = lines_.size();
    if (series.canonical) {
      lines_.put(sample);
      lines_.put(name.substr(series.family));
    } else {
      lines_.put(sample);
      put_sorted_labels(lines_, labels_);
    }
    const std::size_t key = line + sample.size();
    const std::size_t key_size = lines_.size() - key;
    lines_.put(' ');
    finish_sample(id, source, line, key, key_size, false, total);
  }

  // A name of a family laid out as one, written as `PrometheusFamily`
  // writes it. Two shapes of line are not their key: the empty name, whose
  // label the server drops, and an encoded name whose label sorts after
  // the marker.
  void add_family_name(std::uint32_t family, std::size_t source, const PrometheusFamily& layout,
                       std::string_view name, std::uint64_t total) {
    const std::size_t line = lines_.size();
    const std::size_t key = line + families_[family].sample.size();
    lines_.put(prefixes_[source]);
    const std::size_t value = lines_.size();
    if (name.empty()) {
      lines_.put(kValueTail);
      finish_sample(family, source, line, side_keys_.size(), 0, true, total);
      return;
    }
    if (!put_name_value(lines_, name)) {
      lines_.put(kValueTail);
      finish_sample(family, source, line, key, lines_.size() - 1 - key, false, total);
      return;
    }
    const std::size_t value_size = lines_.size() - value;
    lines_.put(kMarkerTail);
    const std::size_t key_size = lines_.size() - 1 - key;
    if (layout.label() < kPrometheusEncodingLabel) {
      finish_sample(family, source, line, key, key_size, false, total);
      return;
    }
    const std::size_t side = side_keys_.size();
    side_keys_ += kMarkerFirst;
    side_keys_ += layout.label();
    side_keys_ += "=\"";
    side_keys_.append(lines_text_, value, value_size);
    side_keys_ += "\"}";
    assert(side_keys_.size() - side == key_size);
    finish_sample(family, source, line, side, key_size, true, total);
  }

  // Turns the samples' family ids into the ranks of the families in the
  // byte order of their sample names.
  void rank_families() {
    ranked_.resize(families_.size());
    for (std::uint32_t id = 0; id < ranked_.size(); ++id) {
      ranked_[id] = id;
    }
    std::sort(ranked_.begin(), ranked_.end(), [this](std::uint32_t a, std::uint32_t b) {
      return families_[a].sample < families_[b].sample;
    });
    std::vector<std::uint32_t> rank(families_.size());
    for (std::uint32_t r = 0; r < ranked_.size(); ++r) {
      rank[ranked_[r]] = r;
    }
    for (auto& entry : entries_) {
      entry.family = rank[entry.family];
    }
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

  // The `_created` value of samples [begin, end) summed into one: the
  // earliest of their sources'.
  [[nodiscard]] std::string_view created_of(std::size_t begin, std::size_t end) const {
    const std::string* earliest = &layouts_[entries_[begin].source].created;
    for (std::size_t i = begin + 1; i < end; ++i) {
      const std::string& created = layouts_[entries_[i].source].created;
      if (created.size() < earliest->size() ||
          (created.size() == earliest->size() && created < *earliest)) {
        earliest = &created;
      }
    }
    return *earliest;
  }

  // Writes the samples [begin, end) of family `id`, those of one series
  // summed into one.
  void put_samples(Writer& out, std::uint32_t id, std::size_t begin, std::size_t end) const {
    const Families::Family& family = families_[id];
    for (std::size_t i = begin; i < end;) {
      if (i + 1 < end && same_series(entries_[i], entries_[i + 1])) {
        // The first added gives the line its labels.
        std::uint64_t total = 0;
        std::size_t j = i;
        for (; j < end && same_series(entries_[i], entries_[j]); ++j) {
          total += entries_[j].total;
        }
        const std::string_view first = line(entries_[i]);
        const std::size_t at = out.size();
        out.put_line_end(first.substr(0, first.rfind(' ') + 1), total);
        if (format_.created) {
          put_created(out, at, family.sample.size(), family.name, created_of(i, j));
        }
        i = j;
        continue;
      }
      if (format_.created) {
        const std::size_t at = out.size();
        out.put(line(entries_[i]));
        put_created(out, at, family.sample.size(), family.name,
                    layouts_[entries_[i].source].created);
        ++i;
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

  const std::vector<Layout>& layouts_;
  Format format_;
  Families families_;
  std::string lines_text_;
  Writer lines_;
  std::string side_keys_;
  std::vector<Entry> entries_;
  std::vector<Info> info_;                     // by family id
  std::vector<std::uint32_t> ranked_;          // the family ids by rank
  std::vector<std::uint32_t> own_;             // by source: its family, or its fallback
  std::vector<std::string> prefixes_;          // by source: `<sample>{<label>="` of that family
  std::vector<Label> labels_;                  // for `parse_series`
  std::vector<std::uint64_t> fallback_names_;  // by source: its names sent to its fallback
};

// What a render learns of the size of its text, for the next to reserve.
struct Sizing {
  std::size_t last_bytes = 0;        // the text of the last render, 0 before the first
  std::size_t last_first_names = 0;  // the names of its first source
  std::size_t first_names = 0;       // this render's first source's names
  bool started = false;
  // The room to make once this render's first source said how many names
  // it has: the last text, scaled by that source's names when they grew,
  // and a little more; before any render, a typical line per name.
  [[nodiscard]] std::size_t expected() const {
    constexpr std::size_t kTypicalLine = 72;
    constexpr std::size_t kSlack = 4096;
    constexpr double kMore = 1.02;
    if (last_bytes == 0 || last_first_names == 0) {
      return first_names * kTypicalLine + kSlack;
    }
    const double scale = static_cast<double>(std::max(first_names, last_first_names)) /
                         static_cast<double>(last_first_names);
    return static_cast<std::size_t>(static_cast<double>(last_bytes) * scale * kMore) + kSlack;
  }
};

// Feeds one registry to a render through `visit_cumulative_totals`.
template <typename Sink>
class Feed : public Metrics::TotalsVisitor {
 public:
  Feed(Sink& sink, std::size_t source, Sizing& sizing)
      : sink_(sink), source_(source), sizing_(sizing) {}
  void start(std::size_t names) override { expect(sink_, sizing_, names); }
  void visit(const Metrics::NameTotal* totals, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      sink_.add(source_, totals[i].name, totals[i].total);
    }
  }

  // Tells `sink` that a source of `names` names begins.
  static void expect(Sink& sink, Sizing& sizing, std::size_t names) {
    if (!sizing.started) {
      sizing.started = true;
      sizing.first_names = names;
      if constexpr (!std::is_same_v<Sink, Samples>) {
        sink.expect(sizing.expected());
      }
    }
    if constexpr (std::is_same_v<Sink, Samples>) {
      sink.expect_names(names);
    }
  }

 private:
  Sink& sink_;
  std::size_t source_;
  Sizing& sizing_;
};

// Renders `layouts` as `format` says into `out`, which holds nothing (its
// buffer is written into when it is large enough), from the totals that
// `read(sink, sizing)` gives `sink`, straight (`Stream`) when `straight` and
// the totals allow, else by sorting (`Samples`), reading them again.
// Returns whether it was made straight.
// `sizing` holds what the last render learnt, and then this one's.
template <typename Read>
bool render_layouts(const std::vector<Layout>& layouts, const Format& format, Sizing& sizing,
                    Read&& read, std::string& out, bool straight = true) {
  const Sizing last = sizing;
  if (straight) {
    try {
      Stream stream(layouts, format, out, 0);
      read(stream, sizing);
      stream.finish();
      return true;
    } catch (const StartAgain&) {
      sizing = last;  // and made by sorting, below
      out.clear();
    }
  }
  Samples samples(layouts, format, std::max(last.last_bytes, std::size_t{4096}));
  read(samples, sizing);
  samples.put(out);
  return false;
}

// The layouts of an exposition's sources, in the order added.
template <typename Sources>
std::vector<Layout> layouts_of(const Sources& sources, bool created) {
  std::vector<Layout> layouts;
  layouts.reserve(sources.size());
  for (const auto& source : sources) {
    std::string seconds;
    if (created) {
      // Seconds with three decimals, from whole milliseconds.
      const std::int64_t ms = source.added_ms;
      seconds = std::to_string(ms / 1000);
      seconds += '.';
      const std::string fraction = std::to_string(1000 + ms % 1000);
      seconds += fraction.substr(1);
    }
    layouts.push_back(Layout{source.family ? &*source.family : nullptr,
                             source.series ? &*source.series : nullptr, std::move(seconds)});
  }
  return layouts;
}

// The time now, in milliseconds since the Unix epoch.
std::int64_t now_ms() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  const name_rules::PercentFault fault = name_rules::percent_decode(label_value, name);
  switch (fault.kind) {
    case name_rules::PercentFault::kNone:
      break;
    case name_rules::PercentFault::kRaw:
      throw std::invalid_argument("percent-encoded name holds " + describe_char(fault.byte) +
                                  " at position " + std::to_string(fault.at));
    case name_rules::PercentFault::kBadEscape:
      throw std::invalid_argument("percent-encoded name has a bad escape at position " +
                                  std::to_string(fault.at));
    case name_rules::PercentFault::kNeedless:
      throw std::invalid_argument("percent-encoded name escapes " + describe_char(fault.byte) +
                                  " at position " + std::to_string(fault.at) +
                                  ", which is never escaped");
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
  if (is_source_family(name_)) {
    throw std::invalid_argument("family name \"" + name_ +
                                "\" is reserved: the exposition writes it about its sources");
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
    if (is_server_family(family) || is_source_family(family)) {
      throw std::invalid_argument("help for \"" + family +
                                  "\": the server or the exposition writes a series of that name, "
                                  "so no name of that family is a series");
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

PrometheusSeries PrometheusSeries::refusing_fallback() const {
  PrometheusSeries copy = *this;
  copy.refuse_fallback_ = true;
  return copy;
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
  const std::vector<Layout> layouts{Layout{nullptr, this, {}}};
  Sizing first;
  std::string text;
  render_layouts(
      layouts, Format{}, first,
      [&](auto& sink, Sizing& sizing) {
        using Sink = std::remove_reference_t<decltype(sink)>;
        Feed<Sink>::expect(sink, sizing, totals.size());
        for (const auto& [name, total] : totals) {
          sink.add(0, name, total);
        }
      },
      text);
  out += text;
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

struct PrometheusExposition::Hints {
  // By what is written (text, OpenMetrics, OpenMetrics with `_created`):
  // the size of the last render's text and of its first source.
  std::array<std::atomic<std::size_t>, 3> bytes{};
  std::array<std::atomic<std::size_t>, 3> first_names{};
  // Renders made by sorting since one was made straight; 0 when the last
  // was made straight.
  std::atomic<unsigned int> sorted{0};
};

std::string PrometheusExposition::openmetrics_clash_with(const std::string& family) const {
  try {
    Families families(true);
    for (const auto& source : sources_) {
      static_cast<void>(families.of(
          source.family ? source.family->name() : source.series->fallback().name(), false));
    }
    static_cast<void>(families.of(family, false));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return {};
}

void PrometheusExposition::add(PrometheusFamily family, Metrics& registry) {
  check_free(family.name(), registry);
  std::string clash =
      openmetrics_clash_.empty() ? openmetrics_clash_with(family.name()) : openmetrics_clash_;
  sources_.reserve(sources_.size() + 1);
  std::shared_ptr<Hints> hints = hints_ ? hints_ : std::make_shared<Hints>();
  registry.keep_cumulative_totals();
  // Nothing below throws.
  hints_ = std::move(hints);
  openmetrics_clash_.swap(clash);
  sources_.push_back(Source{std::move(family), std::nullopt, &registry, now_ms()});
}

void PrometheusExposition::add(PrometheusSeries series, Metrics& registry) {
  check_free(series.fallback().name(), registry);
  std::string clash = openmetrics_clash_.empty() ? openmetrics_clash_with(series.fallback().name())
                                                 : openmetrics_clash_;
  sources_.reserve(sources_.size() + 1);
  std::shared_ptr<Hints> hints = hints_ ? hints_ : std::make_shared<Hints>();
  registry.keep_cumulative_totals();
  hints_ = std::move(hints);
  openmetrics_clash_.swap(clash);
  sources_.push_back(Source{std::nullopt, std::move(series), &registry, now_ms()});
}

template <typename Read>
void PrometheusExposition::render_with(const RenderOptions& options, Read&& read,
                                       const SourceLimits* limits, std::string& text) const {
  const bool openmetrics = options.format == PrometheusFormat::kOpenMetrics;
  if (openmetrics && !openmetrics_clash_.empty()) {
    throw std::invalid_argument(openmetrics_clash_);
  }
  text.clear();
  if (sources_.empty()) {
    text += openmetrics ? "# EOF\n" : "";
    return;
  }
  const Format format{openmetrics, openmetrics && options.created, limits};
  const std::size_t slot = openmetrics ? (format.created ? 2 : 1) : 0;
  Hints& hints = *hints_;
  Sizing sizing;
  sizing.last_bytes = hints.bytes[slot].load(std::memory_order_relaxed);
  sizing.last_first_names = hints.first_names[slot].load(std::memory_order_relaxed);
  const std::vector<Layout> layouts = layouts_of(sources_, format.created);
  const unsigned int sorted = hints.sorted.load(std::memory_order_relaxed);
  const bool straight = render_layouts(layouts, format, sizing, read, text, sorted % 16 == 0);
  hints.sorted.store(straight ? 0 : sorted + 1, std::memory_order_relaxed);
  hints.bytes[slot].store(text.size(), std::memory_order_relaxed);
  hints.first_names[slot].store(sizing.first_names, std::memory_order_relaxed);
}

std::string PrometheusExposition::render() const { return render(RenderOptions{}); }

std::string PrometheusExposition::render(const RenderOptions& options) const {
  std::string text;
  render(options, text);
  return text;
}

void PrometheusExposition::render(const RenderOptions& options, std::string& text) const {
  SourceLimits limits(sources_.size());
  render_with(
      options,
      [this, &limits](auto& sink, Sizing& sizing) {
        using Sink = std::remove_reference_t<decltype(sink)>;
        for (std::size_t i = 0; i < sources_.size(); ++i) {
          Feed<Sink> feed(sink, i, sizing);
          sources_[i].registry->visit_cumulative_totals(feed);
          // After the read, which is where drained names are forgotten.
          limits[i] = sources_[i].registry->name_limit();
        }
      },
      &limits, text);
}

std::string PrometheusExposition::render(const std::vector<const PrometheusTotals*>& totals) const {
  return render(totals, RenderOptions{});
}

std::string PrometheusExposition::render(const std::vector<const PrometheusTotals*>& totals,
                                         const RenderOptions& options) const {
  if (totals.size() != sources_.size()) {
    throw std::invalid_argument("render: " + std::to_string(totals.size()) + " totals for " +
                                std::to_string(sources_.size()) + " sources");
  }
  if (std::find(totals.begin(), totals.end(), nullptr) != totals.end()) {
    throw std::invalid_argument("render: a null pointer for totals");
  }
  std::string text;
  render_with(
      options,
      [&totals](auto& sink, Sizing& sizing) {
        using Sink = std::remove_reference_t<decltype(sink)>;
        for (std::size_t i = 0; i < totals.size(); ++i) {
          Feed<Sink>::expect(sink, sizing, totals[i]->size());
          for (const auto& [name, total] : *totals[i]) {
            sink.add(i, name, total);
          }
        }
      },
      nullptr, text);
  return text;
}

}  // namespace velnora
