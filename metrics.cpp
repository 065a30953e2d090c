#include "metrics.h"

#include <tuple>
#include <utility>

namespace velnora {

namespace internal {

const HashKey& hash_key() noexcept {
  static const HashKey key = draw_hash_key();
  return key;
}

}  // namespace internal

Metrics::Metrics() = default;

Metrics::Metrics(std::map<std::string, unsigned int> initial) { set(std::move(initial)); }

Metrics::Index Metrics::index_of(Counts& counters) {
  Index built;
  built.reserve(counters.size());
  for (auto& entry : counters) {
    built.insert(&entry, internal::hash_name(entry.first));
  }
  return built;
}

unsigned int& Metrics::insert(std::string_view name) {
  const std::uint64_t hash = internal::hash_name(name);
  index.reserve(data.size() + 1);
  // The index said the name is absent, so this inserts.
  Entry& entry = *data.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                               std::forward_as_tuple(0U))
                      .first;
  index.insert(&entry, hash);
  return entry.second;
}

void Metrics::add_many(const std::vector<Delta>& deltas) {
  std::lock_guard<std::mutex> lock(mtx);
  // Present names take their deltas at once; if a new name then fails to
  // insert, those are taken back. Unsigned subtraction undoes unsigned
  // addition exactly, wrap-around included, so the undo cannot fail.
  std::size_t absent = 0;
  for (const Delta& d : deltas) {
    if (Entry* entry = locate(data, index, d.name)) {
      entry->second += d.delta;
    } else {
      ++absent;
    }
  }
  if (absent == 0) {
    return;
  }
  // Every new node and the index room are allocated before anything is
  // linked in; the rest cannot fail.
  Counts fresh;
  try {
    for (const Delta& d : deltas) {
      if (locate(data, index, d.name) == nullptr) {
        fresh[std::string(d.name)] += d.delta;
      }
    }
    index.reserve(data.size() + fresh.size());
  } catch (...) {
    for (const Delta& d : deltas) {
      if (Entry* entry = locate(data, index, d.name)) {
        entry->second -= d.delta;
      }
    }
    throw;
  }
  for (Entry& entry : fresh) {
    index.insert(&entry, internal::hash_name(entry.first));
  }
  // Moves the nodes themselves, so the pointers just indexed stay right.
  data.merge(fresh);
}

void Metrics::set(std::map<std::string, unsigned int> counters) {
  Index incoming = index_of(counters);
  {
    std::lock_guard<std::mutex> lock(mtx);
    data.swap(counters);
    index.swap(incoming);
    resets.fetch_add(1);
  }
  // `counters` and `incoming` now hold the old contents and are freed here,
  // after the lock has been released.
}

void Metrics::clear() {
  Counts old_data;
  Index old_index;
  {
    std::lock_guard<std::mutex> lock(mtx);
    data.swap(old_data);
    index.swap(old_index);
    resets.fetch_add(1);
  }
  // The old nodes and index are freed here, after the lock has been released.
}

std::vector<std::string> Metrics::keys() {
  std::lock_guard<std::mutex> lock(mtx);
  std::vector<std::string> names;
  names.reserve(data.size());
  for (const auto& entry : data) {
    names.push_back(entry.first);
  }
  return names;
}

std::map<std::string, unsigned int> Metrics::get_data() {
  std::lock_guard<std::mutex> lock(mtx);
  return data;
}

std::map<std::string, unsigned int> Metrics::get_data_and_clear() {
  std::map<std::string, unsigned int> drained;
  Index old_index;
  {
    std::lock_guard<std::mutex> lock(mtx);
    // Swapping under the one hold of the lock leaves no window in which a
    // concurrent add could land between the snapshot and the reset.
    drained.swap(data);
    old_index.swap(index);
    resets.fetch_add(1);
  }
  return drained;
}

std::uint64_t Metrics::generation() const noexcept { return resets.load(); }

}  // namespace velnora
