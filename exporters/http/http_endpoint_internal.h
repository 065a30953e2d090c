// Pieces of the HTTP endpoint that its tests check on their own. Not
// installed, and not for use outside the endpoint.
//
// Thread safety: every function and member function may be called from any
// thread, concurrently with the others.

#ifndef VELNORA_EXPORTERS_HTTP_ENDPOINT_INTERNAL_H_
#define VELNORA_EXPORTERS_HTTP_ENDPOINT_INTERNAL_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace velnora::internal {

// The buffer of a scrape's text once it is sent, kept for the next scrape
// to render into, so that a body of tens of megabytes is written into pages
// already mapped: a fresh allocation that large is mapped anew by the
// system (glibc serves it with mmap, and unmaps it when freed) and faults
// on every page the render writes, which costs about a third as much as the
// render itself. One buffer is kept in all, the last given back; one whose
// capacity is more than 5/4 of its text and 64 KiB more is freed instead,
// so that a text that shrank gives its room back to the system. The
// endpoint has one, which every serving thread shares.
class BodyBuffer {
 public:
  // A buffer is kept when its capacity is at most 5/4 of its text, plus
  // 64 KiB.
  static constexpr std::size_t kKeptRatioNumerator = 5;
  static constexpr std::size_t kKeptRatioDenominator = 4;
  static constexpr std::size_t kKeptSlack = std::size_t{64} << 10U;

  // Returns the buffer kept, holding nothing, and keeps none until the next
  // `give`; an empty string when none is kept. Allocates nothing.
  [[nodiscard]] std::string take();
  // Keeps the buffer of `body`, a text of `text_bytes` (its size before
  // compression) that has been sent, in place of the one kept before, when
  // its capacity is within the bound above; otherwise frees it. Frees what
  // is not kept with no lock held. Allocates nothing.
  void give(std::string body, std::size_t text_bytes);
  // The capacity of the buffer kept, 0 when none.
  [[nodiscard]] std::size_t kept_capacity() const;

 private:
  mutable std::mutex mutex_;
  std::string kept_;
};

// Returns true when `q` is a well-formed HTTP qvalue (RFC 9110, section
// 12.4.2: "0" or "1", then optionally "." and up to three digits, all of
// them 0 after a "1") above zero. Anything malformed ("-1", ".5", "0.0001",
// "1.5", "2", the empty string) is not positive. Never throws.
[[nodiscard]] bool positive_qvalue(std::string_view q) noexcept;

// Returns the weight of a well-formed qvalue in thousandths (0 to 1000), or
// -1 for a malformed one. Never throws.
[[nodiscard]] int qvalue_thousandths(std::string_view q) noexcept;

// A media type the endpoint answers with: type, subtype and parameters,
// names in lower case.
struct MediaType {
  std::string_view type;
  std::string_view subtype;
  std::string_view version;  // the `version` parameter
};

inline constexpr MediaType kTextFormat{"text", "plain", "0.0.4"};
inline constexpr MediaType kOpenMetricsFormat{"application", "openmetrics-text", "1.0.0"};

// Returns the weight, in thousandths, that the `Accept` field value
// `accept` (several fields joined with commas) gives `offered` with
// `charset=utf-8`, as RFC 9110 (section 12.5.1) defines it: that of the
// most specific media range that matches it (type and subtype before
// `type/*` before `*/*`; then the range with more parameters; of equally
// specific ones the first), 0 when none matches. A range matches when its
// type and subtype are the offered ones or `*` (case-insensitive), and
// every parameter before its weight is the offered one's: `version` the
// same, `charset` utf-8 (case-insensitive), `escaping` one of
// `allow-utf-8`, `underscores`, `dots` and `values` (every name the
// endpoint writes is the same under each); a range with any other
// parameter matches nothing. Values may be quoted strings. An element that
// does not parse (no `/`, a bad token, a `*` type with a subtype, an
// unclosed quote) is passed over, as is one whose weight is malformed,
// which weighs 0. Never throws.
[[nodiscard]] int accept_weight(std::string_view accept, const MediaType& offered) noexcept;

// Returns true when `accept` prefers OpenMetrics 1.0.0 to the text format
// 0.0.4: its weight is above 0 and above the text format's. Without an
// `Accept` field (`accept` empty), and on a tie (`*/*`), the text format.
[[nodiscard]] bool prefers_openmetrics(std::string_view accept) noexcept;

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_HTTP_ENDPOINT_INTERNAL_H_
