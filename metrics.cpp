#include "metrics.h"

#include <utility>

namespace velnora {

Metrics::Metrics() = default;

Metrics::Metrics(std::map<std::string, unsigned int> initial) { set(std::move(initial)); }

void Metrics::clear() {
  std::lock_guard<std::mutex> lock(mtx);
  data.clear();
}

std::vector<std::string> Metrics::keys() {
  std::lock_guard<std::mutex> lock(mtx);
  std::vector<std::string> names;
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
  std::lock_guard<std::mutex> lock(mtx);
  // Swapping under the one hold of the lock leaves no window in which a
  // concurrent add could land between the snapshot and the reset.
  drained.swap(data);
  return drained;
}

}  // namespace velnora
