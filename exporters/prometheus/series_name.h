// velnora::series_name: the counter name of a Prometheus series, built from
// a family and label pairs, ready for `Metrics::add` and exported as itself
// by a `PrometheusSeries` view (see prometheus.h), whatever the values hold.
//
//   metrics.add(velnora::series_name("http_requests_total",
//                                    {{"method", method}, {"route", route}}));
//   // http_requests_total{method="GET",route="/items/{id}"}
//
// The name is the canonical form of the series, the one the view writes as
// it is: labels sorted by name, labels with empty values left out (the
// server drops them), values escaped (`\\`, `\"`, `\n`). So two calls for the
// same series, labels in any order, give the same name, and one registry
// entry. Values may hold any bytes. When one of them is not valid UTF-8,
// which the server would refuse, every value of the series is
// percent-encoded as the view encodes a name it cannot send as it is
// (every `%`, `"`, `\` and every byte outside printable ASCII as `%XX`), and
// the series carries `velnora_encoding="percent"`: it stays in its family,
// and `decode_series_value` gives each value back.
//
// Names are not checked against a view's fallback family or its
// `without_labels`, which the builder does not know.
//
// Thread safety: every function here may be called from any thread at any
// time.

#ifndef VELNORA_EXPORTERS_SERIES_NAME_H_
#define VELNORA_EXPORTERS_SERIES_NAME_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velnora {

// One label of a series: its name and its value, as the caller has them
// (not escaped).
struct SeriesLabel {
  std::string_view name;
  std::string_view value;
};

// Returns the counter name of the series of `family` with `labels`, as
// described above. `family` must match `[a-zA-Z_:][a-zA-Z0-9_:]*` and must
// not be one of the series the server writes for every target (`up`,
// `scrape_duration_seconds`, `scrape_samples_scraped`,
// `scrape_samples_post_metric_relabeling`, `scrape_series_added`) nor one
// that the exposition writes about its sources (`velnora_fallback_names`,
// `velnora_name_limit`, `velnora_names_held`, each also with `_total`);
// each label name must match `[a-zA-Z_][a-zA-Z0-9_]*`, must not begin with `__`
// (reserved for the server) nor be `velnora_encoding`, and must appear
// once. Throws `std::invalid_argument` otherwise, naming the family or the
// label and the rule; `std::bad_alloc`. O(total bytes); allocates the
// result once, at its size. Sorting costs O(n^2) comparisons of label
// names for the few labels a series has, O(n log n) past 16.
[[nodiscard]] std::string series_name(std::string_view family,
                                      std::initializer_list<SeriesLabel> labels);
[[nodiscard]] std::string series_name(std::string_view family,
                                      const std::vector<SeriesLabel>& labels);

// The same, appended to `out`, for a caller that reuses one buffer: no
// allocation once `out` has the room. Leaves `out` as it was when it throws.
void append_series_name(std::string& out, std::string_view family, const SeriesLabel* labels,
                        std::size_t count);

// Returns the value that a label of a series built here stood for, given
// the value the server stores and whether the series carries
// `velnora_encoding="percent"`. Unmarked, the value is itself. Marked, it
// is percent-decoded; throws `std::invalid_argument` when it is not
// exactly what the encoding writes for some value (a byte escaped that
// never is, lower-case hex digits, a bad or cut escape, a raw byte that
// must be escaped), so that each accepted value stands for one value.
[[nodiscard]] std::string decode_series_value(std::string_view value, bool encoded);

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_SERIES_NAME_H_
