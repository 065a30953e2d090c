// Pieces of the HTTP endpoint that its tests check on their own. Not
// installed, and not for use outside the endpoint.
//
// Thread safety: may be called from any thread.

#ifndef VELNORA_EXPORTERS_HTTP_ENDPOINT_INTERNAL_H_
#define VELNORA_EXPORTERS_HTTP_ENDPOINT_INTERNAL_H_

#include <string_view>

namespace velnora::internal {

// Returns true when `q` is a well-formed HTTP qvalue (RFC 9110, section
// 12.4.2: "0" or "1", then optionally "." and up to three digits, all of
// them 0 after a "1") above zero. Anything malformed ("-1", ".5", "0.0001",
// "1.5", "2", the empty string) is not positive. Never throws.
[[nodiscard]] bool positive_qvalue(std::string_view q) noexcept;

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_HTTP_ENDPOINT_INTERNAL_H_
