// Model-based checking of velnora::Metrics: decodes a byte string into a
// sequence of calls over the whole interface, runs them on a registry and on
// a plain std::map, and compares every result, the contents and the
// registry's index after each call. Shared by the seeded unit test and the
// fuzzer.

#ifndef VELNORA_TESTS_MODEL_H_
#define VELNORA_TESTS_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace velnora_test {

// How many entries one input may visit in all (generated names, whole
// registries walked by calls or by the index check after each) before it
// counts as done. The fuzzer keeps to
// the default, which keeps every run short; the seeded test gives more, to
// run long sequences over registries of thousands of entries.
constexpr std::size_t kFuzzBudget = 1200;

// Runs the calls that `bytes` encodes, within `budget`. Returns an empty
// string when the registry agreed with the model throughout, otherwise a
// description of the first divergence. Any input is valid: decoding never
// fails.
std::string run_model_sequence(const std::uint8_t* bytes, std::size_t size,
                               std::size_t budget = kFuzzBudget);

}  // namespace velnora_test

#endif  // VELNORA_TESTS_MODEL_H_
