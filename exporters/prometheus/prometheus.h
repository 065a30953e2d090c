// Prometheus exposition of velnora::Metrics registries, in the text format
// 0.0.4 or in OpenMetrics 1.0.0 (see `PrometheusFormat`), with nothing
// beyond the standard library.
//
// A registry is laid out in one of two ways.
//
// As series (`PrometheusSeries`): each counter name is a series of its own,
// `family` or `family{label="value",...}`, so that one registry holds a
// whole service's counters, with any labels:
//
//   velnora::Metrics counts;
//   counts.add(R"(http_requests_total{method="GET",code="200"})");
//   counts.add("jobs_done_total");
//   velnora::PrometheusExposition exposition;
//   exposition.add(velnora::PrometheusSeries(
//                      velnora::PrometheusFamily("app_other_total", "name", "Other counters"),
//                      {{"http_requests_total", "Requests served"}}),
//                  counts);
//   std::string text = exposition.render();
//   // # HELP http_requests_total Requests served
//   // # TYPE http_requests_total counter
//   // http_requests_total{code="200",method="GET"} 1
//   // # HELP jobs_done_total Counted by velnora
//   // # TYPE jobs_done_total counter
//   // jobs_done_total 1
//
// A name that is not a series (see `PrometheusSeries`) goes whole into the
// fallback family given, as a `PrometheusFamily` writes it; nothing is
// dropped.
//
// As one family (`PrometheusFamily`): each registry becomes one counter
// family, the counter's name carried in one label:
//
//   velnora::Metrics requests;
//   requests.add("GET /");
//   velnora::PrometheusExposition exposition;
//   exposition.add(
//       velnora::PrometheusFamily("http_requests_total", "route", "Requests by route"),
//       requests);
//   std::string text = exposition.render();
//   // # HELP http_requests_total Requests by route
//   // # TYPE http_requests_total counter
//   // http_requests_total{route="GET /"} 1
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
// Counts are unsigned decimals, without timestamps, and the text ends with a
// newline, so that the same contents always give the same text.
//
// Every byte is written through one writer that checks the room left
// before each write and grows the string when it is short, so no format
// change can write past a buffer.
//
// Thread safety: `PrometheusFamily` and `PrometheusSeries` are immutable
// after construction and may be used from any number of threads.
// `PrometheusExposition::render` may run on several threads at once; `add`
// must not run concurrently with any other member. The registries do their
// own locking.

#ifndef VELNORA_EXPORTERS_PROMETHEUS_H_
#define VELNORA_EXPORTERS_PROMETHEUS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics.h"
#include "series_name.h"

namespace velnora {

// The label that marks a percent-encoded counter name, with its one value.
inline constexpr std::string_view kPrometheusEncodingLabel = "velnora_encoding";
inline constexpr std::string_view kPrometheusEncodingValue = "percent";

// The help text of a family that no source gives one for (or gives an empty
// one): every family written has a `# HELP` line with text, as promtool asks.
inline constexpr std::string_view kPrometheusDefaultHelp = "Counted by velnora";

// The gauge families that an exposition writes about its sources, after
// every counter family (see `PrometheusExposition`), each sample labelled
// `family` with the source's family name (a series view's: its fallback's):
// how many names of a series view went to its fallback family, and, for a
// registry with a name limit (`Metrics::limit_names`), the limit and the
// names it holds. No family of a source may take these names, nor these
// names with `_total` (which OpenMetrics would name the same).
inline constexpr std::string_view kPrometheusFallbackFamily = "velnora_fallback_names";
inline constexpr std::string_view kPrometheusNameLimitFamily = "velnora_name_limit";
inline constexpr std::string_view kPrometheusNamesHeldFamily = "velnora_names_held";

// A registry's 64-bit totals by counter name, as exporters read them.
using PrometheusTotals = std::map<std::string, std::uint64_t>;

// The checked names of one counter family and the rendering of its samples.
class PrometheusFamily {
 public:
  // `name` must match `[a-zA-Z_:][a-zA-Z0-9_:]*` and must not be one of the
  // series the server writes for every target it scrapes (`up`,
  // `scrape_duration_seconds`, `scrape_samples_scraped`,
  // `scrape_samples_post_metric_relabeling`, `scrape_series_added`), whose
  // values the server would then mix with the family's, nor one that the
  // exposition writes about its sources (`kPrometheusFallbackFamily`,
  // `kPrometheusNameLimitFamily`, `kPrometheusNamesHeldFamily`); `label` must match
  // `[a-zA-Z_][a-zA-Z0-9_]*`, must not begin with `__` (reserved for the
  // server) and must not be `velnora_encoding`; `help` must be valid UTF-8
  // (it may be empty: the family is then written with
  // `kPrometheusDefaultHelp`). Throws `std::invalid_argument` otherwise,
  // naming the offending character and its position. The server renames a
  // label called `job` or `instance` to `exported_job` or
  // `exported_instance` unless its scrape config sets `honor_labels`.
  PrometheusFamily(std::string name, std::string label, std::string help = {});

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  // The help text as given: empty when none was, though the family is then
  // written with `kPrometheusDefaultHelp`.
  [[nodiscard]] const std::string& help() const noexcept { return help_; }

  // Appends the family's `# HELP` and `# TYPE` lines and one sample line per
  // entry of `counts`, in the map's order, to `out`. O(total bytes of the
  // names); `out` is reserved once for names of typical length and grows
  // geometrically past that. Throws `std::bad_alloc`, leaving `out` as it
  // was.
  void append_to(std::string& out, const std::map<std::string, unsigned int>& counts) const;
  // The same for 64-bit counts. The server stores samples as doubles: counts
  // above 2^53 arrive rounded.
  void append_to(std::string& out, const PrometheusTotals& counts) const;

 private:
  template <typename Counts>
  void append_samples(std::string& out, const Counts& counts) const;

  std::string name_;
  std::string label_;
  std::string help_;
  std::string header_;  // the HELP and TYPE lines
  std::string prefix_;  // `name{label="`
};

// A registry whose counter names are Prometheus series, each exported as
// itself: `http_requests_total{code="200",method="GET"}` counts that series
// of the family `http_requests_total`.
//
// A name is a series when it is `family` or `family{l1="v1",...,lN="vN"}`,
// with a comma allowed before the `}` and `{}` allowed, where
//
// - `family` matches `[a-zA-Z_:][a-zA-Z0-9_:]*` and is neither a name the
//   server writes for every target (`up`, `scrape_duration_seconds`,
//   `scrape_samples_scraped`, `scrape_samples_post_metric_relabeling`,
//   `scrape_series_added`), nor one the exposition writes about its sources
//   (`kPrometheusFallbackFamily` and the others above), nor the fallback
//   family's name;
// - label names match `[a-zA-Z_][a-zA-Z0-9_]*`, do not begin with `__`, and
//   appear once each;
// - a value is valid UTF-8, holds `\` only in the escapes `\\`, `\"` and
//   `\n`, and `"` only escaped; a raw tab or newline is allowed and kept;
// - there is no whitespace outside the values.
//
// A series is written with its labels sorted by name, labels with empty
// values left out (the server drops them, so `x{a=""}` is the series `x`),
// and its values unescaped, then escaped again (`\\`, `\"`, `\n`): a raw
// newline is written `\n`. Names that are the same series once written so
// (another label order, a trailing comma, an empty label, `x{}` against
// `x`, `\n` against a raw newline) give one sample, the sum of their totals
// modulo 2^64. Each family is one group, `# HELP` (the help given for the
// family; when none or an empty one is, `kPrometheusDefaultHelp`), `# TYPE
// family counter`, then its samples; families come in byte order, and the
// samples within each in the byte order of their series as written.
//
// Every other name, `requests{path=/}` or `caf\xC3` alike, goes whole and
// exact into the fallback family, written as `PrometheusFamily::append_to`
// writes it: escaped, or percent-encoded and marked when it is not UTF-8,
// in the order of the names. The fallback's group, and any family, is
// written only when it has samples; but every exposition through a view
// has one sample of `kPrometheusFallbackFamily` for it, 0 or more, which
// says how many names went to the fallback, so that a name built wrong
// shows in the scrape. `velnora::series_name` (series_name.h) builds names
// that are series whatever their values hold.
class PrometheusSeries {
 public:
  // Takes every name that is not a series into `fallback`, and the help
  // text of each family from `help` (family name to text). Throws
  // `std::invalid_argument` when a key of `help` could never be the family
  // of a series (a bad character, a reserved name, the fallback's own name,
  // whose help `fallback` carries) or a text is not valid UTF-8, naming it.
  explicit PrometheusSeries(PrometheusFamily fallback,
                            const std::map<std::string, std::string>& help = {});

  [[nodiscard]] const PrometheusFamily& fallback() const noexcept { return fallback_; }

  // The help text given for `family`, or null when none was.
  [[nodiscard]] const std::string* help(std::string_view family) const;

  // Returns a copy of this view under which a name holding any of the label
  // names `labels` is not a series either, and goes whole into the fallback
  // family: for a destination that sets those labels itself, as a
  // Pushgateway sets its job and grouping labels, and would otherwise merge
  // series that differ only there. Throws `std::bad_alloc`.
  [[nodiscard]] PrometheusSeries without_labels(std::vector<std::string> labels) const;

  // The label names given to `without_labels`, in the order given.
  [[nodiscard]] const std::vector<std::string>& without_labels() const noexcept {
    return reserved_;
  }

  // Returns a copy of this view under which a name that is not a series
  // makes the render throw `std::invalid_argument` naming it, rather than go
  // to the fallback family: for tests, which then fail on a name built
  // wrong. Throws `std::bad_alloc`.
  [[nodiscard]] PrometheusSeries refusing_fallback() const;

  // Whether a name that is not a series is an error (`refusing_fallback`).
  [[nodiscard]] bool refuses_fallback() const noexcept { return refuse_fallback_; }

  // Returns true when `name` is a series under the rules above, so that it
  // is exported as itself rather than into the fallback family. O(length
  // of `name`); throws `std::bad_alloc`.
  [[nodiscard]] bool is_series(std::string_view name) const;

  // Appends the groups of `totals` to `out`, as an exposition holding only
  // this view would render them from totals it was given (its fallback
  // sample included). O(n log n) for n names, nearly O(n) when most names
  // are written with their labels in one order; a few allocations, and one
  // per family. Throws `std::bad_alloc`, `std::length_error` for a name of
  // 4 GiB or more, and `std::invalid_argument` for a name that is not a
  // series when the view `refusing_fallback`, leaving `out` as it was.
  void append_to(std::string& out, const PrometheusTotals& totals) const;

 private:
  PrometheusFamily fallback_;
  std::map<std::string, std::string, std::less<>> help_;
  std::vector<std::string> reserved_;  // label names that make a name no series
  bool refuse_fallback_ = false;
};

// The formats an exposition is written in.
enum class PrometheusFormat {
  // The text format 0.0.4 (`text/plain; version=0.0.4; charset=utf-8`),
  // which every Prometheus server and the Pushgateway take.
  kText,
  // OpenMetrics 1.0.0 (`application/openmetrics-text; version=1.0.0;
  // charset=utf-8`), which Prometheus asks for first from 2.42 on. The same
  // samples, groups and order as the text format, except that:
  //
  // - a family's `# HELP` and `# TYPE` lines name it without its `_total`,
  //   and its samples end in `_total`: a family `f_total` is the family `f`
  //   with the samples `f_total{...}`, as in the text format, but a family
  //   whose name does not end in `_total`, `f`, has its samples written
  //   `f_total{...}`, a series of another name than in the text format;
  //   two families that so become one (`f` and `f_total`) are one group,
  //   the samples of one series summed, as for several sources;
  // - a family whose name, or one of its samples' names, would be another
  //   family's (`f_created` or `f_total_total` beside `f`), which the
  //   format forbids, is not written as such: the names of a series view's
  //   family go whole into the view's fallback, whichever family of the two
  //   is met later (in the order the sources were added, and within one in
  //   the byte order of names); families laid out as one, or fallbacks,
  //   that clash with each other cannot be written at all (see
  //   `renders_openmetrics`);
  // - help text escapes `"` too, each family's samples are in the order of
  //   their text-format names' series, families in the byte order of their
  //   samples' names, and the text ends with the line `# EOF`, so that a
  //   text cut short is refused whole by the server.
  kOpenMetrics,
};

// Renders several registries into one exposition, each laid out as one
// family or as series, so that an exporter serves them all as one text.
//
// Every family is one group over all the sources that give it samples,
// whether from a `PrometheusFamily`, a `PrometheusSeries` or its fallback,
// and families come in byte order. A family whose samples are all names of
// one `PrometheusFamily` (a source's, or one view's fallback) is written
// exactly as `PrometheusFamily::append_to` writes it, in its names' order.
// Any other family has its samples in the byte order of their series
// (labels sorted by name, empty ones left out), samples of one series from
// several sources summed (modulo 2^64) into one, written as the first
// source added writes it. A group's help is the first non-empty one given
// in add order (a `PrometheusFamily`'s own help, or an entry of a series
// view's help), else `kPrometheusDefaultHelp`. A family added as a
// `PrometheusFamily` is written even without samples; the others only with
// samples.
//
// After every counter family come the gauge families that describe the
// sources (`kPrometheusFallbackFamily`, `kPrometheusNameLimitFamily`,
// `kPrometheusNamesHeldFamily`, in that order, which is their byte order),
// each sample labelled `family` with the source's family name, in byte
// order: one per series view, how many of its names went to the fallback
// family in this render; and, from `render()`, which reads the registries,
// two per registry with a name limit, the limit and the names it holds
// (`Metrics::name_limit`, read after its totals); in OpenMetrics, before
// `# EOF`. Sizing a server's
// `sample_limit`: a source limited to N names gives at most N counter
// samples and these three.
//
// How a render is made, which costs nothing in what it writes: the text is
// written straight from each registry's nodes (`visit_cumulative_totals`),
// with no copy of the totals, into a string reserved once (for the size of
// the last render, when there was one), for the common case where each
// family's samples come in the order they are written: names that are
// series as written (labels in order, none empty), families of one source,
// or of several whose series do not overlap. A family out of the byte order
// of families, and a fallback's names among the series, are set aside and
// moved into place at the end, in one pass over the text. Otherwise (names
// whose series are out of their names' order or written twice, a family
// given samples by more than one layout) the render reads the registries
// again and sorts every sample, which takes about twice the text's size at
// once; it tries the first way again every 16th render.
class PrometheusExposition {
 public:
  // How `render` writes.
  struct RenderOptions {
    PrometheusFormat format = PrometheusFormat::kText;
    // OpenMetrics only: a `<family>_created{...} <seconds>` sample after
    // each `_total` one, the Unix time (with milliseconds) at which its
    // source was added, since which its cumulative total counts (for
    // several sources summed into one sample, the earliest). A `set` of the
    // registry does not move it. Off by default: Prometheus 2.42 stores
    // each such sample as a series of its own, doubling the series.
    bool created = false;
  };

  PrometheusExposition() = default;
  PrometheusExposition(const PrometheusExposition&) = default;
  PrometheusExposition& operator=(const PrometheusExposition&) = default;
  PrometheusExposition(PrometheusExposition&&) = default;
  PrometheusExposition& operator=(PrometheusExposition&&) = default;
  ~PrometheusExposition() = default;

  // Adds `registry` laid out as one family, and makes it keep cumulative
  // totals (`Metrics::keep_cumulative_totals`), which every render exports,
  // so that a drain by the registry's reporter lowers nothing the server
  // sees. Does not take ownership: `registry` must outlive every later call
  // to `render()`. Throws `std::invalid_argument` naming the family, and
  // adding nothing, when a `PrometheusFamily` or a series view's fallback of
  // the same name is added already (with this registry or another); what
  // `keep_cumulative_totals` throws, adding nothing.
  void add(PrometheusFamily family, Metrics& registry);
  // Adds `registry` laid out as series, under the same conditions, the
  // fallback's name standing for the family name.
  void add(PrometheusSeries series, Metrics& registry);

  // The number of sources added.
  [[nodiscard]] std::size_t size() const noexcept { return sources_.size(); }

  // Whether the families laid out as one and the fallbacks added can be
  // written in OpenMetrics: false when one's name, or one of its samples'
  // names, is another's (`f_created` beside `f`), which the format forbids.
  // Such an exposition is still written in the text format. Never throws.
  [[nodiscard]] bool renders_openmetrics() const noexcept { return openmetrics_clash_.empty(); }

  // Returns the exposition of every added registry in the text format,
  // each registry read by `Metrics::visit_cumulative_totals` (its lock held
  // for a slice of names at a time, to read them, never while formatting),
  // then its `name_limit`. An exposition with no registries is empty. Throws what
  // `visit_cumulative_totals` throws, and what the overload below throws.
  [[nodiscard]] std::string render() const;
  // The same, written as `options` say. In OpenMetrics, an exposition with
  // no registries is `# EOF\n`. Throws `std::invalid_argument` naming the
  // families when OpenMetrics is asked for and `renders_openmetrics()` is
  // false.
  [[nodiscard]] std::string render(const RenderOptions& options) const;
  // The same, written into `text`, whose contents it replaces. Its buffer
  // is written into when it holds what the render reserves (the size of
  // the last render's text and a little more), so that a caller that keeps
  // one text for render after render writes into memory the system has
  // already mapped, without page faults (a larger buffer is written into as
  // it is); otherwise the buffer is freed before a larger one is taken, so
  // that the two are never held at once. Throws what the overload above
  // throws, leaving `text` valid with unspecified contents.
  void render(const RenderOptions& options, std::string& text) const;

  // Returns the exposition of the added sources' layouts with totals that
  // the caller read: `totals[i]` stands for the registry of the i-th source
  // added, which is not read. This is the entry point for an exporter that
  // keeps totals of its own. O(n log n) for n names in all, O(n) in the
  // common case above. The registries' name limits, not being read, are not
  // written. Throws `std::invalid_argument` unless there is one non-null
  // pointer per source, or for a name that is not a series under a view
  // that `refusing_fallback`, `std::length_error` for a name of 4 GiB or
  // more, and `std::bad_alloc`.
  [[nodiscard]] std::string render(const std::vector<const PrometheusTotals*>& totals) const;
  [[nodiscard]] std::string render(const std::vector<const PrometheusTotals*>& totals,
                                   const RenderOptions& options) const;

 private:
  struct Source {
    // Exactly one of the two.
    std::optional<PrometheusFamily> family;
    std::optional<PrometheusSeries> series;
    Metrics* registry;
    // When it was added, in milliseconds since the Unix epoch.
    std::int64_t added_ms;
  };
  // What the last renders learnt, for the next: shared by copies, and
  // changed by concurrent renders, so held apart and atomic.
  struct Hints;
  void check_free(const std::string& family, const Metrics& registry) const;
  // Why the families of the sources and `family` cannot all be written in
  // OpenMetrics, or empty.
  [[nodiscard]] std::string openmetrics_clash_with(const std::string& family) const;
  // `limits`, when the registries are read, is filled in by `read`.
  template <typename Read>
  void render_with(const RenderOptions& options, Read&& read,
                   const std::vector<std::optional<Metrics::NameLimit>>* limits,
                   std::string& text) const;

  std::vector<Source> sources_;
  std::string openmetrics_clash_;  // why OpenMetrics cannot be written, or empty
  std::shared_ptr<Hints> hints_;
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

// A series name taken apart (see `PrometheusSeries` for what a series is).
struct PrometheusSeriesName {
  std::string family;
  // Label names and values in the order the name gives them, the values
  // unescaped (`\\`, `\"` and `\n` become `\`, `"` and a newline), labels
  // with empty values included.
  std::vector<std::pair<std::string, std::string>> labels;
};

// Returns `name` taken apart when it is a series by the rules of
// `PrometheusSeries::is_series` for a view whose fallback family no series
// could have (so `up` and the other names the server writes are no
// series), or nothing otherwise. For an exporter that writes series in
// another format, as velnora/statsd.h writes tags. O(length of `name`);
// throws `std::bad_alloc`.
[[nodiscard]] std::optional<PrometheusSeriesName> parse_prometheus_series(std::string_view name);

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_PROMETHEUS_H_
