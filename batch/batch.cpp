#include "batch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

namespace velnora {

Batch::Entry::Entry(std::string_view entry_name) : size(entry_name.size()) {
  char* chars = short_chars.data();
  if (size > kShortName) {
    long_chars = std::make_unique<char[]>(size);  // NOLINT(modernize-avoid-c-arrays)
    chars = long_chars.get();
  }
  if (size > 0) {
    std::memcpy(chars, entry_name.data(), size);
  }
}

Batch::Batch(Metrics& registry_to_fill, std::size_t flush_every_adds) noexcept
    : registry(registry_to_fill), flush_every(flush_every_adds) {}

Batch::~Batch() {
  try {
    flush();
  } catch (...) {
    // Dropping the counts here would lose them without a word; the header
    // tells owners to flush first where a failure must be survivable.
    std::terminate();
  }
}

namespace {

// Makes room for `count` elements, doubling (reserve alone would grow by
// one element at a time, copying everything each time).
template <typename Vector>
void make_room(Vector& v, std::size_t count) {
  if (v.capacity() < count) {
    v.reserve(std::max(count, 2 * v.capacity()));
  }
}

}  // namespace

Batch::Entry& Batch::remember(std::string_view name, std::uint64_t hash) {
  entries.reserve(storage.size() + 1);
  make_room(pending, storage.size() + 1);
  make_room(deltas, storage.size() + 1);
  Entry& entry = storage.emplace_back(name);
  entries.insert(&entry, hash);
  return entry;
}

void Batch::flush() {
  if (pending.empty()) {
    adds_since_flush = 0;
    return;
  }
  deltas.clear();
  for (const Entry* entry : pending) {
    deltas.push_back(Metrics::Delta{entry->name(), entry->delta});
  }
  registry.add_many(deltas);
  for (Entry* entry : pending) {
    entry->delta = 0;
    entry->pending = false;
  }
  pending.clear();
  adds_since_flush = 0;
}

void Batch::discard() noexcept {
  for (Entry* entry : pending) {
    entry->delta = 0;
    entry->pending = false;
  }
  pending.clear();
  adds_since_flush = 0;
}

}  // namespace velnora
