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

// Runs the calls that `bytes` encodes. Returns an empty string when the
// registry agreed with the model throughout, otherwise a description of the
// first divergence. Any input is valid: decoding never fails.
std::string run_model_sequence(const std::uint8_t* bytes, std::size_t size);

}  // namespace velnora_test

#endif  // VELNORA_TESTS_MODEL_H_
