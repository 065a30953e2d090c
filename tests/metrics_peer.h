// velnora::MetricsPeer: the tests' view of a registry's hash index, to check
// it against the map after every call and to measure how far its entries
// sit from their home slots, and of its lanes. Reads under the registry's
// lock.

#ifndef VELNORA_TESTS_METRICS_PEER_H_
#define VELNORA_TESTS_METRICS_PEER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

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
    const std::lock_guard<std::mutex> carry_lock(m.carry_mtx_);
    const std::lock_guard<std::mutex> lock(m.mtx);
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
    fault << check_limit(m);
    return fault.str();
  }

  // The name limit's invariants: no more places taken than the limit, and,
  // while cumulative totals are kept, a roster of exactly the names of the
  // map and the kept ones, each at a node of `carried_` when carried and of
  // `pending_` otherwise. The caller holds both locks.
  static std::string check_limit(const Metrics& m) {
    std::ostringstream fault;
    if (m.limit_max_ == 0) {
      if (m.roster_.size() != 0) {
        fault << "a roster of " << m.roster_.size() << " names without a limit; ";
      }
      return fault.str();
    }
    if (m.places_taken() > m.limit_max_) {
      fault << m.places_taken() << " places taken past the limit of " << m.limit_max_ << "; ";
    }
    if (!m.keep_cumulative_) {
      if (m.roster_.size() != 0) {
        fault << "a roster without cumulative totals; ";
      }
      return fault.str();
    }
    std::set<std::string> names;
    for (const auto& entry : m.data) {
      names.insert(entry.first);
    }
    for (const auto& entry : m.carried_) {
      names.insert(entry.first);
    }
    if (m.roster_.size() != names.size()) {
      fault << "a roster of " << m.roster_.size() << " names for " << names.size()
            << " names held; ";
    }
    for (const std::string& name : names) {
      const Metrics::KeptEntry* node = m.roster_.find(name, internal::hash_name(name));
      const auto carried = m.carried_.find(name);
      const auto pending = m.pending_.find(name);
      const Metrics::KeptEntry* want = carried != m.carried_.end()
                                           ? &*carried
                                           : (pending != m.pending_.end() ? &*pending : nullptr);
      if (node == nullptr || node != want) {
        fault << "the roster's node of a name held is not its kept node; ";
        break;
      }
    }
    return fault.str();
  }

  // The line of threads waiting for the lock: tickets handed out, and those
  // served.
  static std::uint32_t tickets(const Metrics& m) {
    return m.tickets_.load(std::memory_order_relaxed);
  }
  static std::uint32_t served(const Metrics& m) {
    return m.served_.load(std::memory_order_relaxed);
  }
  // Takes a ticket that no thread holds, as a waiter that never comes; and
  // serves it, so that the line is at rest again.
  static void take_phantom_ticket(Metrics& m) {
    m.tickets_.fetch_add(1, std::memory_order_relaxed);
  }
  static void serve_phantom_ticket(Metrics& m) {
    m.served_.fetch_add(1, std::memory_order_relaxed);
  }
  // Holds the registry's lock as a locked call would, for a test that needs
  // a holder it controls.
  static std::mutex& mutex(Metrics& m) { return m.mtx; }

  // How many reads restart before one is taken under a single hold.
  static constexpr int restarts() { return Metrics::kRestarts; }

  // The names kept for cumulative totals only, by name, with their totals.
  static std::map<std::string, std::uint64_t> carried(const Metrics& m) {
    const std::lock_guard<std::mutex> carry_lock(m.carry_mtx_);
    std::map<std::string, std::uint64_t> kept;
    for (const auto& [name, part] : m.carried_) {
      kept.emplace(name, part.total);
    }
    return kept;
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

  // Whether any thread's lane for the registry holds `name`.
  static bool in_a_lane(const Metrics& m, std::string_view name) {
    std::lock_guard<std::mutex> lock(m.mtx);
    for (const internal::Lane* lane = m.lanes_; lane != nullptr; lane = lane->registry_next) {
      if (lane->find(name, internal::hash_name(name)) != nullptr) {
        return true;
      }
    }
    return false;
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
