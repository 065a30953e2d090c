// Prometheus text exposition (format version 0.0.4) of velnora::Metrics
// registries, with nothing beyond the standard library.
//
// Each registry becomes one counter family: a `# HELP` and a `# TYPE` line,
// then one sample per counter, the counter's name carried in a label:
//
//   velnora::Metrics requests;
//   requests.add("GET /");
//   velnora::PrometheusExposition exposition;
//   exposition.add(velnora::PrometheusFamily("http_requests", "route", "Requests by route"),
//                  requests);
//   std::string text = exposition.render();
//   // # HELP http_requests Requests by route
//   // # TYPE http_requests counter
//   // http_requests{route="GET /"} 1
//
// Counter names are arbitrary byte strings, and every one of them gives a
// line that the Prometheus server accepts and that holds exactly one sample
// with exactly the family's labels:
//
// - A name that is valid UTF-8 is written as the label value with the
//   format's escapes (`\\`, `\"`, `\n`), which the server undoes, so the
//   stored label value is the name itself, byte for byte (NUL, CR, tabs and
//   other control characters included: the server keeps them).
// - A name that is not valid UTF-8 (a lone `\xC3`, `\xFF`, an overlong form,
//   an encoded surrogate, a code point above U+10FFFF), which the server
//   would refuse and with it the whole scrape, is percent-encoded and marked
//   by a second label, `velnora_encoding="percent"`. Every `%`, `"`, `\` and
//   every byte outside printable ASCII (0x20 to 0x7E) becomes `%XX` with two
//   upper-case hex digits; every other byte stays. `decode_prometheus_name`
//   reverses it. Only names carry the marker that need it, and the caller's
//   label may not be named `velnora_encoding`, so an encoded name never
//   shares a series with a name sent as it is, and since the encoding is
//   one-to-one, two encoded names never share one either.
// - The empty name is written as `label=""`. The server drops labels with
//   empty values, so it is stored as the series of the family name with no
//   label at all (`http_requests{}`). Every other name keeps a non-empty
//   label (an encoded name is never empty), so no other name reaches that
//   series.
//
// Counts are unsigned decimals; lines follow the registry's byte order of
// names, without timestamps, and the text ends with a newline, so that the
// same contents always give the same text.
//
// Thread safety: `PrometheusFamily` is immutable after construction and may
// be used from any number of threads. `PrometheusExposition::render` may run
// on several threads at once; `add` must not run concurrently with any other
// member. The registries do their own locking.

#ifndef VELNORA_EXPORTERS_PROMETHEUS_H_
#define VELNORA_EXPORTERS_PROMETHEUS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "metrics.h"

namespace velnora {

// The label that marks a percent-encoded counter name, with its one value.
inline constexpr std::string_view kPrometheusEncodingLabel = "velnora_encoding";
inline constexpr std::string_view kPrometheusEncodingValue = "percent";

// The checked names of one counter family and the rendering of its samples.
class PrometheusFamily {
 public:
  // `name` must match `[a-zA-Z_:][a-zA-Z0-9_:]*` and must not be one of the
  // series the server writes for every target it scrapes (`up`,
  // `scrape_duration_seconds`, `scrape_samples_scraped`,
  // `scrape_samples_post_metric_relabeling`, `scrape_series_added`), whose
  // values the server would then mix with the family's; `label` must match
  // `[a-zA-Z_][a-zA-Z0-9_]*`, must not begin with `__` (reserved for the
  // server) and must not be `velnora_encoding`; `help` must be valid UTF-8
  // (it may be empty). Throws `std::invalid_argument` otherwise, naming the
  // offending character and its position. The server renames a label called
  // `job` or `instance` to `exported_job` or `exported_instance` unless its
  // scrape config sets `honor_labels`.
  PrometheusFamily(std::string name, std::string label, std::string help = {});

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  [[nodiscard]] const std::string& help() const noexcept { return help_; }

  // Appends the family's `# HELP` and `# TYPE` lines and one sample line per
  // entry of `counts`, in the map's order, to `out`. O(total bytes of the
  // names); `out` is sized once for names of typical length and grows
  // geometrically past that. Throws `std::bad_alloc`, leaving `out` with
  // whole lines of the text appended.
  void append_to(std::string& out, const std::map<std::string, unsigned int>& counts) const;
  // The same for 64-bit counts. The server stores samples as doubles: counts
  // above 2^53 arrive rounded.
  void append_to(std::string& out, const std::map<std::string, std::uint64_t>& counts) const;

 private:
  template <typename Counts>
  void append_samples(std::string& out, const Counts& counts) const;

  std::string name_;
  std::string label_;
  std::string help_;
  std::string header_;  // the HELP and TYPE lines
  std::string prefix_;  // `name{label="`
};

// Renders several registries, one counter family each, into one exposition.
class PrometheusExposition {
 public:
  // Adds `registry` under `family`, to be rendered after the ones added
  // before. Does not take ownership: `registry` must outlive every later
  // call to `render`. Throws `std::invalid_argument` naming the family when
  // another registry is already added under the same family name, in which
  // case nothing is added.
  void add(PrometheusFamily family, Metrics& registry);

  // Returns the exposition of every added registry, each from one
  // `get_data` snapshot (the registry's lock is held only for that copy,
  // not while formatting). An exposition with no registries is empty.
  // Throws what `get_data` throws, and `std::bad_alloc`.
  [[nodiscard]] std::string render() const;

 private:
  struct Source {
    PrometheusFamily family;
    Metrics* registry;
  };
  std::vector<Source> sources_;
};

// Returns true when `text` is valid UTF-8 as the server checks it: no stray
// or missing continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF. Counter names for which this is false are percent-encoded.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Returns the counter name that a series stored by the server stands for:
// `label_value` is the value of the family's label (empty when the series
// has none), `encoded` whether the series carries the
// `velnora_encoding="percent"` marker. Throws `std::invalid_argument` when
// `encoded` is set and `label_value` is not exactly what the encoding
// writes for some name: a byte that is escaped though it never is (`%41`),
// lower-case hex digits, a bad or cut escape, a raw byte that must be
// escaped, or a name that is valid UTF-8 (`%C3%A9`), which is never
// encoded. So each accepted label value stands for one name, and encoding
// that name gives the label value back.
[[nodiscard]] std::string decode_prometheus_name(std::string_view label_value, bool encoded);

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_PROMETHEUS_H_
