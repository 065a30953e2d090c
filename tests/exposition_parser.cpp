#include "exposition_parser.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstddef>
#include <string_view>
#include <system_error>

#include "prometheus.h"

namespace velnora_test {
namespace {

bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// Reads a name at `pos`; empty when there is none.
std::string read_name(std::string_view line, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < line.size() && name_char(line[pos], pos == start)) {
    ++pos;
  }
  return std::string(line.substr(start, pos - start));
}

bool unescape(std::string_view text, std::string& out, bool quotes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) {
      return false;
    }
    if (text[i] == 'n') {
      out += '\n';
    } else if (text[i] == '\\' || (quotes && text[i] == '"')) {
      out += text[i];
    } else {
      return false;
    }
  }
  return true;
}

// Reads `{label="value",...} ` from `pos`, up to the count.
std::string parse_labels(std::string_view line, std::size_t& pos, Sample& sample) {
  ++pos;
  while (pos < line.size() && line[pos] != '}') {
    const std::string label = read_name(line, pos);
    if (label.empty() || line.substr(pos, 2) != "=\"") {
      return "a label without name=\"";
    }
    pos += 2;
    std::string value;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != '"') {
      pos += line[pos] == '\\' ? 2 : 1;
    }
    if (pos >= line.size() || !unescape(line.substr(start, pos - start), value, true)) {
      return "an unterminated or badly escaped label value";
    }
    if (!sample.labels.emplace(label, std::move(value)).second) {
      return "label " + label + " twice";
    }
    ++pos;
    if (pos < line.size() && line[pos] == ',') {
      ++pos;
    }
  }
  if (line.substr(pos, 2) != "} ") {
    return "no '} ' after the labels";
  }
  pos += 2;
  return "";
}

std::string parse_sample(std::string_view line, const Family& family, Sample& sample) {
  std::size_t pos = 0;
  if (read_name(line, pos) != family.name || pos == line.size() ||
      (line[pos] != '{' && line[pos] != ' ')) {
    return "a sample that does not begin with '" + family.name + "{' or '" + family.name + " '";
  }
  if (line[pos] == ' ') {
    ++pos;  // no labels
  } else if (std::string error = parse_labels(line, pos, sample); !error.empty()) {
    return error;
  }
  const char* end = line.data() + line.size();
  const auto result = std::from_chars(line.data() + pos, end, sample.value);
  if (result.ec != std::errc() || result.ptr != end || pos == line.size()) {
    return "a count that is not an unsigned decimal alone";
  }
  return "";
}

}  // namespace

std::string parse_exposition(const std::string& text, std::vector<Family>& families) {
  families.clear();
  if (!text.empty() && text.back() != '\n') {
    return "no newline at the end";
  }
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size(); ++number) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const auto fail = [&](const std::string& what) {
      return "line " + std::to_string(number + 1) + ": " + what;
    };
    if (line.substr(0, 7) == "# HELP ") {
      Family family;
      std::size_t pos = 7;
      family.name = read_name(line, pos);
      if (family.name.empty() || (pos < line.size() && line[pos] != ' ') ||
          !unescape(line.substr(pos < line.size() ? pos + 1 : pos), family.help, false)) {
        return fail("a bad HELP line");
      }
      for (const auto& before : families) {
        if (before.name == family.name) {
          return fail("a second group of family " + family.name);
        }
      }
      families.push_back(std::move(family));
      continue;
    }
    if (families.empty()) {
      return fail("a line before the first HELP");
    }
    Family& family = families.back();
    if (line.substr(0, 7) == "# TYPE ") {
      const std::string prefix = "# TYPE " + family.name + " ";
      const std::string_view type =
          line.substr(0, prefix.size()) == prefix ? line.substr(prefix.size()) : "";
      if ((type != "counter" && type != "gauge") || !family.samples.empty() ||
          !family.type.empty()) {
        return fail("a TYPE line that does not follow its family's HELP");
      }
      family.type = std::string(type);
      continue;
    }
    Sample sample;
    const std::string error = parse_sample(line, family, sample);
    if (!error.empty()) {
      return fail(error);
    }
    family.samples.push_back(std::move(sample));
  }
  return "";
}

std::string counter_name(const Sample& sample, const std::string& label) {
  const std::string marker(velnora::kPrometheusEncodingLabel);
  const auto value = sample.labels.find(label);
  const auto encoding = sample.labels.find(marker);
  const std::size_t expected =
      (value != sample.labels.end() ? 1U : 0U) + (encoding != sample.labels.end() ? 1U : 0U);
  EXPECT_EQ(sample.labels.size(), expected) << "labels besides " << label << " and " << marker;
  if (encoding != sample.labels.end()) {
    EXPECT_EQ(encoding->second, velnora::kPrometheusEncodingValue);
  }
  return velnora::decode_prometheus_name(value == sample.labels.end() ? "" : value->second,
                                         encoding != sample.labels.end());
}

}  // namespace velnora_test
