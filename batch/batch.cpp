#include "batch.h"

#include <exception>

namespace velnora {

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

Batch::Entry& Batch::remember(std::string_view name, std::uint64_t hash) {
  entries.reserve(storage.size() + 1);
  pending.reserve(storage.size() + 1);
  deltas.reserve(storage.size() + 1);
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
    deltas.push_back(Metrics::Delta{entry->name, entry->delta});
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
