// gzip (RFC 1952) of a whole text in one pass through zlib, shared by the
// HTTP endpoint and the Pushgateway client. Internal to velnora::http, not
// installed.
//
// Thread safety: both functions may be called from any thread; each call
// has a zlib stream of its own.

#ifndef VELNORA_EXPORTERS_GZIP_H_
#define VELNORA_EXPORTERS_GZIP_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velnora::internal {

// Returns true when `bytes` of text can be compressed in one pass: both the
// input and zlib's bound on its output fit in zlib's 32-bit lengths. Throws
// `std::bad_alloc` when zlib cannot set up a stream.
[[nodiscard]] bool gzip_fits(std::size_t bytes);

// Returns `text` gzip-compressed at zlib level `level` (1 is the fastest, 9
// the smallest, -1 zlib's default). Throws `std::length_error` when it does
// not fit one pass (see `gzip_fits`), `std::bad_alloc` when memory runs out,
// and `std::runtime_error` should zlib fail otherwise; `what` names the text
// in those messages ("the push").
[[nodiscard]] std::string gzip(const std::string& text, int level, std::string_view what);

// Returns `text` gzip-compressed at zlib level `level`, written over the
// text itself as it is read, so that compressing takes no room for a second
// copy: the result keeps the text's capacity, and only what zlib holds
// (about 270 KB at level 1) and a 64 KiB piece of output are allocated
// beside it. Output that would overtake the input still unread (text that
// does not compress) goes to a string of its own instead, and the two are
// joined at the end. Any size; zlib is fed a piece at a time. Throws
// `std::bad_alloc` when memory runs out, and `std::runtime_error` should
// zlib fail otherwise; `what` names the text in those messages.
[[nodiscard]] std::string gzip_over(std::string text, int level, std::string_view what);

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_GZIP_H_
