// The StatsD reporter's parts that the tests reach: how a counter name
// becomes the key of a line. Not part of the interface.

#ifndef VELNORA_EXPORTERS_STATSD_INTERNAL_H_
#define VELNORA_EXPORTERS_STATSD_INTERNAL_H_

#include <string>
#include <string_view>

namespace velnora::internal {

// A line of one key without its value: `head`, the key and the `:`, and
// `tail`, `|c` and any tags, so that a line is head + value + tail.
struct StatsdLineParts {
  std::string head;
  std::string tail;
};

// The parts of the line that counts `name`, by the rules of statsd.h
// (`prefix` is put before the key as it is; `tags` as Options::tags).
// O(length of `name`); throws `std::bad_alloc`.
StatsdLineParts statsd_line_parts(std::string_view name, std::string_view prefix, bool tags);

// Whether `byte` stays as it is in a key or a tag.
constexpr bool statsd_keeps(char byte) noexcept {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '_' || byte == '.' || byte == '-';
}

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_STATSD_INTERNAL_H_
