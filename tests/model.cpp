#include "model.h"

#include <climits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "batch/batch.h"
#include "metrics.h"
#include "metrics_peer.h"

namespace velnora_test {
namespace {

using Counts = std::map<std::string, unsigned int>;

// Reads the input as a stream of bytes; past its end every read yields 0.
class Decoder {
 public:
  Decoder(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  [[nodiscard]] bool done() const { return pos_ >= size_; }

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

  Counts counts() {
    Counts result;
    for (unsigned int n = byte() % 6U; n > 0; --n) {
      result[name()] = delta();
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

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::string describe(const Counts& counts) {
  std::ostringstream out;
  out << "{";
  for (const auto& entry : counts) {
    out << " \"";
    for (const char c : entry.first) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
        out << "\\x" << std::hex << static_cast<unsigned int>(u) << std::dec;
      } else {
        out << c;
      }
    }
    out << "\":" << entry.second;
  }
  out << " }";
  return out.str();
}

std::vector<std::string> keys_of(const Counts& counts) {
  std::vector<std::string> names;
  for (const auto& entry : counts) {
    names.push_back(entry.first);
  }
  return names;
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
  kFind,
  kAddMany,
  kBatchAdd,
  kBatchFlush,
  kOpCount
};

}  // namespace

std::string run_model_sequence(const std::uint8_t* bytes, std::size_t size) {
  Decoder in(bytes, size);
  std::optional<velnora::Metrics> registry;
  registry.emplace();
  Counts model;
  // A reference from operator[], kept across calls while its entry lives.
  unsigned int* held = nullptr;
  std::string held_name;
  // A batch on the registry, made at its first use with a flush count from
  // the input (0: only explicit flushes), and what it holds back.
  std::optional<velnora::Batch> batch;
  std::size_t flush_every = 0;
  std::size_t adds_since_flush = 0;
  Counts pending;
  const auto flush_model = [&] {
    for (const auto& entry : pending) {
      model[entry.first] += entry.second;
    }
    pending.clear();
    adds_since_flush = 0;
  };

  for (int step = 0; !in.done(); ++step) {
    const auto op = static_cast<Op>(in.byte() % kOpCount);
    std::ostringstream error;
    velnora::Metrics& m = *registry;
    switch (op) {
      case kRead: {
        const std::string name = in.name();
        const unsigned int got = m[name];
        if (got != model[name]) {
          error << "operator[] read " << got << ", model " << model[name];
        }
        break;
      }
      case kIncrementThroughReference: {
        const std::string name = in.name();
        const unsigned int delta = in.delta();
        m[name] += delta;
        model[name] += delta;
        break;
      }
      case kAdd: {
        const std::string name = in.name();
        const unsigned int delta = in.delta();
        const unsigned int got = m.add(name, delta);
        const unsigned int want = model[name] += delta;
        if (got != want) {
          error << "add returned " << got << ", model " << want;
        }
        break;
      }
      case kKeys:
        if (m.keys() != keys_of(model)) {
          error << "keys differ from the model's order";
        }
        break;
      case kGetData:
        if (m.get_data() != model) {
          error << "get_data differs";
        }
        break;
      case kGetDataAndClear: {
        const Counts got = m.get_data_and_clear();
        if (got != model) {
          error << "get_data_and_clear returned " << describe(got);
        }
        model.clear();
        held = nullptr;
        break;
      }
      case kClear:
        m.clear();
        model.clear();
        held = nullptr;
        break;
      case kSetCopy: {
        const Counts given = in.counts();
        m.set(given);
        model = given;
        held = nullptr;
        break;
      }
      case kSetMove: {
        Counts given = in.counts();
        model = given;
        m.set(std::move(given));
        held = nullptr;
        break;
      }
      case kReload: {
        const Counts given = in.counts();
        batch.reset();  // flushes into the registry that is about to go
        pending.clear();
        adds_since_flush = 0;
        registry.reset();
        registry.emplace(given);
        model = given;
        held = nullptr;
        break;
      }
      case kHoldReference:
        held_name = in.name();
        held = &m[held_name];
        model[held_name];
        break;
      case kWriteHeldReference: {
        const unsigned int delta = in.delta();
        if (held != nullptr) {
          *held += delta;
          model[held_name] += delta;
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
        for (const auto& [name, delta] : given) {
          deltas.push_back({name, delta});
          model[name] += delta;
        }
        m.add_many(deltas);
        break;
      }
      case kBatchAdd: {
        if (!batch) {
          flush_every = in.byte() % 8U;
          batch.emplace(m, flush_every);
        }
        const std::string name = in.name();
        const unsigned int delta = in.delta();
        batch->add(name, delta);
        pending[name] += delta;
        if (flush_every != 0 && ++adds_since_flush >= flush_every) {
          flush_model();
        }
        break;
      }
      case kBatchFlush:
        if (batch) {
          batch->flush();
          flush_model();
        }
        break;
      case kOpCount:
        break;
    }
    if (error.tellp() == 0 && batch && batch->pending_names() != pending.size()) {
      error << "batch holds " << batch->pending_names() << " names, model " << pending.size();
    }
    if (error.tellp() == 0 && held != nullptr && *held != model[held_name]) {
      error << "held reference reads " << *held << ", model " << model[held_name];
    }
    if (error.tellp() == 0) {
      const Counts contents = registry->get_data();
      if (contents != model) {
        error << "contents " << describe(contents);
      }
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
