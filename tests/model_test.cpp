#include "model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

TEST(ModelTest, SeededSequencesAgreeWithTheModel) {
  constexpr int kSequences = 400;
  constexpr std::size_t kBytes = 600;
  // Far more than the fuzzer's budget: sequences that go on working on
  // registries of thousands of entries.
  constexpr std::size_t kBudget = 20000;
  for (int seed = 1; seed <= kSequences; ++seed) {
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> input(kBytes);
    for (auto& b : input) {
      b = static_cast<std::uint8_t>(byte(random));
    }
    const std::string divergence =
        velnora_test::run_model_sequence(input.data(), input.size(), kBudget);
    ASSERT_EQ(divergence, "") << "seed " << seed;
  }
}

TEST(ModelTest, FuzzSeedCorpusAgreesWithTheModel) {
  const std::filesystem::path corpus(VELNORA_CORPUS_DIR);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    EXPECT_EQ(velnora_test::run_model_sequence(input.data(), input.size()), "") << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0) << "no seed files in " << corpus;
}

}  // namespace
