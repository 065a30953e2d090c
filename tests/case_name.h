// Names parameterised test cases after their `what` field, with every
// character that a test name cannot hold turned into '_'.

#ifndef VELNORA_TESTS_CASE_NAME_H_
#define VELNORA_TESTS_CASE_NAME_H_

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace velnora_test {

struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& param_info) const {
    std::string name = param_info.param.what;
    for (auto& ch : name) {
      if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
        ch = '_';
      }
    }
    return name;
  }
};

}  // namespace velnora_test

#endif  // VELNORA_TESTS_CASE_NAME_H_
