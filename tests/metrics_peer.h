// velnora::MetricsPeer: the tests' view of a registry's hash index, to check
// it against the map after every call and to measure how far its entries
// sit from their home slots, and of its lanes. Reads under the registry's
// lock.

#ifndef VELNORA_TESTS_METRICS_PEER_H_
#define VELNORA_TESTS_METRICS_PEER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

#include "metrics.h"

namespace velnora {

// The lookup work a table's layout costs: a name found in its home slot
// takes one probe, one displaced by k slots takes k + 1.
struct ProbeWork {
  std::size_t total = 0;    // probes to find every entry once
  std::size_t longest = 0;  // probes to find the worst-placed entry
};

template <typename Table>
ProbeWork probe_work(const Table& table) {
  ProbeWork work;
  const std::size_t mask = table.capacity() - 1;
  table.for_each_slot([&](std::size_t slot, std::uint64_t hash, const auto*) {
    const std::size_t probes = ((slot - static_cast<std::size_t>(hash)) & mask) + 1;
    work.total += probes;
    work.longest = probes > work.longest ? probes : work.longest;
  });
  return work;
}

class MetricsPeer {
 public:
  // Returns "" when the index holds exactly one slot per node of the map,
  // each with the node's own address and the low half of its name's hash,
  // reachable by lookup, within the load limit, and counts its nonzero words
  // right, and when kept cumulative totals have a pending node for every
  // name; otherwise the first fault found.
  static std::string check_index(const Metrics& m) {
    std::lock_guard<std::mutex> lock(m.mtx);
    std::ostringstream fault;
    const std::size_t capacity = m.index.capacity();
    if ((capacity & (capacity - 1)) != 0) {
      fault << "capacity " << capacity << " is not a power of two; ";
    }
    if (m.index.size() > Metrics::Index::max_load(capacity)) {
      fault << m.index.size() << " entries overfill " << capacity << " slots; ";
    }
    std::size_t occupied = 0;
    m.index.for_each_slot([&](std::size_t, std::uint64_t hash, const Metrics::Entry* entry) {
      ++occupied;
      const auto node = m.data.find(entry->first);
      if (node == m.data.end() || &*node != entry) {
        fault << "a slot points at no node of the map; ";
      } else if (hash != (internal::hash_name(entry->first) & 0xFFFFFFFFU)) {
        fault << "a slot's stored hash is not its name's; ";
      }
    });
    if (occupied != m.data.size() || m.index.size() != m.data.size()) {
      fault << occupied << " slots and size " << m.index.size() << " for " << m.data.size()
            << " names; ";
    }
    std::size_t nonzero = 0;
    for (const auto& entry : m.data) {
      if (m.index.find(entry.first, internal::hash_name(entry.first)) != &entry) {
        fault << "a name of the map is not found through the index; ";
        break;
      }
      nonzero += m.index.word(entry.first, internal::hash_name(entry.first)) != 0 ? 1 : 0;
    }
    if (nonzero != m.index.nonzero_words()) {
      fault << nonzero << " nonzero words counted as " << m.index.nonzero_words() << "; ";
    }
    // Kept cumulative totals need a pending node for every name of the map,
    // so that a drain carries it without allocating.
    const bool pending_matches =
        m.keep_cumulative_
            ? std::equal(m.data.begin(), m.data.end(), m.pending_.begin(), m.pending_.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; })
            : m.pending_.empty();
    if (!pending_matches) {
      fault << m.pending_.size() << " pending names for " << m.data.size() << " names; ";
    }
    return fault.str();
  }

  // The number of slots of the index, to aim tests at its growth points.
  static std::size_t index_capacity(const Metrics& m) {
    std::lock_guard<std::mutex> lock(m.mtx);
    return m.index.capacity();
  }

  // The probes that finding each name of the index once costs.
  static ProbeWork index_probe_work(const Metrics& m) {
    std::lock_guard<std::mutex> lock(m.mtx);
    return probe_work(m.index);
  }

  // How many threads' lanes the registry holds, those of exited threads not
  // yet folded included.
  static std::size_t lane_count(const Metrics& m) {
    std::lock_guard<std::mutex> lock(m.mtx);
    std::size_t count = 0;
    for (const internal::Lane* lane = m.lanes_; lane != nullptr; lane = lane->registry_next) {
      ++count;
    }
    return count;
  }

  // How many names have handles, and so slots.
  static std::size_t handle_count(const Metrics& m) {
    std::lock_guard<std::mutex> lock(m.mtx);
    return m.handles_.size();
  }

  // The most names a reader folds or copies under one hold of the lock.
  static constexpr std::size_t slice() { return Metrics::kSlice; }

  // The most names the index holds before it next grows.
  static std::size_t index_room(const Metrics& m) {
    return Metrics::Index::max_load(index_capacity(m));
  }
};

}  // namespace velnora

#endif  // VELNORA_TESTS_METRICS_PEER_H_
