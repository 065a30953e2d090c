// Names made of a stem and a number, for tests that need many: built by
// appending, since g++ 12 at C++20 and -O3 warns wrongly (-Wrestrict) of a
// literal added to a temporary string.

#ifndef VELNORA_TESTS_NUMBERED_H_
#define VELNORA_TESTS_NUMBERED_H_

#include <string>
#include <string_view>

namespace velnora_test {

// `stem` followed by the decimal digits of `number`.
template <typename Number>
std::string numbered(std::string_view stem, Number number) {
  std::string name(stem);
  name += std::to_string(number);
  return name;
}

}  // namespace velnora_test

#endif  // VELNORA_TESTS_NUMBERED_H_
