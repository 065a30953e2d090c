#include "model.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "counts_check.h"
#include "job_thread.h"
#include "metrics.h"
#include "metrics_peer.h"

namespace velnora_test {
namespace {

using Counts = std::map<std::string, unsigned int>;

// Reads the input as a stream of bytes; past its end every read yields 0.
class Decoder {
 public:
  Decoder(const std::uint8_t* bytes, std::size_t size, std::size_t budget)
      : bytes_(bytes), size_(size), budget_(budget) {}

  [[nodiscard]] bool done() const { return pos_ >= size_ || budget_ == 0; }

  std::uint8_t byte() { return pos_ < size_ ? bytes_[pos_++] : 0; }

  unsigned int u32() {
    unsigned int value = 0;
    for (int i = 0; i < 4; ++i) {
      value = (value << 8U) | byte();
    }
    return value;
  }

  // Mostly names from a small pool, so that calls meet the same entries;
  // otherwise a fresh name of arbitrary bytes.
  std::string name() {
    static const std::vector<std::string> pool{"",
                                               "access",
                                               "error",
                                               "a",
                                               "A",
                                               "ab",
                                               "\x80",
                                               "\xff",
                                               std::string("a\0b", 3),
                                               std::string(1, '\0'),
                                               std::string(20, 'k'),
                                               std::string(33, 'k') + "z"};
    const std::uint8_t pick = byte();
    if (pick < 200) {
      return pool[pick % pool.size()];
    }
    std::string fresh(byte() % 40U, '\0');
    for (auto& c : fresh) {
      c = static_cast<char>(byte());
    }
    return fresh;
  }

  // Deltas that reach the top of 32 bits often enough to wrap.
  unsigned int delta() {
    switch (byte() % 6U) {
      case 0:
        return 1;
      case 1:
        return UINT_MAX;
      case 2:
        return UINT_MAX - byte();
      case 3:
        return u32();
      default:
        return byte();
    }
  }

  // How many entries one call generates: mostly 0, 1, 2 or a few, sometimes
  // hundreds or thousands, so that behaviour that depends on size is reached.
  // No more than the input's remaining budget (see spend).
  std::size_t size() {
    const std::uint8_t pick = byte();
    std::size_t wanted = 0;
    if (pick < 40) {
      wanted = 0;
    } else if (pick < 80) {
      wanted = 1;
    } else if (pick < 120) {
      wanted = 2;
    } else if (pick < 200) {
      wanted = 3 + pick % 4U;
    } else if (pick < 248) {
      wanted = 100 + std::size_t{byte()} * 2U;
    } else {
      wanted = 1000 + std::size_t{byte()} * 4U;
    }
    return std::min(wanted, budget_);
  }

  // A run of generated names, a stem followed by consecutive decimals. Runs
  // from different stems or starts overlap, and meet the pool names too.
  struct Range {
    std::string stem;
    std::size_t start = 0;
    std::size_t count = 0;
    unsigned int base = 0;  // the i-th name's delta is base + i * step
    unsigned int step = 0;

    [[nodiscard]] std::string name(std::size_t i) const { return stem + std::to_string(start + i); }
    [[nodiscard]] unsigned int delta(std::size_t i) const {
      return base + static_cast<unsigned int>(i) * step;
    }
  };

  Range range() {
    static const std::vector<std::string> stems{"", "access", "r-", std::string(16, 'k'), "\xff"};
    Range r;
    r.stem = stems[byte() % stems.size()];
    r.start = std::size_t{byte()} * 8U;
    r.count = size();
    r.base = delta();
    r.step = byte();
    return r;
  }

  // A counter map: a few names with their counts, sometimes a generated
  // range of hundreds or thousands besides.
  Counts counts() {
    Counts result;
    for (unsigned int n = byte() % 6U; n > 0; --n) {
      result[name()] = delta();
    }
    if (byte() % 4U == 0) {
      const Range r = range();
      for (std::size_t i = 0; i < r.count; ++i) {
        result[r.name(i)] = r.delta(i);
      }
    }
    return result;
  }

  // Deltas for add_many, names repeating as often as the pool makes them.
  std::vector<std::pair<std::string, unsigned int>> deltas() {
    std::vector<std::pair<std::string, unsigned int>> result;
    for (unsigned int n = byte() % 7U; n > 0; --n) {
      std::string picked = name();
      result.emplace_back(std::move(picked), delta());
    }
    return result;
  }

  // Charges `entries` visited entries to the input. Once its budget is
  // spent the input counts as done, so that no input, however it repeats
  // calls over thousands of entries, makes a slow run.
  void spend(std::size_t entries) { budget_ -= std::min(entries, budget_); }

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t budget_;
};

// The first entries of `counts`, enough to recognise it without flooding the
// report when it holds thousands.
std::string describe(const Counts& counts) {
  constexpr std::size_t kShown = 12;
  std::ostringstream out;
  out << counts.size() << " entries {";
  std::size_t shown = 0;
  for (const auto& entry : counts) {
    if (shown++ == kShown) {
      out << " ...";
      break;
    }
    out << ' ';
    describe_entry(out, entry);
  }
  out << " }";
  return out.str();
}

// Whether `call` throws std::length_error.
template <typename Call>
bool throws_length_error(Call&& call) {
  try {
    call();
  } catch (const std::length_error&) {
    return true;
  }
  return false;
}

enum Op : std::uint8_t {
  kRead,
  kIncrementThroughReference,
  kAdd,
  kKeys,
  kGetData,
  kGetDataAndClear,
  kClear,
  kSetCopy,
  kSetMove,
  kReload,
  kHoldReference,
  kWriteHeldReference,
  kAddRange,
  kReadRange,
  kFind,
  kAddMany,
  kEndThread,
  kCounter,
  kCountThroughHandle,
  kTotals,
  kKeepCumulative,
  kCumulative,
  kLimitNames,
  kForgetAfter,
  kAdvanceClock,
  kOpCount
};

// Calls run on the caller's thread or on one of these, each with lanes of
// its own; one call at a time, handed over and waited for, so that a run is
// as deterministic as on one thread.
constexpr std::size_t kThreads = 4;

using Worker = velnora_test::JobThread;

constexpr std::size_t kCompareEveryCallUpTo = 2;

bool touches_many(Op op) {
  switch (op) {
    case kRead:
    case kIncrementThroughReference:
    case kAdd:
    case kHoldReference:
    case kWriteHeldReference:
    case kFind:
    case kAddMany:
    case kEndThread:
    case kCounter:
    case kCountThroughHandle:
    case kKeepCumulative:
    case kForgetAfter:
    case kAdvanceClock:
      return false;
    default:
      return true;
  }
}

// Whether, after the call, no lane holds a count that the registry's map
// lacks.
bool folds_or_discards_everything(Op op) {
  switch (op) {
    case kKeys:
    case kGetData:
    case kGetDataAndClear:
    case kClear:
    case kSetCopy:
    case kSetMove:
    case kReload:
      return true;
    default:
      return false;
  }
}

using Totals = std::map<std::string, std::uint64_t>;

// `visit_cumulative_totals` of `m`, gathered into a map; a name given twice
// or out of order is kept under a key of its own, so that the comparison
// with the model shows it.
Totals visit_cumulative(velnora::Metrics& m) {
  struct Gather : velnora::Metrics::TotalsVisitor {
    Totals got;
    std::string last;
    bool first = true;
    void start(std::size_t /*names*/) override {}
    void visit(const velnora::Metrics::NameTotal* totals, std::size_t count) override {
      for (std::size_t i = 0; i < count; ++i) {
        std::string name(totals[i].name);
        if (!first && name <= last) {
          got["(out of order) " + name] = totals[i].total;
        } else {
          got[name] = totals[i].total;
        }
        first = false;
        last = std::move(name);
      }
    }
  } gather;
  m.visit_cumulative_totals(gather);
  return gather.got;
}

// What the registry's 64-bit totals should be: the counts, their wraps
// (carries past 32 bits of every tracked add), and, once cumulative totals
// are kept, what clears and drains took. A name written through a reference
// while lanes held unfolded counts of it has an order-dependent total (the
// write's carry is the caller's), so such names are left out of the
// comparisons until the next reset.
struct TotalsModel {
  std::map<std::string, std::uint32_t> wraps;
  Totals carried;
  std::set<std::string> inexact;
  bool keeping = false;
  // Forgetting: the age in the fake clock's milliseconds (none: never), and
  // when each carried name was last drained.
  std::optional<long> forget_after;
  std::map<std::string, long> drained_at;

  void add(Counts& model, const std::string& name, unsigned int delta) {
    const std::uint64_t sum = std::uint64_t{model[name]} + delta;
    model[name] = static_cast<unsigned int>(sum);
    wraps[name] += static_cast<std::uint32_t>(sum >> 32U);
  }
  [[nodiscard]] Totals totals(const Counts& model) const {
    Totals result;
    for (const auto& [name, count] : model) {
      const auto w = wraps.find(name);
      result[name] = (std::uint64_t{w == wraps.end() ? 0 : w->second} << 32U) | count;
    }
    return result;
  }
  [[nodiscard]] Totals cumulative(const Counts& model) const {
    Totals result = totals(model);
    for (const auto& [name, base] : carried) {
      result[name] += base;
    }
    return result;
  }
  // A clear or a drain, at time `now`.
  void remove(const Counts& model, long now) {
    if (keeping) {
      for (const auto& [name, total] : totals(model)) {
        carried[name] += total;
        drained_at[name] = now;
      }
    }
    wraps.clear();
  }
  // A set, or a new registry.
  void replace() {
    wraps.clear();
    carried.clear();
    drained_at.clear();
    inexact.clear();
  }
  // A read of the cumulative totals at time `now`: the carried names due,
  // and not counted back into the map, are forgotten.
  void forget(const Counts& model, long now) {
    if (!forget_after) {
      return;
    }
    for (auto it = carried.begin(); it != carried.end();) {
      if (now - drained_at[it->first] >= *forget_after && model.count(it->first) == 0) {
        drained_at.erase(it->first);
        inexact.erase(it->first);
        it = carried.erase(it);
      } else {
        ++it;
      }
    }
  }
  [[nodiscard]] Totals exact(Totals totals) const {
    for (const std::string& name : inexact) {
      totals.erase(name);
    }
    return totals;
  }
};

}  // namespace

std::string run_model_sequence(const std::uint8_t* bytes, std::size_t size, std::size_t budget) {
  Decoder in(bytes, size, budget);
  // The clock that forgetting reads, moved by kAdvanceClock; declared before
  // the registry, which may read it until it is destroyed.
  long now_ms = 0;
  const velnora::Metrics::ForgetClock clock = [&now_ms] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms));
  };
  // Reloading destroys the registry and builds a new one in its place.
  auto registry = std::make_unique<velnora::Metrics>();
  Counts model;
  // A reference from operator[], kept across calls while its entry lives.
  unsigned int* held = nullptr;
  std::string held_name;
  // Thread 0 is the caller's; the others start at their first call and end
  // (handing their lanes over) at kEndThread.
  std::vector<std::unique_ptr<Worker>> workers(kThreads);
  // Whether the registry may hold counts in lanes not yet folded: the
  // reference held from operator[] then lags the model.
  bool unfolded = false;
  TotalsModel totals;
  // Handles, by the name they count into, for the current registry; and the
  // names the registry keeps a handle's slot for.
  std::map<std::string, velnora::Counter> handles;
  std::set<std::string> handle_names;
  // The name limit. Under it, a name that the registry may not have room for
  // is decided by the registry when it first learns of the name, which for a
  // count waiting in a lane is at the next fold: such counts are kept
  // aside (`pending`) and settled after the call against what a read then
  // shows, which must admit as many of them as there was room for, each
  // with exactly its own counts, and give the rest to the overflow name.
  struct Limit {
    std::size_t max = 0;
    std::string overflow;
  };
  std::optional<Limit> limit;
  struct Pending {
    std::string name;
    unsigned int delta;
    bool tracked;  // counted (the totals see it), or written through a reference
  };
  std::vector<Pending> pending;
  // Whether the limit needs no room for `name`: the overflow name, a name
  // the registry holds, or one kept for its cumulative totals.
  const auto known = [&](const std::string& name) {
    return !limit || name == limit->overflow || model.count(name) != 0 ||
           (totals.keeping && totals.carried.count(name) != 0);
  };
  // The places the names held take, the overflow name's included.
  const auto places_taken = [&](const std::string& overflow) {
    std::size_t names = model.size();
    if (totals.keeping) {
      for (const auto& entry : totals.carried) {
        names += model.count(entry.first) == 0 ? 1 : 0;
      }
    }
    const bool overflow_held =
        model.count(overflow) != 0 || (totals.keeping && totals.carried.count(overflow) != 0);
    return names + (overflow_held ? 0 : 1);
  };
  const auto room = [&] { return limit->max - places_taken(limit->overflow); };
  // Where a name the registry learns of now goes: itself, taking a place if
  // it needs one, or the overflow name.
  const auto admit_now = [&](const std::string& name) -> std::string {
    if (known(name)) {
      return name;
    }
    if (room() > 0) {
      model[name];
      return name;
    }
    model[limit->overflow];
    return limit->overflow;
  };
  // A tracked count of `name` that the registry may take in later.
  const auto count_into = [&](const std::string& name, unsigned int delta) {
    if (known(name)) {
      totals.add(model, name, delta);
    } else {
      pending.push_back(Pending{name, delta, true});
    }
  };
  // Whether `given` fits under the limit, as set and loading ask.
  const auto fits = [&](const Counts& given) {
    return !limit || given.size() + (given.count(limit->overflow) != 0 ? 0 : 1) <= limit->max;
  };

  // Reused across steps: building a stream per call costs more than most calls.
  std::ostringstream error;
  for (int step = 0; !in.done(); ++step) {
    const std::uint8_t first = in.byte();
    const auto op = static_cast<Op>(first % kOpCount);
    const std::size_t thread = (first / kOpCount) % kThreads;
    const std::size_t size_before = model.size();
    error.str({});
    velnora::Metrics& m = *registry;
    const std::function<void()> call = [&] {
      switch (op) {
        case kRead: {
          const std::string name = limit ? admit_now(in.name()) : in.name();
          const unsigned int got = m[name];
          if (got != model[name]) {
            error << "operator[] read " << got << ", model " << model[name];
          }
          break;
        }
        case kIncrementThroughReference: {
          const std::string given = in.name();
          const std::string name = limit ? admit_now(given) : given;
          const unsigned int delta = in.delta();
          m[given] += delta;
          model[name] += delta;
          break;
        }
        case kAdd: {
          const std::string name = in.name();
          const unsigned int delta = in.delta();
          m.add(name, delta);
          unfolded = true;
          if (!known(name)) {
            pending.push_back(Pending{name, delta, true});
            break;
          }
          totals.add(model, name, delta);
          const unsigned int want = model[name];
          const std::optional<unsigned int> got = m.find(name);
          if (got != want) {
            error << "find after add read " << (got ? std::to_string(*got) : "nothing")
                  << ", model " << want;
          }
          break;
        }
        case kKeys:
          if (m.keys() != keys_of(model)) {
            error << "keys differ from the model's order";
          }
          break;
        case kGetData: {
          const Counts got = m.get_data();
          if (got != model) {
            error << "get_data " << difference(got, model);
          }
          break;
        }
        case kGetDataAndClear: {
          const Counts got = m.get_data_and_clear();
          if (got != model) {
            error << "get_data_and_clear returned " << describe(got) << ", "
                  << difference(got, model);
          }
          totals.remove(model, now_ms);
          model.clear();
          held = nullptr;
          break;
        }
        case kClear:
          m.clear();
          totals.remove(model, now_ms);
          model.clear();
          held = nullptr;
          break;
        case kSetCopy: {
          const Counts given = in.counts();
          if (!fits(given)) {
            if (!throws_length_error([&] { m.set(given); })) {
              error << "set of " << given.size() << " names past the limit took them";
            }
            break;
          }
          m.set(given);
          model = given;
          totals.replace();
          held = nullptr;
          break;
        }
        case kSetMove: {
          Counts given = in.counts();
          if (!fits(given)) {
            if (!throws_length_error([&] { m.set(std::move(given)); })) {
              error << "set of names past the limit took them";
            }
            break;
          }
          model = given;
          m.set(std::move(given));
          totals.replace();
          held = nullptr;
          break;
        }
        case kReload: {
          const Counts given = in.counts();
          std::optional<Limit> loaded_limit;
          if (in.byte() % 4 == 0) {
            loaded_limit = Limit{given.size() + in.byte() % 4, in.name()};
          }
          std::unique_ptr<velnora::Metrics> loaded;
          try {
            loaded = loaded_limit ? std::make_unique<velnora::Metrics>(given, loaded_limit->max,
                                                                       loaded_limit->overflow)
                                  : std::make_unique<velnora::Metrics>(given);
          } catch (const std::invalid_argument&) {
            if (!loaded_limit || loaded_limit->max != 0) {
              error << "the loading constructor threw invalid_argument";
            }
            break;
          } catch (const std::length_error&) {
            if (!loaded_limit ||
                given.size() + (given.count(loaded_limit->overflow) != 0 ? 0 : 1) <=
                    loaded_limit->max) {
              error << "the loading constructor threw length_error for names that fit";
            }
            break;
          }
          // The threads' lanes for the old registry outlive it; the new one,
          // perhaps at the same address, must not take them for its own.
          handles.clear();
          handle_names.clear();
          registry = std::move(loaded);
          model = given;
          limit = loaded_limit;
          totals.replace();
          totals.keeping = false;
          totals.forget_after.reset();
          held = nullptr;
          break;
        }
        case kHoldReference: {
          const std::string given = in.name();
          held_name = limit ? admit_now(given) : given;
          held = &m[given];
          model[held_name];
          break;
        }
        case kWriteHeldReference: {
          const unsigned int delta = in.delta();
          if (held != nullptr) {
            *held += delta;
            model[held_name] += delta;
            if (unfolded) {
              totals.inexact.insert(held_name);
            }
          }
          break;
        }
        case kAddRange: {
          const Decoder::Range r = in.range();
          for (std::size_t i = 0; i < r.count && error.tellp() == 0; ++i) {
            const std::string name = r.name(i);
            m.add(name, r.delta(i));
            unfolded = true;
            count_into(name, r.delta(i));
          }
          break;
        }
        case kReadRange: {
          const Decoder::Range r = in.range();
          for (std::size_t i = 0; i < r.count && error.tellp() == 0; ++i) {
            const std::string given = r.name(i);
            const std::string name = limit ? admit_now(given) : given;
            const unsigned int got = m[given];
            if (got != model[name]) {
              error << "operator[] of ranged name " << i << " read " << got << ", model "
                    << model[name];
            }
          }
          break;
        }
        case kFind: {
          const std::string name = in.name();
          const std::optional<unsigned int> got = m.find(name);
          const auto want = model.find(name);
          if (got != (want == model.end() ? std::nullopt : std::optional(want->second))) {
            error << "find returned " << (got ? std::to_string(*got) : "nothing");
          }
          break;
        }
        case kAddMany: {
          const auto given = in.deltas();
          std::vector<velnora::Metrics::Delta> deltas;
          // New names take the places left in the order given.
          for (const auto& [name, delta] : given) {
            deltas.push_back({name, delta});
            totals.add(model, limit ? admit_now(name) : name, delta);
          }
          m.add_many(deltas);
          break;
        }
        case kCounter: {
          const std::string name = in.name();
          // A name with no room and no slot gets the overflow name's handle.
          const bool own = !limit || known(name) || handle_names.count(name) != 0 || room() > 0;
          const std::string counts_into = own ? name : limit->overflow;
          const std::string exists = limit ? admit_now(name) : name;
          handles.insert_or_assign(counts_into, m.counter(name));
          handle_names.insert(counts_into);
          model[exists];
          break;
        }
        case kCountThroughHandle: {
          if (handles.empty()) {
            break;
          }
          auto handle = handles.begin();
          std::advance(handle, in.byte() % handles.size());
          const unsigned int delta = in.delta();
          velnora::Counter copy = handle->second;  // copies count the same name
          copy.add(delta);
          unfolded = true;
          if (delta == 0 && limit) {
            // Through the lock at once: the name exists now, or the overflow name.
            totals.add(model, admit_now(handle->first), 0);
            break;
          }
          count_into(handle->first, delta);
          break;
        }
        case kTotals: {
          const Totals want = totals.exact(totals.totals(model));
          const Totals got = totals.exact(m.totals());
          if (got != want) {
            error << "totals " << difference(got, want);
          }
          break;
        }
        case kKeepCumulative:
          m.keep_cumulative_totals();
          totals.keeping = true;
          break;
        case kCumulative: {
          totals.forget(model, now_ms);
          const Totals want = totals.exact(totals.cumulative(model));
          const Totals got = totals.exact(m.cumulative_totals());
          if (got != want) {
            error << "cumulative totals " << difference(got, want);
          }
          const Totals visited = totals.exact(visit_cumulative(m));
          if (visited != want) {
            error << "visited cumulative totals " << difference(visited, want);
          }
          break;
        }
        case kLimitNames: {
          const std::string overflow = in.name();
          const std::uint8_t pick = in.byte();
          // Mostly a limit the registry fits, with a little room or none;
          // sometimes one it does not fit, or 0.
          const std::size_t max =
              pick % 4 == 0 ? pick / 4U % 6U : places_taken(overflow) + pick / 4U % 4U;
          if (max == 0) {
            try {
              m.limit_names(max, overflow);
              error << "a limit of 0 was taken";
            } catch (const std::invalid_argument&) {
            }
            break;
          }
          if (places_taken(overflow) > max) {
            if (!throws_length_error([&] { m.limit_names(max, overflow); })) {
              error << "a limit of " << max << " taken by a registry past it";
            }
            break;
          }
          m.limit_names(max, overflow);
          limit = Limit{max, overflow};
          break;
        }
        case kForgetAfter: {
          const long age = in.byte() % 4;
          m.forget_drained_after(std::chrono::milliseconds(age), clock);
          totals.forget_after = age;
          for (const auto& entry : totals.carried) {
            totals.drained_at[entry.first] = now_ms;
          }
          break;
        }
        case kAdvanceClock:
          now_ms += in.byte() % 5;
          break;
        case kEndThread:  // handled below, outside any thread's call
        case kOpCount:
          break;
      }
    };
    if (op == kEndThread) {
      workers[thread].reset();  // the thread exits; its lanes are handed over
    } else if (thread == 0) {
      call();
    } else {
      if (!workers[thread]) {
        workers[thread] = std::make_unique<Worker>();
      }
      workers[thread]->run(call);
    }
    // Every call is charged the entries it walked, and the index check below
    // walks them all.
    in.spend(1 + model.size() + (touches_many(op) ? size_before + model.size() : 0));
    if (folds_or_discards_everything(op)) {
      unfolded = false;
    }
    if (limit && error.tellp() == 0) {
      // Settles the counts kept aside: a read takes every lane in, and shows
      // which of the new names found room.
      const Counts contents = registry->get_data();
      unfolded = false;
      in.spend(model.size());
      std::set<std::string> asked;
      for (const Pending& p : pending) {
        asked.insert(p.name);
      }
      const std::size_t free_places = asked.empty() ? 0 : room();
      std::set<std::string> admitted;
      for (const std::string& name : asked) {
        if (contents.count(name) != 0) {
          admitted.insert(name);
        }
      }
      if (admitted.size() != std::min(free_places, asked.size())) {
        error << admitted.size() << " of " << asked.size() << " new names admitted with "
              << free_places << " places free";
      }
      for (const Pending& p : pending) {
        const std::string& target = admitted.count(p.name) != 0 ? p.name : limit->overflow;
        if (p.tracked) {
          totals.add(model, target, p.delta);
        } else {
          model[target] += p.delta;
        }
      }
      if (error.tellp() == 0 && contents != model) {
        error << "contents under the limit " << describe(contents) << ", "
              << difference(contents, model);
      }
    }
    pending.clear();
    // The whole contents are compared (which folds every lane) after every
    // other call while the registry is small, so that counts also stay
    // unfolded across calls. A large one is compared after each call that
    // touches many entries, and at the end, which keeps long runs over
    // thousands of entries cheap enough to fuzz.
    if (error.tellp() == 0 && ((model.size() <= kCompareEveryCallUpTo && step % 2 == 0) ||
                               touches_many(op) || in.done())) {
      const Counts contents = registry->get_data();
      unfolded = false;
      if (contents != model) {
        error << "contents " << describe(contents) << ", " << difference(contents, model);
      }
    }
    if (error.tellp() == 0 && held != nullptr && !unfolded && *held != model[held_name]) {
      error << "held reference reads " << *held << ", model " << model[held_name];
    }
    if (error.tellp() == 0) {
      error << velnora::MetricsPeer::check_index(*registry);
    }
    if (error.tellp() != 0) {
      return "step " + std::to_string(step) + " (op " + std::to_string(static_cast<int>(op)) +
             "): " + error.str() + "; model " + describe(model);
    }
  }
  return {};
}

}  // namespace velnora_test
