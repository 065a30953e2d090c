// libFuzzer target: every input is a call sequence checked against the model;
// a divergence aborts so that the fuzzer keeps the input that shows it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string divergence = velnora_test::run_model_sequence(data, size);
  if (!divergence.empty()) {
    static_cast<void>(
        std::fprintf(stderr, "registry diverged from the model: %s\n", divergence.c_str()));
    std::abort();
  }
  return 0;
}
