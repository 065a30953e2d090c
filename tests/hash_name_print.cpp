// Prints velnora::internal::hash_name of its argument as 16 hex digits, so
// that a test can compare the hashes of one name in different processes.

#include <cinttypes>
#include <cstdio>

#include "internal/name_table.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;  // usage: velnora-hash-name-print NAME
  }
  const std::uint64_t hash = velnora::internal::hash_name(argv[1]);
  return std::printf("%016" PRIx64 "\n", hash) == 17 ? 0 : 1;
}
