// velnora::series_name: the names it builds, the names and labels it
// refuses, and a table of awkward label values taken through the builder,
// a registry and a series view's exposition, and read back as the server
// stores them: each lands in its own family, never in the fallback, with
// exactly the value given.

#include "series_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "case_name.h"
#include "exposition_parser.h"
#include "metrics.h"
#include "prometheus.h"

namespace {

using testing::HasSubstr;
using velnora::Metrics;
using velnora::PrometheusFamily;
using velnora::PrometheusSeries;
using velnora::series_name;
using velnora::SeriesLabel;

// One row of the build table: `family` and `labels` go into the builder and `name` is the exact
// text that must come out. `what` labels the row in output and plays no part in the check.
struct BuildCase {
  const char* what;
  std::string family;
  std::vector<SeriesLabel> labels;
  std::string name;
};

// GoogleTest prints a parameter through this operator when it finds one; without it a failure
// would show the struct as raw bytes.
std::ostream& operator<<(std::ostream& os, const BuildCase& c) { return os << c.what; }

// Holds no state: the fixture exists so that each row of the table runs as a test of its own.
class SeriesNameBuildTest : public testing::TestWithParam<BuildCase> {};

// Each name is the series as a view writes it, so the view takes it as a
// series and writes it as it is.
TEST_P(SeriesNameBuildTest, GivesTheCanonicalName) {
  const BuildCase& c = GetParam();
  EXPECT_EQ(series_name(c.family, c.labels), c.name);
  // The view's own family, "other", is the fallback for names that are not series, so a name
  // refused by `is_series` would end up there.
  const PrometheusSeries view(PrometheusFamily("other", "name"));
  EXPECT_TRUE(view.is_series(c.name));
  // Starting from text that is not empty shows that `append_series_name` adds at the end and
  // leaves what was there alone. In the row with no labels it is given a count of 0.
  std::string appended = "kept:";
  velnora::append_series_name(appended, c.family, c.labels.data(), c.labels.size());
  EXPECT_EQ(appended, "kept:" + c.name);
}

// Bytes a raw string cannot hold.
std::string bytes(std::string_view text) { return std::string(text); }

// Labels sort by the bytes of their names: `B` (0x42), `_` (0x5F), `b` (0x62). A label with an
// empty value is dropped, and the braces go too when none is left. One value that is not UTF-8
// switches the whole name to percent encoding: beside `caf\xc3`, the valid "100%" becomes
// `100%25`, while "eu 1" keeps its space. The marker label takes its sorted place, after `path`
// and before `zone`. Values with a NUL need the explicit length, or the literal would end at that
// byte.
INSTANTIATE_TEST_SUITE_P(
    Names, SeriesNameBuildTest,
    testing::Values(
        BuildCase{"no_labels", "jobs_total", {}, "jobs_total"},
        BuildCase{"one_label", "r", {{"code", "200"}}, R"(r{code="200"})"},
        BuildCase{"sorted",
                  "r",
                  {{"path", "/x"}, {"method", "GET"}, {"code", "200"}},
                  R"(r{code="200",method="GET",path="/x"})"},
        BuildCase{"sorted_by_bytes",
                  "f",
                  {{"b", "1"}, {"B", "2"}, {"_", "3"}},
                  R"(f{B="2",_="3",b="1"})"},
        BuildCase{"prefix_first", "f", {{"ab", "1"}, {"a", "2"}}, R"(f{a="2",ab="1"})"},
        BuildCase{"empty_values_dropped", "f", {{"a", ""}, {"b", "2"}, {"c", ""}}, R"(f{b="2"})"},
        BuildCase{"only_empty_values", "f", {{"a", ""}}, "f"},
        BuildCase{"escapes",
                  "f",
                  {{"a", R"(C:\dir "x")"}, {"b", "two\nlines"}},
                  R"(f{a="C:\\dir \"x\"",b="two\nlines"})"},
        BuildCase{"control_bytes_raw",
                  "f",
                  {{"a", std::string_view("\0\t\r\x7f", 4)}},
                  bytes(std::string_view("f{a=\"\0\t\r\x7f\"}", 11))},
        BuildCase{"utf8_raw",
                  "f",
                  {{"a", "caf\xc3\xa9 \xf0\x9f\x98\x80"}},
                  "f{a=\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}"},
        BuildCase{"syntax_in_values", "f", {{"a", "}={,"}, {"b", " "}}, R"(f{a="}={,",b=" "})"},
        BuildCase{
            "colons_and_digits", "app:db_2:calls", {{"_a1", "x"}}, R"(app:db_2:calls{_a1="x"})"},
        BuildCase{"not_utf8_encodes_every_value_and_marks",
                  "f",
                  {{"zone", "eu 1"}, {"path", "caf\xc3"}, {"a", "100%"}},
                  R"(f{a="100%25",path="caf%C3",velnora_encoding="percent",zone="eu 1"})"},
        BuildCase{"not_utf8_marker_last",
                  "f",
                  {{"a", "\xff\""}},
                  R"(f{a="%FF%22",velnora_encoding="percent"})"},
        BuildCase{"not_utf8_empty_dropped",
                  "f",
                  {{"a", ""}, {"b", "\xc0\xaf"}},
                  R"(f{b="%C0%AF",velnora_encoding="percent"})"},
        BuildCase{"many_labels_sorted",
                  "f",
                  {{"q", "1"},
                   {"p", "1"},
                   {"o", "1"},
                   {"n", "1"},
                   {"m", "1"},
                   {"l", "1"},
                   {"k", "1"},
                   {"j", "1"},
                   {"i", "1"},
                   {"h", "1"},
                   {"g", "1"},
                   {"f", "1"},
                   {"e", "1"},
                   {"d", "1"},
                   {"c", "1"},
                   {"b", "1"},
                   {"a", "1"}},
                  R"(f{a="1",b="1",c="1",d="1",e="1",f="1",g="1",h="1",i="1",j="1",k="1",)"
                  R"(l="1",m="1",n="1",o="1",p="1",q="1"})"}),
    velnora_test::CaseName());

// One input that the builder must turn down, with the part of it that the error has to point at.
struct RefusedCase {
  const char* what;
  std::string family;
  std::vector<SeriesLabel> labels;
  // Given as the message shows it, with bytes past ASCII escaped: `caf\xc3\xa9` is looked for as
  // the characters `caf\xC3\xA9`.
  std::string named;  // what the message must name
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.what; }

class SeriesNameRefusedTest : public testing::TestWithParam<RefusedCase> {};

// An exception of another type is not caught here, so it leaves the body and GoogleTest reports it
// as a failure.
TEST_P(SeriesNameRefusedTest, ThrowsInvalidArgumentNamingIt) {
  const RefusedCase& c = GetParam();
  try {
    static_cast<void>(series_name(c.family, c.labels));
    ADD_FAILURE() << "built a name";
  } catch (const std::invalid_argument& e) {
    // The quotes are part of the match. A bare `a` would be found in almost any message, and an
    // empty name would be found in every one; with them the empty name is looked for as `""`.
    EXPECT_THAT(e.what(), HasSubstr("\"" + c.named + "\""));
  }
}

// A colon is accepted in a family (`app:db_2:calls` above) but not in a label. Labels are checked
// before empty ones are dropped: `__x` with no value is still refused, and `a` given twice is
// refused even when one of the two is empty.
INSTANTIATE_TEST_SUITE_P(
    Refused, SeriesNameRefusedTest,
    testing::Values(
        RefusedCase{"empty_family", "", {}, ""}, RefusedCase{"family_digit_first", "9f", {}, "9f"},
        RefusedCase{"family_dash", "http-requests", {}, "http-requests"},
        RefusedCase{"family_space", "a b", {{"x", "1"}}, "a b"},
        RefusedCase{"family_not_ascii", "caf\xc3\xa9", {}, "caf\\xC3\\xA9"},
        RefusedCase{"server_family", "up", {{"x", "1"}}, "up"},
        RefusedCase{"exposition_family", "velnora_names_held", {{"x", "1"}}, "velnora_names_held"},
        RefusedCase{"exposition_family_in_openmetrics",
                    "velnora_fallback_names_total",
                    {{"x", "1"}},
                    "velnora_fallback_names_total"},
        RefusedCase{"empty_label", "f", {{"", "1"}}, ""},
        RefusedCase{"label_digit_first", "f", {{"1a", "1"}}, "1a"},
        RefusedCase{"label_colon", "f", {{"a:b", "1"}}, "a:b"},
        RefusedCase{"label_dash", "f", {{"a-b", "1"}}, "a-b"},
        RefusedCase{"reserved_label", "f", {{"__name__", "x"}}, "__name__"},
        RefusedCase{"reserved_label_empty_value", "f", {{"__x", ""}}, "__x"},
        RefusedCase{"marker_label", "f", {{"velnora_encoding", "percent"}}, "velnora_encoding"},
        RefusedCase{"label_twice", "f", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "a"},
        RefusedCase{"label_twice_once_empty", "f", {{"a", ""}, {"a", "3"}}, "a"}),
    velnora_test::CaseName());

// The builder refuses the families that PrometheusFamily refuses as the
// server's.
TEST(SeriesNameBuilderTest, RefusesTheServersFamiliesAsPrometheusFamilyDoes) {
  for (const char* family : {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                             "scrape_samples_post_metric_relabeling", "scrape_series_added"}) {
    EXPECT_THROW(PrometheusFamily(family, "name"), std::invalid_argument) << family;
    EXPECT_THROW(static_cast<void>(series_name(family, {})), std::invalid_argument) << family;
  }
  // The match is on the whole name, so a family that merely begins with `up` is accepted.
  EXPECT_EQ(series_name("up_total", {}), "up_total");
}

// Awkward values, each built into `awkward_total{method="GET",path=...}`,
// counted, exported through a series view and read back from the text as
// the server reads it: every one is a series of its own family, with
// exactly its labels and values, none in the fallback.
const std::vector<std::string>& awkward_values() {
  // Several rows only look encoded: "%41" and "%C3%A9" are plain valid text and must come back
  // unchanged. The rows from `caf\xc3` on are not UTF-8: a cut sequence, a byte that never occurs,
  // an overlong form, a surrogate, a code point past U+10FFFF, another cut sequence, and a bad
  // byte after 300 good ones.
  static const std::vector<std::string> values{
      "",
      "/items",
      "/items/{id}",
      R"(say "hi")",
      R"(C:\dir\)",
      R"(\n as two bytes)",
      "two\nlines\n",
      "tab\there",
      std::string("nul\0byte", 8),
      "cr\rlf\r\n",
      "\x7f delete",
      "100%",
      "%41",
      "%C3%A9",
      "}={,\"",
      "a,b=\"c\"",
      " ",
      "caf\xc3\xa9",
      "\xf0\x9f\x98\x80",
      "caf\xc3",
      "\xff",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xe2\x82",
      std::string(300, 'x') + "\xff",
  };
  return values;
}

// The text's samples of `family`, with the labels as the server stores
// them.
std::vector<velnora_test::Sample> samples_of(const std::string& text, const std::string& family) {
  // A parse error is reported but does not stop the function, which goes on with whatever families
  // were filled in.
  std::vector<velnora_test::Family> families;
  const std::string error = velnora_test::parse_exposition(text, families);
  EXPECT_EQ(error, "") << text;
  for (const velnora_test::Family& f : families) {
    if (f.name == family) {
      return f.samples;
    }
  }
  // A family that is absent gives the same empty result as one without samples, which is what the
  // fallback check below relies on.
  return {};
}

TEST(SeriesNameBuilderTest, AwkwardValuesComeBackFromTheExpositionExactly) {
  Metrics m;
  // Each value gets its own count, "" 1, "/items" 2 and so on, so that two values swapped on the
  // way show up as wrong numbers.
  unsigned int count = 1;
  std::map<std::string, unsigned int> want;  // by path value
  for (const std::string& value : awkward_values()) {
    m.add(series_name("awkward_total", {{"path", value}, {"method", "GET"}}), count);
    want[value] += count;
    ++count;
  }
  velnora::PrometheusExposition exposition;
  exposition.add(PrometheusSeries(PrometheusFamily("awkward_other_total", "name")), m);
  const std::string text = exposition.render();
  EXPECT_TRUE(samples_of(text, "awkward_other_total").empty()) << "a name went to the fallback";
  std::map<std::string, unsigned int> got;
  for (const velnora_test::Sample& sample : samples_of(text, "awkward_total")) {
    // A copy, because the marker is erased from it and `operator[]` may insert.
    std::map<std::string, std::string> labels = sample.labels;
    // Erasing the marker also tells whether it was there, and leaves only the given labels for the
    // size check below.
    const bool encoded = labels.erase(std::string(velnora::kPrometheusEncodingLabel)) == 1;
    EXPECT_EQ(velnora::decode_series_value(labels["method"], encoded), "GET");
    const auto path = labels.find("path");
    // The builder drops an empty value, so a missing `path` stands for "", and `method` is then
    // the only label left.
    const std::string value =
        path == labels.end() ? "" : velnora::decode_series_value(path->second, encoded);
    EXPECT_EQ(labels.size(), path == labels.end() ? 1u : 2u);
    // The method is plain ASCII, so the path alone decides: `caf\xc3` must carry the marker, "%41"
    // must not.
    EXPECT_EQ(encoded, !velnora::is_valid_utf8(value)) << value;
    // Adding rather than assigning means that two samples decoding to one value give a wrong sum
    // instead of hiding each other.
    got[value] += static_cast<unsigned int>(sample.value);
  }
  // Comparing whole maps catches lost values, extra ones and wrong counts together.
  EXPECT_EQ(got, want);
}

struct DecodeCase {
  const char* what;
  std::string value;
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.what; }

class DecodeRefusedTest : public testing::TestWithParam<DecodeCase> {};

// Only what the encoding writes is taken back, so that each stored value
// stands for one value.
TEST_P(DecodeRefusedTest, ThrowsInvalidArgument) {
  // `true` says that the marker was present; with `false` the text is not decoded, so "%41" would
  // pass.
  EXPECT_THROW(static_cast<void>(velnora::decode_series_value(GetParam().value, true)),
               std::invalid_argument);
}

// "%41" is refused because the builder writes the letter A as itself, and "%c3" because it writes
// hex digits in upper case. A raw quote is refused since its encoded form is `%22`.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeRefusedTest,
    testing::Values(DecodeCase{"escaped_letter", "%41"}, DecodeCase{"lower_case_hex", "%c3"},
                    DecodeCase{"cut_escape", "ab%C"}, DecodeCase{"bad_digit", "%G0"},
                    DecodeCase{"raw_percent_at_end", "100%"}, DecodeCase{"raw_quote", "a\"b"},
                    DecodeCase{"raw_byte_past_ascii", "caf\xc3\xa9"},
                    DecodeCase{"raw_control", "a\tb"}),
    velnora_test::CaseName());

TEST(SeriesNameBuilderTest, DecodeGivesBackWhatWasEncoded) {
  // The decoded text is valid UTF-8 and still accepted: a value can be encoded because another one
  // in the same name needed it.
  EXPECT_EQ(velnora::decode_series_value("caf%C3%A9 100%25", true), "caf\xc3\xa9 100%");
  EXPECT_EQ(velnora::decode_series_value("%41 as it is", false), "%41 as it is");
}

}  // namespace
