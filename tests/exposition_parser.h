// A strict reader of the text exposition that velnora writes, for checking
// it in tests: one family is `# HELP`, `# TYPE name counter` (or `gauge`,
// for the samples that describe the sources), then sample
// lines `name{label="value",...} count` or `name count`, and a family has
// one group only. Label values are unescaped as the Prometheus server does
// (`\\`, `\"`, `\n`); anything else out of place is an error.

#ifndef VELNORA_TESTS_EXPOSITION_PARSER_H_
#define VELNORA_TESTS_EXPOSITION_PARSER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velnora_test {

struct Sample {
  std::map<std::string, std::string> labels;  // each name once, or parsing fails; may be empty
  std::uint64_t value = 0;
};

struct Family {
  std::string name;
  std::string help;  // unescaped
  std::string type;  // "counter" or "gauge"
  std::vector<Sample> samples;
};

// Parses `text` into `families`. Returns an empty string on success,
// otherwise what is wrong and on which line.
std::string parse_exposition(const std::string& text, std::vector<Family>& families);

// The counter name that a sample stands for, read back the way the server
// stores it: the label's value, percent-decoded when the sample carries the
// encoding marker. Fails the calling test when the sample has any other
// label.
std::string counter_name(const Sample& sample, const std::string& label);

}  // namespace velnora_test

#endif  // VELNORA_TESTS_EXPOSITION_PARSER_H_
