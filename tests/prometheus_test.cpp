// The text exposition: exact lines for names that a naive formatter gets
// wrong, the name rules, and that distinct counter names always stay
// distinct series.

#include "prometheus.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "case_name.h"
#include "exposition_parser.h"

extern char** environ;

namespace {

using Counts = std::map<std::string, unsigned int>;
using velnora::PrometheusExposition;
using velnora::PrometheusFamily;

std::string render(const PrometheusFamily& family, const Counts& counts) {
  std::string out;
  family.append_to(out, counts);
  return out;
}

// The group that ends every exposition with series views: for each, by
// its fallback family, how many names went there.
std::string fallback_group(const std::vector<std::pair<std::string, std::uint64_t>>& views) {
  std::string text =
      "# HELP velnora_fallback_names Counter names that are not series, sent whole to the "
      "fallback family named\n# TYPE velnora_fallback_names gauge\n";
  for (const auto& [family, names] : views) {
    text += "velnora_fallback_names{family=\"" + family + "\"} " + std::to_string(names) + "\n";
  }
  return text;
}

struct NameCase {
  const char* what;
  std::string name;
  std::string line;  // the sample line for count 7, without its newline
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.what; }

class NameTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameTest, GivesExactlyThisLine) {
  const PrometheusFamily family("f", "n");
  EXPECT_EQ(render(family, {{GetParam().name, 7}}),
            "# HELP f Counted by velnora\n# TYPE f counter\n" + GetParam().line + "\n");
}

std::vector<NameCase> name_cases() {
  return {

      NameCase{"plain", "access", R"(f{n="access"} 7)"},
      NameCase{"empty", "", R"(f{n=""} 7)"},
      NameCase{"quote", "say \"hi\"", R"(f{n="say \"hi\""} 7)"},
      NameCase{"backslash", "C:\\dir\\", R"(f{n="C:\\dir\\"} 7)"},
      NameCase{"newline", "two\nlines\n", R"(f{n="two\nlines\n"} 7)"},
      NameCase{"backslash_n_text", "a\\nb", R"(f{n="a\\nb"} 7)"},
      NameCase{"carriage_return_kept", "a\rb", "f{n=\"a\rb\"} 7"},
      NameCase{"tab_kept", "a\tb", "f{n=\"a\tb\"} 7"},
      NameCase{"nul_kept", std::string("a\0b", 3), std::string("f{n=\"a\0b\"} 7", 12)},
      NameCase{"control_and_del_kept", "\x01\x1f\x7f", "f{n=\"\x01\x1f\x7f\"} 7"},
      NameCase{"label_syntax", "}=,{\"x\"", R"(f{n="}=,{\"x\""} 7)"},
      NameCase{"fake_marker", "a\",velnora_encoding=\"percent",
               R"(f{n="a\",velnora_encoding=\"percent"} 7)"},
      NameCase{"fake_sample", "x\"} 1\nf{n=\"y", R"(f{n="x\"} 1\nf{n=\"y"} 7)"},
      NameCase{"percent_kept_in_valid_utf8", "100%25", R"(f{n="100%25"} 7)"},
      NameCase{"utf8_two_three_four_bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
               "f{n=\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"} 7"},
      NameCase{"utf8_largest_code_point", "\xf4\x8f\xbf\xbf", "f{n=\"\xf4\x8f\xbf\xbf\"} 7"},
      NameCase{"utf8_noncharacter_and_bom", "\xef\xbf\xbe\xef\xbb\xbf",
               "f{n=\"\xef\xbf\xbe\xef\xbb\xbf\"} 7"},
      NameCase{"lone_lead_byte", "caf\xc3", R"(f{n="caf%C3",velnora_encoding="percent"} 7)"},
      NameCase{"ff", "\xff", R"(f{n="%FF",velnora_encoding="percent"} 7)"},
      NameCase{"lone_continuation", "\x80", R"(f{n="%80",velnora_encoding="percent"} 7)"},
      NameCase{"overlong_two_bytes", "\xc0\xaf", R"(f{n="%C0%AF",velnora_encoding="percent"} 7)"},
      NameCase{"overlong_three_bytes", "\xe0\x80\xaf",
               R"(f{n="%E0%80%AF",velnora_encoding="percent"} 7)"},
      NameCase{"overlong_four_bytes", "\xf0\x80\x80\xaf",
               R"(f{n="%F0%80%80%AF",velnora_encoding="percent"} 7)"},
      NameCase{"surrogate", "\xed\xa0\x80", R"(f{n="%ED%A0%80",velnora_encoding="percent"} 7)"},
      NameCase{"above_largest_code_point", "\xf4\x90\x80\x80",
               R"(f{n="%F4%90%80%80",velnora_encoding="percent"} 7)"},
      NameCase{"truncated_sequence", "\xe2\x82", R"(f{n="%E2%82",velnora_encoding="percent"} 7)"},
      NameCase{"encoded_specials", "a%\"\\\n\t \xc3",
               R"(f{n="a%25%22%5C%0A%09 %C3",velnora_encoding="percent"} 7)"},
      NameCase{"encoded_valid_part_too", "\xc3\xa9\xff",
               R"(f{n="%C3%A9%FF",velnora_encoding="percent"} 7)"}};
}

INSTANTIATE_TEST_SUITE_P(Names, NameTest, testing::ValuesIn(name_cases()),
                         velnora_test::CaseName());

TEST(PrometheusFamilyTest, WritesHelpTypeAndSamplesInByteOrder) {
  const PrometheusFamily family("app:events_total", "event", "Events, by \"name\"\\kind\nmore");
  EXPECT_EQ(render(family, {{"b", 2}, {"", 0}, {"B", UINT_MAX}, {"a", 1}}),
            "# HELP app:events_total Events, by \"name\"\\\\kind\\nmore\n"
            "# TYPE app:events_total counter\n"
            "app:events_total{event=\"\"} 0\n"
            "app:events_total{event=\"B\"} 4294967295\n"
            "app:events_total{event=\"a\"} 1\n"
            "app:events_total{event=\"b\"} 2\n");
  EXPECT_EQ(render(family, {}),
            "# HELP app:events_total Events, by \"name\"\\\\kind\\nmore\n"
            "# TYPE app:events_total counter\n");
}

TEST(PrometheusFamilyTest, WritesSixtyFourBitCountsAndAppends) {
  const PrometheusFamily family("f", "n", "h");
  std::string out = "kept\n";
  family.append_to(out,
                   std::map<std::string, std::uint64_t>{{"big", UINT64_MAX}, {"mid", 1ULL << 32U}});
  EXPECT_EQ(out,
            "kept\n# HELP f h\n# TYPE f counter\n"
            "f{n=\"big\"} 18446744073709551615\nf{n=\"mid\"} 4294967296\n");
}

struct BadFamilyCase {
  const char* what;
  std::string name;
  std::string label;
  std::string help;
  std::string message;  // a part of the exception's message
};

std::ostream& operator<<(std::ostream& os, const BadFamilyCase& c) { return os << c.what; }

class BadFamilyTest : public testing::TestWithParam<BadFamilyCase> {};

TEST_P(BadFamilyTest, IsRefusedNamingTheCharacter) {
  const BadFamilyCase& c = GetParam();
  try {
    const PrometheusFamily family(c.name, c.label, c.help);
    ADD_FAILURE() << "accepted " << family.name() << " / " << family.label();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, BadFamilyTest,
    testing::Values(
        BadFamilyCase{"empty_family", "", "n", "", "family name is empty"},
        BadFamilyCase{"family_digit_first", "9lives", "n", "", "'9' at position 0"},
        BadFamilyCase{"family_dash", "http-requests", "n", "", "'-' at position 4"},
        BadFamilyCase{"family_space", "a b", "n", "", "' ' at position 1"},
        BadFamilyCase{"family_dot", "a.b", "n", "", "'.' at position 1"},
        BadFamilyCase{"family_brace", "a{b", "n", "", "'{' at position 1"},
        BadFamilyCase{"family_newline", "a\n", "n", "", "byte 0x0A at position 1"},
        BadFamilyCase{"family_nul", std::string("a\0", 2), "n", "", "byte 0x00 at position 1"},
        BadFamilyCase{"family_utf8", "caf\xc3\xa9", "n", "", "byte 0xC3 at position 3"},
        BadFamilyCase{"empty_label", "f", "", "", "label name is empty"},
        BadFamilyCase{"label_colon", "f", "a:b", "", "':' at position 1"},
        BadFamilyCase{"label_digit_first", "f", "1a", "", "'1' at position 0"},
        BadFamilyCase{"label_quote", "f", "a\"", "", "'\"' at position 1"},
        BadFamilyCase{"label_reserved_prefix", "f", "__name__", "", "reserved"},
        BadFamilyCase{"label_is_the_marker", "f", "velnora_encoding", "", "reserved"},
        BadFamilyCase{"help_not_utf8", "f", "n", "ok \xff", "byte 0xFF at position 3"},
        BadFamilyCase{"help_surrogate", "f", "n", "\xed\xa0\x80", "byte 0xED at position 0"},
        // Series the server writes for every target.
        BadFamilyCase{"up", "up", "n", "", "\"up\" is reserved"},
        BadFamilyCase{"scrape_duration_seconds", "scrape_duration_seconds", "n", "", "reserved"},
        BadFamilyCase{"scrape_samples_scraped", "scrape_samples_scraped", "n", "", "reserved"},
        BadFamilyCase{"scrape_samples_post_metric_relabeling",
                      "scrape_samples_post_metric_relabeling", "n", "", "reserved"},
        BadFamilyCase{"scrape_series_added", "scrape_series_added", "n", "", "reserved"}),
    velnora_test::CaseName());

TEST(PrometheusFamilyTest, AcceptsEveryShapeTheRulesAllow) {
  for (const auto& [name, label] :
       std::vector<std::pair<std::string, std::string>>{{"f", "n"},
                                                        {"_", "_"},
                                                        {":", "A"},
                                                        {"a:b_c9", "a_1"},
                                                        {"Z9:", "_x"},
                                                        {"f", "velnora_encoding2"},
                                                        {"f", "_velnora_encoding"},
                                                        {"Up", "n"},
                                                        {"up_", "n"},
                                                        {"ups", "n"},
                                                        {"_up", "n"},
                                                        {"scrape_series_added_total", "n"},
                                                        {"scrape_duration_second", "n"}}) {
    EXPECT_NO_THROW(PrometheusFamily(name, label, "caf\xc3\xa9")) << name << " " << label;
  }
}

TEST(PrometheusExpositionTest, RendersFamiliesInByteOrderWhateverTheOrderAdded) {
  velnora::Metrics first;
  velnora::Metrics second;
  velnora::Metrics empty;
  first.add("x", 3);
  second.add("y", 4);
  PrometheusExposition exposition;
  EXPECT_EQ(exposition.render(), "");
  exposition.add(PrometheusFamily("b_first", "n"), first);
  exposition.add(PrometheusFamily("a_second", "n", "h"), second);
  exposition.add(PrometheusFamily("c_empty", "n"), empty);
  EXPECT_EQ(exposition.size(), 3U);
  EXPECT_EQ(exposition.render(),
            "# HELP a_second h\n# TYPE a_second counter\na_second{n=\"y\"} 4\n"
            "# HELP b_first Counted by velnora\n# TYPE b_first counter\nb_first{n=\"x\"} 3\n"
            "# HELP c_empty Counted by velnora\n# TYPE c_empty counter\n");
  // Rendering copies: the registries keep their counts.
  EXPECT_EQ(first.get_data(), (Counts{{"x", 3}}));
}

struct TakenCase {
  const char* what;
  bool series;          // the second source is a series view
  bool same_registry;   // of the registry added first
  std::string message;  // a part of the exception's message
};

std::ostream& operator<<(std::ostream& os, const TakenCase& c) { return os << c.what; }

class TakenTest : public testing::TestWithParam<TakenCase> {};

TEST_P(TakenTest, RefusesASecondSourceWithTheFamilyName) {
  const TakenCase& c = GetParam();
  velnora::Metrics first;
  velnora::Metrics second;
  first.add("x");
  second.add("y");
  PrometheusExposition exposition;
  exposition.add(velnora::PrometheusSeries(PrometheusFamily("f", "n")), first);
  const std::string before = exposition.render();
  velnora::Metrics& registry = c.same_registry ? first : second;
  try {
    if (c.series) {
      exposition.add(velnora::PrometheusSeries(PrometheusFamily("f", "other")), registry);
    } else {
      exposition.add(PrometheusFamily("f", "other"), registry);
    }
    ADD_FAILURE() << "added";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
  }
  EXPECT_EQ(exposition.size(), 1U);
  EXPECT_EQ(exposition.render(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TakenTest,
    testing::Values(TakenCase{"family_of_another_registry", false, false,
                              "family name \"f\" is already taken by another registry"},
                    TakenCase{"series_of_another_registry", true, false,
                              "family name \"f\" is already taken by another registry"},
                    TakenCase{"family_of_the_same_registry", false, true,
                              "this registry is already added under family \"f\""},
                    TakenCase{"series_of_the_same_registry", true, true,
                              "this registry is already added under family \"f\""}),
    velnora_test::CaseName());

TEST(PrometheusExpositionTest, RendersTotalsReadByTheCallerWithoutReadingTheRegistries) {
  velnora::Metrics counted;
  counted.add("ignored", 5);
  PrometheusExposition exposition;
  exposition.add(PrometheusFamily("f", "n"), counted);
  exposition.add(velnora::PrometheusSeries(PrometheusFamily("other", "n")), counted);
  const velnora::PrometheusTotals family_totals{{"big", 1ULL << 40U}};
  const velnora::PrometheusTotals series_totals{{R"(f{n="big"})", 1}, {"g", UINT64_MAX}};
  EXPECT_EQ(exposition.render({&family_totals, &series_totals}),
            "# HELP f Counted by velnora\n# TYPE f counter\nf{n=\"big\"} 1099511627777\n"
            "# HELP g Counted by velnora\n# TYPE g counter\ng 18446744073709551615\n" +
                fallback_group({{"other", 0}}));
  EXPECT_THROW(static_cast<void>(exposition.render({&family_totals})), std::invalid_argument);
  EXPECT_THROW(static_cast<void>(exposition.render({&family_totals, nullptr})),
               std::invalid_argument);
}

TEST(Utf8Test, AgreesWithTheRulesOverEveryTwoBytePairAndCodePoint) {
  for (unsigned int a = 0; a < 256; ++a) {
    for (unsigned int b = 0; b < 256; ++b) {
      const std::string pair{static_cast<char>(a), static_cast<char>(b)};
      const bool want =
          (a < 0x80 && b < 0x80) || (a >= 0xc2 && a <= 0xdf && b >= 0x80 && b <= 0xbf);
      ASSERT_EQ(velnora::is_valid_utf8(pair), want) << a << " " << b;
    }
  }
  for (std::uint32_t cp = 0x80; cp <= 0x10ffff; ++cp) {
    std::string s;
    if (cp < 0x800) {
      s = {static_cast<char>(0xc0 | (cp >> 6U)), static_cast<char>(0x80 | (cp & 0x3fU))};
    } else if (cp < 0x10000) {
      s = {static_cast<char>(0xe0 | (cp >> 12U)), static_cast<char>(0x80 | ((cp >> 6U) & 0x3fU)),
           static_cast<char>(0x80 | (cp & 0x3fU))};
    } else {
      s = {static_cast<char>(0xf0 | (cp >> 18U)), static_cast<char>(0x80 | ((cp >> 12U) & 0x3fU)),
           static_cast<char>(0x80 | ((cp >> 6U) & 0x3fU)), static_cast<char>(0x80 | (cp & 0x3fU))};
    }
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    ASSERT_EQ(velnora::is_valid_utf8(s), !surrogate) << std::hex << cp;
    // Cut short, a sequence is never valid.
    ASSERT_FALSE(velnora::is_valid_utf8(s.substr(0, s.size() - 1))) << std::hex << cp;
  }
}

struct BadEncodedCase {
  const char* what;
  std::string value;
};

std::ostream& operator<<(std::ostream& os, const BadEncodedCase& c) { return os << c.what; }

class BadEncodedTest : public testing::TestWithParam<BadEncodedCase> {};

TEST_P(BadEncodedTest, IsRefusedByTheDecoder) {
  EXPECT_THROW(static_cast<void>(velnora::decode_prometheus_name(GetParam().value, true)),
               std::invalid_argument);
  // Unmarked, the same value is a name as it stands.
  EXPECT_EQ(velnora::decode_prometheus_name(GetParam().value, false), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadEncodedTest,
    testing::Values(BadEncodedCase{"percent_at_end", "ab%"}, BadEncodedCase{"one_digit", "%4"},
                    BadEncodedCase{"not_hex", "%G0"}, BadEncodedCase{"lower_case_hex", "%c3"},
                    BadEncodedCase{"raw_quote", "a\"b"}, BadEncodedCase{"raw_newline", "a\nb"},
                    BadEncodedCase{"raw_high_byte", "\xc3\xa9"},
                    // Escapes the encoder never writes.
                    BadEncodedCase{"escaped_letter", "%41"},
                    BadEncodedCase{"escaped_letter_beside_a_needed_one", "%41%FF"},
                    BadEncodedCase{"escaped_space", "%20%FF"},
                    BadEncodedCase{"escaped_tilde", "%7E%FF"},
                    // Names that are valid UTF-8, which are never encoded.
                    BadEncodedCase{"valid_two_byte_sequence", "%C3%A9"},
                    BadEncodedCase{"valid_three_byte_sequence", "%E2%82%AC"},
                    BadEncodedCase{"escaped_control_character", "%0A"},
                    BadEncodedCase{"escaped_percent_only", "a%25b"},
                    BadEncodedCase{"plain_text", "abc"}, BadEncodedCase{"empty", ""}),
    velnora_test::CaseName());

// Names in the manner of the model test's generator: a pool of awkward
// ones, arbitrary bytes of every length up to 40, a few long ones, and
// names that differ from others only in what the encoding touches.
std::vector<std::string> generated_names(std::uint32_t seed) {
  std::vector<std::string> names{"",
                                 "access",
                                 "a",
                                 "A",
                                 "ab",
                                 "\x80",
                                 "\xff",
                                 "%80",
                                 "%FF",
                                 "%25",
                                 "%",
                                 std::string("a\0b", 3),
                                 std::string(1, '\0'),
                                 "\\",
                                 "\\\\",
                                 "\"",
                                 "\n",
                                 "\\n",
                                 std::string(20, 'k'),
                                 std::string(4096, 'k') + "\xff",
                                 std::string(1 << 20, 'm'),
                                 std::string(1 << 20, 'm') + "\xc3"};
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int i = 0; i < 5000; ++i) {
    std::string name(static_cast<std::size_t>(length(random)), '\0');
    for (auto& c : name) {
      // Half the names from a few bytes that need escaping or encoding, so
      // that near-collisions are common.
      static constexpr std::array<char, 8> kAwkward{'%', '"',    '\\',   '\n',
                                                    'a', '\xc3', '\xa9', '\xff'};
      c = i % 2 == 0 ? kAwkward[static_cast<std::size_t>(byte(random)) % kAwkward.size()]
                     : static_cast<char>(byte(random));
    }
    names.push_back(std::move(name));
  }
  return names;
}

TEST(InjectivityTest, DistinctNamesGiveDistinctSeriesThatDecodeBack) {
  Counts counts;
  unsigned int n = 0;
  // A fixed seed: every run checks the same names.
  constexpr std::uint32_t kSeed = 20261222;
  for (auto& name : generated_names(kSeed)) {
    counts.emplace(std::move(name), n++);
  }
  ASSERT_GT(counts.size(), 4000U);
  const std::string text = render(PrometheusFamily("f", "n"), counts);

  std::vector<velnora_test::Family> families;
  ASSERT_EQ(velnora_test::parse_exposition(text, families), "");
  ASSERT_EQ(families.size(), 1U);
  ASSERT_EQ(families[0].samples.size(), counts.size());
  // The series as the server stores it: labels with empty values dropped.
  std::set<std::map<std::string, std::string>> series;
  auto expected = counts.begin();
  for (const auto& sample : families[0].samples) {
    EXPECT_EQ(velnora_test::counter_name(sample, "n"), expected->first);
    EXPECT_EQ(sample.value, expected->second);
    std::map<std::string, std::string> stored;
    for (const auto& label : sample.labels) {
      if (!label.second.empty()) {
        stored.insert(label);
      }
    }
    EXPECT_TRUE(series.insert(stored).second) << "two names share a series";
    ++expected;
  }
}

struct EncodedCase {
  const char* what;
  std::string value;
  std::string name;
};

std::ostream& operator<<(std::ostream& os, const EncodedCase& c) { return os << c.what; }

class EncodedTest : public testing::TestWithParam<EncodedCase> {};

TEST_P(EncodedTest, DecodesToTheNameThatEncodesBackToIt) {
  EXPECT_EQ(velnora::decode_prometheus_name(GetParam().value, true), GetParam().name);
  EXPECT_EQ(render(PrometheusFamily("f", "n"), {{GetParam().name, 1}}),
            "# HELP f Counted by velnora\n# TYPE f counter\nf{n=\"" + GetParam().value +
                "\",velnora_encoding=\"percent\"} 1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, EncodedTest,
    testing::Values(EncodedCase{"lone_high_byte", "%FF", "\xff"},
                    EncodedCase{"cut_sequence", "%C3", "\xc3"},
                    EncodedCase{"text_around", "a%25b %FF", "a%b \xff"},
                    EncodedCase{"quote_and_backslash", "%22%5C%80", "\"\\\x80"},
                    EncodedCase{"control_and_delete", "%0A%7F%FE", "\n\x7f\xfe"},
                    EncodedCase{"overlong", "%C0%AF", "\xc0\xaf"},
                    EncodedCase{"surrogate", "%ED%A0%80", "\xed\xa0\x80"}),
    velnora_test::CaseName());

// The other way round from the injectivity test: every label value that
// the decoder accepts is exactly what the encoder writes for the name it
// decodes to. Values are drawn from the bytes escapes are made of, so that
// many are accepted and many are near misses.
TEST(RoundTripTest, EveryAcceptedLabelValueIsWhatItsNameEncodesTo) {
  static constexpr std::string_view kAlphabet = "%%%FFC3A9024x \"\\\xff";
  // A fixed seed: every run checks the same values.
  std::mt19937 random(20261223);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string value(static_cast<std::size_t>(length(random)), '\0');
    for (auto& c : value) {
      c = kAlphabet[pick(random)];
    }
    std::string name;
    try {
      name = velnora::decode_prometheus_name(value, true);
    } catch (const std::invalid_argument&) {
      ++refused;
      continue;
    }
    ++accepted;
    std::vector<velnora_test::Family> families;
    ASSERT_EQ(
        velnora_test::parse_exposition(render(PrometheusFamily("f", "n"), {{name, 1}}), families),
        "");
    ASSERT_EQ(families.size(), 1U);
    ASSERT_EQ(families[0].samples.size(), 1U);
    EXPECT_THAT(families[0].samples[0].labels,
                testing::ElementsAre(testing::Pair("n", value),
                                     testing::Pair("velnora_encoding", "percent")))
        << "decoded from " << value;
  }
  EXPECT_GT(accepted, 500);
  EXPECT_GT(refused, 500);
}

// Names that are series, and the exposition of several sources.

using velnora::PrometheusSeries;
using velnora::PrometheusTotals;

// `totals` through a series view whose fallback family is `other`, label
// `n`, without help.
std::string render_series(const PrometheusTotals& totals) {
  std::string out;
  PrometheusSeries(PrometheusFamily("other", "n")).append_to(out, totals);
  return out;
}

std::string default_header(const std::string& family) {
  return "# HELP " + family + " " + std::string(velnora::kPrometheusDefaultHelp) + "\n# TYPE " +
         family + " counter\n";
}

struct SeriesCase {
  const char* what;
  std::string name;
  std::string line;  // the sample line for count 7; `other{n=...` when not a series
};

std::ostream& operator<<(std::ostream& os, const SeriesCase& c) { return os << c.what; }

class SeriesNameTest : public testing::TestWithParam<SeriesCase> {};

TEST_P(SeriesNameTest, GivesExactlyThisLine) {
  const SeriesCase& c = GetParam();
  const std::string family = c.line.substr(0, c.line.find_first_of("{ "));
  const bool series = family != "other";
  const std::string header =
      series ? default_header(family) : "# HELP other Counted by velnora\n# TYPE other counter\n";
  EXPECT_EQ(render_series({{c.name, 7}}),
            header + c.line + "\n" + fallback_group({{"other", series ? 0 : 1}}));
  EXPECT_EQ(PrometheusSeries(PrometheusFamily("other", "n")).is_series(c.name), series);
}

// A name with bytes that a raw string cannot show.
std::string with(const char* before, std::string_view bytes, const char* after) {
  return before + std::string(bytes) + after;
}

std::vector<SeriesCase> series_cases() {
  return {

      // Series, and how each is written.
      SeriesCase{"bare_family", "requests_total", "requests_total 7"},
      SeriesCase{"family_colons_digits", "app:db_2:calls", "app:db_2:calls 7"},
      SeriesCase{"family_underscore_first", "_x", "_x 7"},
      SeriesCase{"like_a_server_family", "up_total", "up_total 7"},
      SeriesCase{"like_a_scrape_family", R"(scrape_series_added_total{a="1"})",
                 R"(scrape_series_added_total{a="1"} 7)"},
      SeriesCase{"one_label", R"(f{a="1"})", R"(f{a="1"} 7)"},
      SeriesCase{"labels_sorted", R"(f{b="2",a="1"})", R"(f{a="1",b="2"} 7)"},
      SeriesCase{"three_labels_sorted", R"(r{path="/x",method="GET",code="200"})",
                 R"(r{code="200",method="GET",path="/x"} 7)"},
      SeriesCase{"labels_sorted_by_bytes", R"(f{b="1",B="2",_="3"})", R"(f{B="2",_="3",b="1"} 7)"},
      SeriesCase{"label_prefix_first", R"(f{ab="1",a="2"})", R"(f{a="2",ab="1"} 7)"},
      SeriesCase{"label_digits_underscores", R"(f{_a1="x",a_b="y"})", R"(f{_a1="x",a_b="y"} 7)"},
      SeriesCase{"trailing_comma", R"(f{a="1",})", R"(f{a="1"} 7)"},
      SeriesCase{"empty_braces", "f{}", "f 7"},
      SeriesCase{"empty_value_dropped", R"(f{a="",b="2"})", R"(f{b="2"} 7)"},
      SeriesCase{"only_empty_values", R"(f{a="",b="",})", "f 7"},
      SeriesCase{"escaped_backslashes", R"(f{a="C:\\dir\\"})", R"(f{a="C:\\dir\\"} 7)"},
      SeriesCase{"escaped_quotes", R"(f{a="say \"hi\""})", R"(f{a="say \"hi\""} 7)"},
      SeriesCase{"escaped_newline", R"(f{a="two\nlines"})", R"(f{a="two\nlines"} 7)"},
      SeriesCase{"raw_newline_escaped", "f{a=\"two\nlines\n\"}", R"(f{a="two\nlines\n"} 7)"},
      SeriesCase{"raw_tab_kept", "f{a=\"a\tb\"}", "f{a=\"a\tb\"} 7"},
      SeriesCase{"control_bytes_kept", with("f{a=\"", std::string_view("\0\r\x7f", 3), "\"}"),
                 with("f{a=\"", std::string_view("\0\r\x7f", 3), "\"} 7")},
      SeriesCase{"utf8_value", "f{a=\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}",
                 "f{a=\"caf\xc3\xa9 \xf0\x9f\x98\x80\"} 7"},
      SeriesCase{"syntax_inside_values", R"(f{a="}={,\"",b=" "})", R"(f{a="}={,\"",b=" "} 7)"},
      SeriesCase{"marker_label_like_any", R"(f{velnora_encoding="percent"})",
                 R"(f{velnora_encoding="percent"} 7)"},
      // Not series: each whole into the fallback family.
      SeriesCase{"empty", "", R"(other{n=""} 7)"},
      SeriesCase{"family_digit_first", "9f", R"(other{n="9f"} 7)"},
      SeriesCase{"family_dash", "http-requests", R"(other{n="http-requests"} 7)"},
      SeriesCase{"family_utf8", "caf\xc3\xa9", "other{n=\"caf\xc3\xa9\"} 7"},
      SeriesCase{"server_family_up", "up", R"(other{n="up"} 7)"},
      SeriesCase{"server_family_with_labels", R"(up{a="1"})", R"(other{n="up{a=\"1\"}"} 7)"},
      SeriesCase{"server_family_scrape", "scrape_duration_seconds",
                 R"(other{n="scrape_duration_seconds"} 7)"},
      SeriesCase{"server_family_scrape_labels", R"(scrape_samples_scraped{a="1"})",
                 R"(other{n="scrape_samples_scraped{a=\"1\"}"} 7)"},
      SeriesCase{"fallback_family", "other", R"(other{n="other"} 7)"},
      SeriesCase{"fallback_family_labels", R"(other{a="1"})", R"(other{n="other{a=\"1\"}"} 7)"},
      SeriesCase{"label_dash", R"(f{a-b="1"})", R"(other{n="f{a-b=\"1\"}"} 7)"},
      SeriesCase{"label_digit_first", R"(f{1a="1"})", R"(other{n="f{1a=\"1\"}"} 7)"},
      SeriesCase{"label_colon", R"(f{a:b="1"})", R"(other{n="f{a:b=\"1\"}"} 7)"},
      SeriesCase{"label_utf8", "f{\xc3\xa9=\"1\"}", "other{n=\"f{\xc3\xa9=\\\"1\\\"}\"} 7"},
      SeriesCase{"label_reserved_prefix", R"(f{__name__="x"})",
                 R"(other{n="f{__name__=\"x\"}"} 7)"},
      SeriesCase{"label_only_underscores", R"(f{__="x"})", R"(other{n="f{__=\"x\"}"} 7)"},
      SeriesCase{"duplicate_label", R"(f{a="1",a="2"})", R"(other{n="f{a=\"1\",a=\"2\"}"} 7)"},
      SeriesCase{"duplicate_label_apart", R"(f{a="1",b="2",a="3"})",
                 R"(other{n="f{a=\"1\",b=\"2\",a=\"3\"}"} 7)"},
      SeriesCase{"duplicate_label_empty", R"(f{a="",a="1"})", R"(other{n="f{a=\"\",a=\"1\"}"} 7)"},
      SeriesCase{"comma_alone", "f{,}", R"(other{n="f{,}"} 7)"},
      SeriesCase{"leading_comma", R"(f{,a="1"})", R"(other{n="f{,a=\"1\"}"} 7)"},
      SeriesCase{"double_comma", R"(f{a="1",,b="2"})", R"(other{n="f{a=\"1\",,b=\"2\"}"} 7)"},
      SeriesCase{"no_comma", R"(f{a="1"b="2"})", R"(other{n="f{a=\"1\"b=\"2\"}"} 7)"},
      SeriesCase{"no_closing_brace", R"(f{a="1")", R"(other{n="f{a=\"1\""} 7)"},
      SeriesCase{"text_after_brace", R"(f{a="1"}x)", R"(other{n="f{a=\"1\"}x"} 7)"},
      SeriesCase{"unquoted_value", "f{a=1}", R"(other{n="f{a=1}"} 7)"},
      SeriesCase{"label_without_value", "f{a}", R"(other{n="f{a}"} 7)"},
      SeriesCase{"stray_backslash", R"(f{a="x\y"})", R"(other{n="f{a=\"x\\y\"}"} 7)"},
      // Escapes the format does not have, which the server reads as two
      // characters: `\t` would be the series of `\\t` written another way.
      SeriesCase{"backslash_t", R"(f{a="x\ty"})", R"(other{n="f{a=\"x\\ty\"}"} 7)"},
      SeriesCase{"backslash_capital_n", R"(f{a="x\Ny"})", R"(other{n="f{a=\"x\\Ny\"}"} 7)"},
      SeriesCase{"backslash_before_closing_quote", R"(f{a="x\"})", R"(other{n="f{a=\"x\\\"}"} 7)"},
      SeriesCase{"unescaped_quote", R"(f{a="x"y"})", R"(other{n="f{a=\"x\"y\"}"} 7)"},
      SeriesCase{"invalid_utf8_value", "f{a=\"\xff\"}",
                 R"(other{n="f{a=%22%FF%22}",velnora_encoding="percent"} 7)"},
      SeriesCase{"overlong_in_value", "f{a=\"\xc0\xaf\"}",
                 R"(other{n="f{a=%22%C0%AF%22}",velnora_encoding="percent"} 7)"},
      SeriesCase{"space_after_family", R"(f {a="1"})", R"(other{n="f {a=\"1\"}"} 7)"},
      SeriesCase{"space_after_brace", R"(f{ a="1"})", R"(other{n="f{ a=\"1\"}"} 7)"},
      SeriesCase{"space_before_equals", R"(f{a ="1"})", R"(other{n="f{a =\"1\"}"} 7)"},
      SeriesCase{"space_after_equals", R"(f{a= "1"})", R"(other{n="f{a= \"1\"}"} 7)"},
      SeriesCase{"space_before_closing_brace", R"(f{a="1" })", R"(other{n="f{a=\"1\" }"} 7)"},
      SeriesCase{"space_after_comma", R"(f{a="1", b="2"})", R"(other{n="f{a=\"1\", b=\"2\"}"} 7)"},
      SeriesCase{"tab_outside_values", "f{\ta=\"1\"}", "other{n=\"f{\ta=\\\"1\\\"}\"} 7"},
      SeriesCase{"leading_space", " f", R"(other{n=" f"} 7)"},
      SeriesCase{"trailing_space", "f ", R"(other{n="f "} 7)"},
      SeriesCase{"trailing_newline", "f\n", R"(other{n="f\n"} 7)"}};
}

INSTANTIATE_TEST_SUITE_P(Names, SeriesNameTest, testing::ValuesIn(series_cases()),
                         velnora_test::CaseName());

struct MergeCase {
  const char* what;
  PrometheusTotals totals;
  std::string samples;  // the lines after the header of family `f`
};

std::ostream& operator<<(std::ostream& os, const MergeCase& c) { return os << c.what; }

class MergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, NamesOfOneSeriesGiveOneSampleOfTheirSum) {
  EXPECT_EQ(render_series(GetParam().totals),
            default_header("f") + GetParam().samples + fallback_group({{"other", 0}}));
}

std::vector<MergeCase> merge_cases() {
  return {

      MergeCase{"label_order",
                {{R"(f{a="1",b="2"})", 1}, {R"(f{b="2",a="1"})", 2}},
                "f{a=\"1\",b=\"2\"} 3\n"},
      MergeCase{"trailing_comma", {{R"(f{a="1"})", 1}, {R"(f{a="1",})", 2}}, "f{a=\"1\"} 3\n"},
      MergeCase{"empty_label",
                {{R"(f{a="1"})", 1}, {R"(f{a="1",b=""})", 2}, {R"(f{b="",a="1"})", 4}},
                "f{a=\"1\"} 7\n"},
      MergeCase{"braces_and_empty_labels_against_none",
                {{"f", 1}, {"f{}", 2}, {R"(f{a=""})", 4}, {R"(f{a="",})", 8}},
                "f 15\n"},
      MergeCase{"escaped_and_raw_newline",
                {{R"(f{a="x\ny"})", 1}, {"f{a=\"x\ny\"}", 2}},
                "f{a=\"x\\ny\"} 3\n"},
      MergeCase{"all_at_once",
                {{R"(f{b="\n",a="1"})", 1},
                 {"f{a=\"1\",b=\"\n\",c=\"\"}", 2},
                 {R"(f{c="",b="\n",a="1",})", 4}},
                "f{a=\"1\",b=\"\\n\"} 7\n"},
      MergeCase{"sum_wraps_modulo_2_64",
                {{R"(f{a="1"})", UINT64_MAX}, {R"(f{a="1",})", 2}},
                "f{a=\"1\"} 1\n"},
      MergeCase{"near_misses_stay_apart",
                {{R"(f{a="1"})", 1},
                 {R"(f{a="1 "})", 2},
                 {R"(f{a="1",b="0"})", 4},
                 {R"(f{A="1"})", 8},
                 {R"(f{a="\\n"})", 16},
                 {R"(f{a="\n"})", 32}},
                "f{A=\"1\"} 8\nf{a=\"1 \"} 2\nf{a=\"1\",b=\"0\"} 4\nf{a=\"1\"} 1\n"
                "f{a=\"\\\\n\"} 16\nf{a=\"\\n\"} 32\n"}};
}

INSTANTIATE_TEST_SUITE_P(Series, MergeTest, testing::ValuesIn(merge_cases()),
                         velnora_test::CaseName());

struct ParseCase {
  const char* what;
  std::string name;
  // The family and the labels in order; no family when the name is no series.
  std::string family;
  std::vector<std::pair<std::string, std::string>> labels;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.what; }

class ParseSeriesTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSeriesTest, GivesTheFamilyAndTheLabelsInTheNamesOrder) {
  const ParseCase& c = GetParam();
  const auto parsed = velnora::parse_prometheus_series(c.name);
  if (c.family.empty()) {
    EXPECT_FALSE(parsed.has_value());
    return;
  }
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->family, c.family);
  EXPECT_EQ(parsed->labels, c.labels);
  // The same verdict as a series view's whose fallback no name here has.
  EXPECT_TRUE(PrometheusSeries(PrometheusFamily("velnora_other", "n")).is_series(c.name));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ParseSeriesTest,
    testing::Values(
        ParseCase{"bare_family", "jobs_total", "jobs_total", {}},
        ParseCase{"empty_braces", "jobs_total{}", "jobs_total", {}},
        ParseCase{"labels_out_of_order_kept_so",
                  R"(req{method="GET",code="200",a="x"})",
                  "req",
                  {{"method", "GET"}, {"code", "200"}, {"a", "x"}}},
        ParseCase{"escapes_undone",
                  R"(f{a="x\\y\"z\n",b="\\n"})",
                  "f",
                  {{"a", "x\\y\"z\n"}, {"b", "\\n"}}},
        ParseCase{"raw_newline_and_utf8", "f{a=\"caf\xC3\xA9\n\"}", "f", {{"a", "caf\xC3\xA9\n"}}},
        ParseCase{"empty_value_and_trailing_comma",
                  R"(f:g{b="",a="1",})",
                  "f:g",
                  {{"b", ""}, {"a", "1"}}},
        ParseCase{"no_series_unquoted", "f{a=1}", "", {}},
        ParseCase{"no_series_label_twice", R"(f{a="1",a="2"})", "", {}},
        ParseCase{"no_series_server_family", R"(up{a="1"})", "", {}},
        ParseCase{"no_series_bad_escape", R"(f{a="\t"})", "", {}},
        ParseCase{"no_series_not_utf8", "f{a=\"\xC3\"}", "", {}},
        ParseCase{"no_series_space", "f {a=\"1\"}", "", {}},
        ParseCase{"no_series_empty", "", "", {}}),
    velnora_test::CaseName());

TEST(PrometheusSeriesTest, RefusesHelpThatCouldNeverApply) {
  for (const auto& [family, text, message] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a-b", "h", "'-' at position 1"},
           {"", "h", "family name is empty"},
           {"up", "h", "no name of that family is a series"},
           {"scrape_series_added", "h", "no name of that family is a series"},
           {"other", "h", "the fallback family"},
           {"f", "ok \xff", "byte 0xFF at position 3"}}) {
    try {
      const PrometheusSeries series(PrometheusFamily("other", "n"), {{family, text}});
      ADD_FAILURE() << "accepted help for " << family;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(message)) << family;
    }
  }
}

TEST(PrometheusExpositionTest, GivesOneGroupPerFamilyOverAllSources) {
  velnora::Metrics first;
  velnora::Metrics family;
  velnora::Metrics second;
  first.add(R"(b_total{name="x"})", 10);  // the family's "x" too
  first.add("b_total", 20);               // the family's empty name too
  first.add(R"(c_total{k="v"})", 30);
  first.add(R"(a_total{z="1",y="2"})", 40);
  first.add("not a series", 50);
  family.add("x", 1);
  family.add("", 2);
  second.add(R"(c_total{k="v",})", 300);
  second.add(R"(a_total{y="2"})", 400);
  second.add(R"(other_total{n="not a series"})", 500);  // the first view's fallback sample
  PrometheusExposition exposition;
  exposition.add(PrometheusSeries(PrometheusFamily("other_total", "n", "Other names"),
                                  {{"c_total", "C from the first"}}),
                 first);
  exposition.add(PrometheusFamily("b_total", "name", "B from the family"), family);
  exposition.add(PrometheusSeries(PrometheusFamily("more_total", "n", "More"),
                                  {{"c_total", "C from the second"}, {"a_total", "A"}}),
                 second);
  const std::string text = exposition.render();

  std::vector<velnora_test::Family> families;
  ASSERT_EQ(velnora_test::parse_exposition(text, families), "") << text;
  using Labels = std::map<std::string, std::string>;
  const auto sample = [](const velnora_test::Sample& s) {
    return std::make_pair(s.labels, s.value);
  };
  std::vector<std::tuple<std::string, std::string, std::vector<std::pair<Labels, std::uint64_t>>>>
      got;
  for (const auto& f : families) {
    std::vector<std::pair<Labels, std::uint64_t>> samples;
    std::transform(f.samples.begin(), f.samples.end(), std::back_inserter(samples), sample);
    got.emplace_back(f.name, f.help, samples);
  }
  EXPECT_THAT(
      got, testing::ElementsAre(
               std::make_tuple("a_total", "A",
                               std::vector<std::pair<Labels, std::uint64_t>>{
                                   {{{"y", "2"}, {"z", "1"}}, 40}, {{{"y", "2"}}, 400}}),
               std::make_tuple(
                   "b_total", "B from the family",
                   std::vector<std::pair<Labels, std::uint64_t>>{{{}, 22}, {{{"name", "x"}}, 11}}),
               std::make_tuple("c_total", "C from the first",
                               std::vector<std::pair<Labels, std::uint64_t>>{{{{"k", "v"}}, 330}}),
               std::make_tuple(
                   "other_total", "Other names",
                   std::vector<std::pair<Labels, std::uint64_t>>{{{{"n", "not a series"}}, 550}}),
               std::make_tuple(
                   "velnora_fallback_names",
                   "Counter names that are not series, sent whole to the fallback family named",
                   std::vector<std::pair<Labels, std::uint64_t>>{
                       {{{"family", "more_total"}}, 0}, {{{"family", "other_total"}}, 1}})));
  // A merged sample is written as the first source added writes it.
  EXPECT_THAT(text, testing::HasSubstr("\nb_total 22\n"));
}

// Names of series in known families and labels, each written in one of the
// ways that name its series, and the exposition those names must give.
struct SeriesModel {
  std::vector<std::pair<std::string, unsigned int>> names;
  // By family, by labels as written in the exposition: the sum.
  std::map<std::string, std::map<std::string, std::uint64_t>> series;

  [[nodiscard]] std::string exposition() const {
    std::string text;
    for (const auto& [family, samples] : series) {
      text += default_header(family);
      for (const auto& [labels, sum] : samples) {
        text += family + labels + " " + std::to_string(sum) + "\n";
      }
    }
    return text;
  }
};

// `shuffled`: every name with its labels in an order of its own, so that
// the names' order tells little of their series' order. Otherwise every
// name writes a label with many values before one with three, so that the
// series come as a few sorted runs interleaved.
SeriesModel make_series(std::size_t count, bool shuffled, std::uint32_t seed) {
  std::mt19937 random(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  // Families that prefix one another, so that their byte order differs
  // from the names'; bytes that are escaped, or not ASCII.
  static const std::array<std::string, 4> kFamilies{"req", "req_total", "req:x", "b"};
  static const std::array<std::string, 4> kLabels{"z", "a", "code", "a_b"};
  static const std::array<std::string, 7> kPieces{"a", "b", "\"", "\\", "\n", "\xc3\xa9", " "};
  SeriesModel model;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& family = kFamilies[below(kFamilies.size())];
    std::vector<std::pair<std::string, std::string>> labels;  // name, value
    if (shuffled) {
      for (const auto& label : kLabels) {
        if (below(2) == 0) {
          std::string value;
          for (std::size_t n = below(4); n > 0; --n) {
            value += kPieces[below(kPieces.size())];
          }
          labels.emplace_back(label, value);
        }
      }
      std::shuffle(labels.begin(), labels.end(), random);
    } else {
      labels.emplace_back("z", std::to_string(below(count)));
      labels.emplace_back("a", std::string(1 + below(3), 'x'));
    }
    std::string name = family;
    std::map<std::string, std::string> written;  // as the exposition writes them
    if (!labels.empty() || below(2) == 0) {
      name += '{';
      for (const auto& [label, value] : labels) {
        name += label + "=\"";
        std::string escaped;
        for (const char c : value) {
          if (c == '\\' || c == '"') {
            name += '\\';
            escaped += '\\';
          }
          if (c == '\n') {
            name += below(2) == 0 ? "\n" : "\\n";  // raw or escaped
            escaped += "\\n";
          } else {
            name += c;
            escaped += c;
          }
        }
        name += "\",";
        if (!value.empty()) {
          written.emplace(label, escaped);
        }
      }
      if (!labels.empty() && below(4) != 0) {
        name.pop_back();  // the trailing comma, most of the time
      }
      name += '}';
    }
    std::string key;
    for (const auto& [label, escaped] : written) {
      key += key.empty() ? '{' : ',';
      key.append(label).append("=\"").append(escaped) += '"';
    }
    if (!key.empty()) {
      key += '}';
    }
    const auto count_of = static_cast<unsigned int>(below(1000));
    model.names.emplace_back(name, count_of);
    model.series[family][key] += count_of;
  }
  return model;
}

struct SizeCase {
  const char* what;
  std::size_t names;
  bool shuffled;
};

std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.what; }

class SeriesSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(SeriesSizeTest, SortsAndMergesAsTheSeriesRequire) {
  const SeriesModel model = make_series(GetParam().names, GetParam().shuffled, 20261224);
  velnora::Metrics registry;
  for (const auto& [name, count] : model.names) {
    registry.add(name, count);
  }
  PrometheusExposition exposition;
  exposition.add(PrometheusSeries(PrometheusFamily("other", "n")), registry);
  const std::string text = exposition.render();
  EXPECT_EQ(text, model.exposition() + fallback_group({{"other", 0}}));
  std::vector<velnora_test::Family> families;
  EXPECT_EQ(velnora_test::parse_exposition(text, families), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, SeriesSizeTest,
                         testing::Values(SizeCase{"none", 0, true}, SizeCase{"one", 1, true},
                                         SizeCase{"two", 2, true},
                                         SizeCase{"hundreds_in_runs", 300, false},
                                         SizeCase{"hundreds_shuffled", 300, true},
                                         SizeCase{"thousands_in_runs", 5000, false},
                                         SizeCase{"thousands_shuffled", 5000, true}),
                         velnora_test::CaseName());

TEST(PrometheusSeriesTest, WritesLongNamesAndManyLabels) {
  const std::string value(1 << 20, 'v');
  std::string many = "f{";
  std::string sorted = "f{";
  constexpr int kLabels = 2000;
  // Appended piece by piece: g++ 12 at C++20 warns wrongly (-Wrestrict) of
  // a literal added to a temporary string.
  const auto append_label = [](std::string& out, int i) {
    out += 'l';
    out += std::to_string(10000 + i);
    out += "=\"";
    out += std::to_string(i);
    out += "\",";
  };
  for (int i = kLabels - 1; i >= 0; --i) {
    append_label(many, i);
  }
  for (int i = 0; i < kLabels; ++i) {
    append_label(sorted, i);
  }
  many.back() = '}';
  sorted.back() = '}';
  EXPECT_EQ(render_series({{R"(g{v=")" + value + "\"}", 1}, {many, 2}}),
            default_header("f") + sorted + " 2\n" + default_header("g") + "g{v=\"" + value +
                "\"} 1\n" + fallback_group({{"other", 0}}));
}

// A family of one `PrometheusFamily` keeps its names' order, as the family
// alone writes it. Given samples by a series view too, its samples are in
// the order of their series: a name percent-encoded under a label that
// sorts after the marker is the series with the marker first, by which it
// sorts and merges; under a label before the marker, the series as its
// line has it.
TEST(PrometheusExpositionTest, SortsAndMergesAFamilyBySeriesOnlyWhenOthersGiveItSamples) {
  velnora::Metrics family;
  velnora::Metrics series;
  family.add("b", 1);
  family.add("b\xff", 2);
  series.add(R"(zz{zone="b%FF",velnora_encoding="percent"})", 4);
  const std::string header = "# HELP zz Counted by velnora\n# TYPE zz counter\n";
  PrometheusExposition alone;
  alone.add(PrometheusFamily("zz", "zone"), family);
  EXPECT_EQ(alone.render(),
            header + "zz{zone=\"b\"} 1\nzz{zone=\"b%FF\",velnora_encoding=\"percent\"} 2\n");
  PrometheusExposition beside;
  beside.add(PrometheusFamily("zz", "zone"), family);
  beside.add(PrometheusSeries(PrometheusFamily("other", "n")), series);
  EXPECT_EQ(beside.render(),
            header + "zz{zone=\"b%FF\",velnora_encoding=\"percent\"} 6\nzz{zone=\"b\"} 1\n" +
                fallback_group({{"other", 0}}));

  velnora::Metrics before_marker;
  before_marker.add(R"(zz{velnora_encoding="percent",n="b%FF"})", 4);
  before_marker.add(R"(zz{n="a"})", 8);
  PrometheusExposition by_n;
  by_n.add(PrometheusFamily("zz", "n"), family);
  by_n.add(PrometheusSeries(PrometheusFamily("other", "n")), before_marker);
  EXPECT_EQ(by_n.render(), header +
                               "zz{n=\"a\"} 8\nzz{n=\"b\"} 1\n"
                               "zz{n=\"b%FF\",velnora_encoding=\"percent\"} 6\n" +
                               fallback_group({{"other", 0}}));
}

// Families alone are written straight out; beside a series view (even an
// empty one) they go through the merge. Both give the text each family
// gives alone.
TEST(PrometheusExpositionTest, FamiliesAloneGiveTheTextTheyGiveBesideSeries) {
  const std::vector<std::vector<std::string>> cases{
      {"a", "ab", "b", "b_c", "z"},
      // In another order as names than as series; nothing encoded.
      {"GET", "GET /", "GET /items", "say #", "say \"hi\"", "a\\b", "a]"},
      generated_names(20261225),
      // No names: each family is written all the same.
      {}};
  for (const auto& names : cases) {
    velnora::Metrics registry;
    unsigned int n = 0;
    for (const auto& name : names) {
      registry.add(name, ++n);
    }
    velnora::Metrics empty;
    PrometheusExposition alone;
    PrometheusExposition beside;
    for (auto* exposition : {&alone, &beside}) {
      // One label before the marker and one after it.
      exposition->add(PrometheusFamily("f", "n", "F"), registry);
      exposition->add(PrometheusFamily("e", "zone"), registry);
    }
    beside.add(PrometheusSeries(PrometheusFamily("unused", "n")), empty);
    std::string each;
    PrometheusFamily("e", "zone").append_to(each, registry.get_data());
    PrometheusFamily("f", "n", "F").append_to(each, registry.get_data());
    const std::string from = names.empty() ? "" : names[0];
    EXPECT_EQ(alone.render(), each) << names.size() << " names from " << from;
    EXPECT_EQ(beside.render(), each + fallback_group({{"unused", 0}}))
        << names.size() << " names from " << from;
  }
}

// A view's fallback family is written as a `PrometheusFamily` of the same
// names writes it, in the names' order, which is not the order of their
// lines: `a"` comes before `a#`, though `a\"` sorts after `a#`.
TEST(PrometheusSeriesTest, WritesItsFallbackInTheNamesOrder) {
  EXPECT_EQ(render_series({{"a\"", 1}, {"a#", 2}, {"", 3}}),
            "# HELP other Counted by velnora\n# TYPE other counter\n"
            "other{n=\"\"} 3\nother{n=\"a\\\"\"} 1\nother{n=\"a#\"} 2\n" +
                fallback_group({{"other", 3}}));
  const PrometheusSeries view(PrometheusFamily("other", "n"));
  PrometheusTotals unseries;
  std::uint64_t n = 0;
  for (auto& name : generated_names(20261226)) {
    if (!view.is_series(name)) {
      unseries.emplace(std::move(name), ++n);
    }
  }
  ASSERT_GT(unseries.size(), 4000U);
  std::string expected;
  PrometheusFamily("other", "n").append_to(expected, unseries);
  EXPECT_EQ(render_series(unseries), expected + fallback_group({{"other", unseries.size()}}));
}

// A render that begins straight and must start again by sorting (a name
// whose series sorts before one written already), into a text holding
// bytes of its own: the sorted text alone, render after render.
TEST(PrometheusExpositionTest, RendersIntoAGivenTextWhenItMustStartAgain) {
  velnora::Metrics registry;
  registry.add(R"(f{a="1"})", 1);
  registry.add(R"(f{b="0",a="0"})", 2);  // the series f{a="0",b="0"}
  registry.add(R"(g{a="1"})", 3);
  PrometheusExposition exposition;
  exposition.add(PrometheusSeries(PrometheusFamily("other", "n")), registry);
  const std::string expected = default_header("f") + "f{a=\"0\",b=\"0\"} 2\nf{a=\"1\"} 1\n" +
                               default_header("g") + "g{a=\"1\"} 3\n" +
                               fallback_group({{"other", 0}});
  // The first render tries the straight way; so does every 16th.
  for (int round = 0; round < 17; ++round) {
    std::string text(4096, '#');
    exposition.render({}, text);
    EXPECT_EQ(text, expected) << "round " << round;
  }
}

// A group's help is the first given in the order the sources were added,
// a family's own or an entry of a series view's help alike.
TEST(PrometheusExpositionTest, TakesAGroupsHelpFromTheFirstSourceAddedThatGivesOne) {
  for (const bool view_first : {true, false}) {
    velnora::Metrics series;
    velnora::Metrics family;
    series.add(R"(jobs_total{queue="fast"})", 1);
    family.add("slow", 2);
    const PrometheusSeries view(PrometheusFamily("other", "n"), {{"jobs_total", "From the view"}});
    const PrometheusFamily own("jobs_total", "queue", "From the family");
    PrometheusExposition exposition;
    if (view_first) {
      exposition.add(view, series);
      exposition.add(own, family);
    } else {
      exposition.add(own, family);
      exposition.add(view, series);
    }
    EXPECT_EQ(exposition.render(),
              std::string("# HELP jobs_total ") +
                  (view_first ? "From the view" : "From the family") +
                  "\n# TYPE jobs_total counter\n"
                  "jobs_total{queue=\"fast\"} 1\njobs_total{queue=\"slow\"} 2\n" +
                  fallback_group({{"other", 0}}))
        << (view_first ? "the view first" : "the family first");
  }
}

// A family that no source gives a help text for, or only an empty one, is
// written with the default rather than a bare `# HELP family` line, which
// promtool reports as "no help text"; and an empty help does not hide one
// given by a source added later. Each case adds its sources, one registry
// each, in order, and renders.
struct DefaultHelpCase {
  const char* what;
  void (*add)(PrometheusExposition& exposition, std::vector<velnora::Metrics>& registries);
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const DefaultHelpCase& c) { return os << c.what; }

class DefaultHelpTest : public testing::TestWithParam<DefaultHelpCase> {};

TEST_P(DefaultHelpTest, WritesTheDefaultForAFamilyGivenNoHelp) {
  std::vector<velnora::Metrics> registries(2);  // never resized: the exposition keeps references
  PrometheusExposition exposition;
  GetParam().add(exposition, registries);
  EXPECT_EQ(exposition.render(), GetParam().text);
}

std::vector<DefaultHelpCase> default_help_cases() {
  return {DefaultHelpCase{"family_without_help",
                          [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
                            r[0].add("fast");
                            e.add(PrometheusFamily("jobs_total", "queue"), r[0]);
                          },
                          "# HELP jobs_total Counted by velnora\n"
                          "# TYPE jobs_total counter\n"
                          "jobs_total{queue=\"fast\"} 1\n"},
          DefaultHelpCase{"empty_family_without_help",
                          [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
                            e.add(PrometheusFamily("jobs_total", "queue", ""), r[0]);
                          },
                          "# HELP jobs_total Counted by velnora\n"
                          "# TYPE jobs_total counter\n"},
          DefaultHelpCase{"fallback_without_help",
                          [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
                            r[0].add("not a series");
                            e.add(PrometheusSeries(PrometheusFamily("other_total", "name")), r[0]);
                          },
                          "# HELP other_total Counted by velnora\n"
                          "# TYPE other_total counter\n"
                          "other_total{name=\"not a series\"} 1\n" +
                              fallback_group({{"other_total", 1}})},
          DefaultHelpCase{"series_without_an_entry",
                          [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
                            r[0].add(R"(jobs_total{queue="fast"})");
                            e.add(PrometheusSeries(PrometheusFamily("other_total", "name", "Other"),
                                                   {{"done_total", "Done"}}),
                                  r[0]);
                          },
                          "# HELP jobs_total Counted by velnora\n"
                          "# TYPE jobs_total counter\n"
                          "jobs_total{queue=\"fast\"} 1\n" +
                              fallback_group({{"other_total", 0}})},
          DefaultHelpCase{"series_with_an_empty_entry",
                          [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
                            r[0].add(R"(jobs_total{queue="fast"})");
                            e.add(PrometheusSeries(PrometheusFamily("other_total", "name", "Other"),
                                                   {{"jobs_total", ""}}),
                                  r[0]);
                          },
                          "# HELP jobs_total Counted by velnora\n"
                          "# TYPE jobs_total counter\n"
                          "jobs_total{queue=\"fast\"} 1\n" +
                              fallback_group({{"other_total", 0}})},
          DefaultHelpCase{"family_without_help_then_a_view_with_help",
                          [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
                            r[0].add("slow", 2);
                            r[1].add(R"(jobs_total{queue="fast"})");
                            e.add(PrometheusFamily("jobs_total", "queue"), r[0]);
                            e.add(PrometheusSeries(PrometheusFamily("other_total", "name"),
                                                   {{"jobs_total", "From the view"}}),
                                  r[1]);
                          },
                          "# HELP jobs_total From the view\n"
                          "# TYPE jobs_total counter\n"
                          "jobs_total{queue=\"fast\"} 1\n"
                          "jobs_total{queue=\"slow\"} 2\n" +
                              fallback_group({{"other_total", 0}})},
          DefaultHelpCase{"an_empty_entry_then_a_family_with_help",
                          [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
                            r[0].add(R"(jobs_total{queue="fast"})");
                            r[1].add("slow", 2);
                            e.add(PrometheusSeries(PrometheusFamily("other_total", "name"),
                                                   {{"jobs_total", ""}}),
                                  r[0]);
                            e.add(PrometheusFamily("jobs_total", "queue", "From the family"), r[1]);
                          },
                          "# HELP jobs_total From the family\n"
                          "# TYPE jobs_total counter\n"
                          "jobs_total{queue=\"fast\"} 1\n"
                          "jobs_total{queue=\"slow\"} 2\n" +
                              fallback_group({{"other_total", 0}})},
          DefaultHelpCase{"fallback_without_help_then_a_view_with_help_for_it",
                          [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
                            r[0].add("not a series");
                            r[1].add(R"(other_total{name="x"})");
                            e.add(PrometheusSeries(PrometheusFamily("other_total", "name")), r[0]);
                            e.add(PrometheusSeries(PrometheusFamily("more_total", "name"),
                                                   {{"other_total", "From the second view"}}),
                                  r[1]);
                          },
                          "# HELP other_total From the second view\n"
                          "# TYPE other_total counter\n"
                          "other_total{name=\"not a series\"} 1\n"
                          "other_total{name=\"x\"} 1\n" +
                              fallback_group({{"more_total", 0}, {"other_total", 1}})}};
}

INSTANTIATE_TEST_SUITE_P(Sources, DefaultHelpTest, testing::ValuesIn(default_help_cases()),
                         velnora_test::CaseName());

// Every render exports cumulative totals, whichever way the registry is
// laid out: a drain by the registry's reporter lowers nothing.
TEST(PrometheusExpositionTest, ADrainLowersNothingInEitherLayout) {
  for (const bool series : {false, true}) {
    velnora::Metrics registry;
    PrometheusExposition exposition;
    if (series) {
      exposition.add(PrometheusSeries(PrometheusFamily("other", "n")), registry);
    } else {
      exposition.add(PrometheusFamily("f", "n"), registry);
    }
    EXPECT_TRUE(registry.keeps_cumulative());
    const std::string name = series ? R"(f{n="a"})" : "a";
    const std::string header =
        series ? default_header("f") : "# HELP f Counted by velnora\n# TYPE f counter\n";
    const std::string end = series ? fallback_group({{"other", 0}}) : "";
    const auto text = [&header, &end](const char* sample) {
      std::string whole = header;
      whole += sample;
      whole += end;
      return whole;
    };
    registry.add(name, 100);
    EXPECT_EQ(exposition.render(), text("f{n=\"a\"} 100\n")) << series;
    registry.add(name, 20);
    static_cast<void>(registry.get_data_and_clear());
    EXPECT_EQ(exposition.render(), text("f{n=\"a\"} 120\n")) << series;
    registry.add(name, 5);
    EXPECT_EQ(exposition.render(), text("f{n=\"a\"} 125\n")) << series;
  }
}

// A view without some labels takes every name that holds one of them into
// its fallback, wherever the label stands among the name's; each call adds
// to the labels of the view it is called on.
TEST(PrometheusSeriesTest, WithoutLabelsTakesNamesHoldingThemIntoTheFallback) {
  const PrometheusSeries all(PrometheusFamily("other", "n"));
  const PrometheusSeries view = all.without_labels({"job"}).without_labels({"instance", "zone"});
  EXPECT_THAT(view.without_labels(), testing::ElementsAre("job", "instance", "zone"));
  EXPECT_THAT(all.without_labels(), testing::IsEmpty());
  for (const auto& [name, series] :
       std::vector<std::pair<std::string, bool>>{{R"(f{job="x"})", false},
                                                 {R"(f{a="1",instance="x"})", false},
                                                 {R"(f{zone="1",a="1"})", false},
                                                 {R"(f{c="3",b="2",job="x",})", false},
                                                 {R"(f{a="1"})", true},
                                                 {R"(f{jobs="1",zone_="2",_instance="3"})", true},
                                                 {"f", true}}) {
    ASSERT_TRUE(all.is_series(name)) << name;
    EXPECT_EQ(view.is_series(name), series) << name;
    std::string expected;
    if (series) {
      all.append_to(expected, {{name, 1}});
    } else {
      PrometheusFamily("other", "n").append_to(expected, PrometheusTotals{{name, 1}});
      expected += fallback_group({{"other", 1}});
    }
    std::string out;
    view.append_to(out, {{name, 1}});
    EXPECT_EQ(out, expected) << name;
  }
}

// Lines whose escapes, percent-encoded bytes and 20-digit counts fall at
// every offset of the room the text has as it grows, in help texts, names
// and series values: every byte lands where it belongs, and none past it.
TEST(PrometheusWriterTest, WritesEveryByteWhereverTheRoomRunsOut) {
  const std::string count = " 18446744073709551615\n";
  for (const char c : {'\\', '"', '\n', '\xff'}) {
    // How `c` is written in a label value, and in a help text.
    std::string value_form = "%FF";
    if (c != '\xff') {
      value_form = c == '\n' ? "\\n" : std::string{'\\', c};
    }
    const std::string help_form = c == '"' ? "\"" : value_form;
    for (std::size_t k = 0; k < 8; ++k) {
      for (std::size_t m = 0; m < 160; ++m) {
        const std::string name = std::string(k, 'a') + std::string(m, c);
        const bool encoded = c == '\xff' && m > 0;
        // What follows `{n="` or `{a="` on the name's line, and the help.
        std::string rest(k, 'a');
        std::string help(k, 'a');
        for (std::size_t i = 0; i < m; ++i) {
          rest += value_form;
          help += help_form;
        }
        rest += encoded ? R"(",velnora_encoding="percent"})" : "\"}";
        rest += count;
        const PrometheusTotals totals{{name, UINT64_MAX}};
        const std::string context = std::to_string(k) + " + " + std::to_string(m) + " of " +
                                    std::to_string(static_cast<unsigned char>(c));

        std::string out;
        PrometheusFamily("f", "n", c == '\xff' ? "" : name).append_to(out, totals);
        // No help, or an empty one, is written as the default.
        std::string expected = "# HELP f ";
        expected.append(c != '\xff' && !name.empty() ? help : "Counted by velnora");
        expected.append("\n# TYPE f counter\nf{n=\"").append(rest);
        ASSERT_EQ(out, expected) << context;

        if (m > 0 || k == 0) {  // not the series `a...a`
          ASSERT_EQ(render_series(totals),
                    std::string("# HELP other Counted by velnora\n# TYPE other counter\nother{n=\"")
                        .append(rest)
                        .append(fallback_group({{"other", 1}})))
              << context;
        }
        if (c != '\xff') {
          // The same bytes as a series value, escaped or (a newline) raw.
          std::string series = "f{a=\"" + std::string(k, 'a');
          for (std::size_t i = 0; i < m; ++i) {
            series += c == '\n' ? "\n" : value_form;
          }
          series += "\"}";
          std::string line = default_header("f");
          line.append(name.empty() ? "f" + count : "f{a=\"" + rest);
          ASSERT_EQ(render_series({{series, UINT64_MAX}}), line + fallback_group({{"other", 0}}))
              << context;
        }
      }
    }
  }
}

// Names that are series as written (labels in order, none empty), in
// families that prefix one another, so that families begin out of their
// byte order, with names that are no series among them when
// `with_fallback`: the render writes these straight, setting aside and
// moving what begins out of place.
struct CanonicalModel {
  std::vector<std::pair<std::string, unsigned int>> names;
  std::string exposition;  // through one view, "other"
  std::string counters;    // its counter families alone
  std::uint64_t fallbacks = 0;
};

CanonicalModel make_canonical(std::size_t count, bool with_fallback, std::uint32_t seed) {
  std::mt19937 random(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  static const std::array<std::string, 4> kFamilies{"req", "req_total", "req:x", "b"};
  std::map<std::string, std::map<std::string, unsigned int>> series;  // family, labels: count
  std::map<std::string, unsigned int> others;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<unsigned int>(below(1000));
    if (with_fallback && below(5) == 0) {
      std::string name = "not a series ";
      name += std::to_string(i);
      others.emplace(name, n);
      continue;
    }
    const std::string& family = kFamilies[below(kFamilies.size())];
    std::string labels;
    if (below(8) != 0) {
      labels = R"({a=")";
      labels += std::to_string(i);
      labels += below(2) == 0 ? R"(\"q\")" : "\xc3\xa9";
      labels += "\",code=\"";
      labels += std::to_string(below(5));
      labels += "\"}";
    }
    if (series[family].emplace(labels, n).second) {
      continue;
    }
    series[family].erase(labels);  // a bare family, met twice: once only
  }
  CanonicalModel model;
  std::map<std::string, std::string> groups;  // by family
  for (const auto& [family, samples] : series) {
    std::string& group = groups[family];
    group = default_header(family);
    for (const auto& [labels, n] : samples) {
      model.names.emplace_back(family + labels, n);
      group += family + labels + " " + std::to_string(n) + "\n";
    }
  }
  if (!others.empty()) {
    std::string& group = groups["other"];
    group = "# HELP other Counted by velnora\n# TYPE other counter\n";
    for (const auto& [name, n] : others) {
      model.names.emplace_back(name, n);
      group += "other{n=\"" + name + "\"} " + std::to_string(n) + "\n";
    }
  }
  for (const auto& [family, group] : groups) {
    model.counters += group;
  }
  model.fallbacks = others.size();
  model.exposition = model.counters + fallback_group({{"other", model.fallbacks}});
  return model;
}

struct CanonicalCase {
  const char* what;
  std::size_t names;
  bool with_fallback;
};

std::ostream& operator<<(std::ostream& os, const CanonicalCase& c) { return os << c.what; }

class CanonicalSeriesTest : public testing::TestWithParam<CanonicalCase> {};

// Rendered again and again, each time reserving for the last, while the
// registry grows past what the last reserved: the same text as the model,
// and as sorting every sample gives.
TEST_P(CanonicalSeriesTest, GivesTheTextTheModelGivesRenderAfterRender) {
  const CanonicalModel model = make_canonical(GetParam().names, GetParam().with_fallback, 77);
  velnora::Metrics registry;
  PrometheusExposition exposition;
  exposition.add(PrometheusSeries(PrometheusFamily("other", "n")), registry);
  for (std::size_t i = 0; i < model.names.size() / 2; ++i) {
    registry.add(model.names[i].first, model.names[i].second);
  }
  const std::string half = exposition.render();
  for (std::size_t i = model.names.size() / 2; i < model.names.size(); ++i) {
    registry.add(model.names[i].first, model.names[i].second);
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(exposition.render(), model.exposition) << "round " << round;
  }
  // The same totals, each series given twice (by two sources), can only
  // be written by sorting and summing.
  std::vector<PrometheusTotals> totals(2);
  for (const auto& [name, n] : model.names) {
    totals[0].emplace(name, n);
    if (name.rfind("not a series", 0) != 0) {
      totals[1].emplace(name, 0);
    }
  }
  velnora::Metrics unused;
  PrometheusExposition twice;
  twice.add(PrometheusSeries(PrometheusFamily("other", "n")), unused);
  twice.add(PrometheusSeries(PrometheusFamily("more", "n")), unused);
  std::string summed = twice.render({&totals[0], &totals[1]});
  EXPECT_EQ(summed, model.counters + fallback_group({{"more", 0}, {"other", model.fallbacks}}));
  EXPECT_LE(half.size(), model.exposition.size());
}

// Into a text given: whatever it held, with more room than the render
// needs or less, the text a new string gets; and, render after render into
// the same text, the same buffer once it holds what a render reserves.
TEST_P(CanonicalSeriesTest, RendersIntoTheTextItIsGivenAsIntoANewOne) {
  const CanonicalModel model = make_canonical(GetParam().names, GetParam().with_fallback, 78);
  velnora::Metrics registry;
  PrometheusExposition exposition;
  exposition.add(PrometheusSeries(PrometheusFamily("other", "n")), registry);
  for (const auto& [name, n] : model.names) {
    registry.add(name, n);
  }
  std::string roomy(3 * model.exposition.size() + 5000, '#');
  exposition.render({}, roomy);
  EXPECT_EQ(roomy, model.exposition);
  std::string cramped = "stale";
  exposition.render({}, cramped);
  EXPECT_EQ(cramped, model.exposition);
  const char* const buffer = cramped.data();
  for (int round = 0; round < 3; ++round) {
    exposition.render({}, cramped);
    EXPECT_EQ(cramped, model.exposition) << "round " << round;
    EXPECT_EQ(cramped.data(), buffer) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CanonicalSeriesTest,
                         testing::Values(CanonicalCase{"one", 1, false},
                                         CanonicalCase{"hundreds", 300, false},
                                         CanonicalCase{"hundreds_with_fallback", 300, true},
                                         CanonicalCase{"thousands", 5000, false},
                                         CanonicalCase{"thousands_with_fallback", 5000, true}),
                         velnora_test::CaseName());

// OpenMetrics.

using velnora::PrometheusFormat;

PrometheusExposition::RenderOptions openmetrics(bool created = false) {
  PrometheusExposition::RenderOptions options;
  options.format = PrometheusFormat::kOpenMetrics;
  options.created = created;
  return options;
}

// A text-format exposition as OpenMetrics writes it: each family's HELP and
// TYPE lines name it without `_total`, its samples end in `_total`, `"` is
// escaped in help, families come in the byte order of their samples' names,
// and `# EOF` ends it. Gauge families, the samples about the sources, keep
// their names and their place after the counters. For tables whose
// families become no other's.
std::string as_openmetrics(const std::string& text) {
  std::map<std::string, std::string> groups;  // by sample name
  std::string gauges;
  std::string* group = nullptr;
  std::string family;
  std::string sample;
  bool gauge = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# HELP velnora_", 0) == 0 || (gauge && line.rfind("# HELP ", 0) != 0)) {
      gauge = true;
      gauges += line + "\n";
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) {
      const std::size_t name_end = line.find(' ', 7);
      family = line.substr(7, name_end - 7);
      const bool total = family.size() > 6 && family.substr(family.size() - 6) == "_total";
      const std::string name = total ? family.substr(0, family.size() - 6) : family;
      sample = name + "_total";
      std::string help;
      for (const char c : line.substr(name_end + 1)) {
        help += c == '"' ? "\\\"" : std::string(1, c);
      }
      group = &groups[sample];
      group->append("# HELP ").append(name).append(" ").append(help).append("\n");
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      *group += "# TYPE " + sample.substr(0, sample.size() - 6) + " counter\n";
      continue;
    }
    *group += sample + line.substr(family.size()) + "\n";
  }
  std::string out;
  for (const auto& [name, lines] : groups) {
    out += lines;
  }
  return out + gauges + "# EOF\n";
}

TEST_P(NameTest, GivesTheSameSampleInOpenMetrics) {
  velnora::Metrics registry;
  registry.add(GetParam().name, 7);
  PrometheusExposition exposition;
  exposition.add(PrometheusFamily("f", "n"), registry);
  EXPECT_EQ(
      exposition.render(openmetrics()),
      as_openmetrics("# HELP f Counted by velnora\n# TYPE f counter\n" + GetParam().line + "\n"));
}

TEST_P(SeriesNameTest, GivesTheSameSampleInOpenMetrics) {
  const SeriesCase& c = GetParam();
  const std::string family = c.line.substr(0, c.line.find_first_of("{ "));
  const std::string header = family != "other"
                                 ? default_header(family)
                                 : "# HELP other Counted by velnora\n# TYPE other counter\n";
  velnora::Metrics unused;
  PrometheusExposition exposition;
  exposition.add(PrometheusSeries(PrometheusFamily("other", "n")), unused);
  const PrometheusTotals totals{{c.name, 7}};
  EXPECT_EQ(exposition.render({&totals}, openmetrics()),
            as_openmetrics(header + c.line + "\n" +
                           fallback_group({{"other", family != "other" ? 0 : 1}})));
}

TEST_P(MergeTest, GivesOneSampleOfTheirSumInOpenMetrics) {
  velnora::Metrics unused;
  PrometheusExposition exposition;
  exposition.add(PrometheusSeries(PrometheusFamily("other", "n")), unused);
  EXPECT_EQ(
      exposition.render({&GetParam().totals}, openmetrics()),
      as_openmetrics(default_header("f") + GetParam().samples + fallback_group({{"other", 0}})));
}

TEST_P(DefaultHelpTest, WritesTheDefaultInOpenMetricsToo) {
  std::vector<velnora::Metrics> registries(2);
  PrometheusExposition exposition;
  GetParam().add(exposition, registries);
  EXPECT_EQ(exposition.render(openmetrics()), as_openmetrics(GetParam().text));
}

// Texts that only OpenMetrics writes so, each case's sources added in order.
struct OpenMetricsCase {
  const char* what;
  void (*add)(PrometheusExposition& exposition, std::vector<velnora::Metrics>& registries);
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const OpenMetricsCase& c) { return os << c.what; }

class OpenMetricsTest : public testing::TestWithParam<OpenMetricsCase> {};

TEST_P(OpenMetricsTest, WritesExactlyThisText) {
  std::vector<velnora::Metrics> registries(2);
  PrometheusExposition exposition;
  GetParam().add(exposition, registries);
  ASSERT_TRUE(exposition.renders_openmetrics());
  EXPECT_EQ(exposition.render(openmetrics()), GetParam().text);
  // Rendered again, from what the first render learnt: the same.
  EXPECT_EQ(exposition.render(openmetrics()), GetParam().text);
}

std::vector<OpenMetricsCase> openmetrics_cases() {
  return {
      {"no_sources", [](PrometheusExposition&, std::vector<velnora::Metrics>&) {}, "# EOF\n"},
      {"empty_family",
       [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
         e.add(PrometheusFamily("jobs_total", "queue", "Jobs"), r[0]);
       },
       "# HELP jobs Jobs\n# TYPE jobs counter\n# EOF\n"},
      {"family_without_total_gets_total_samples",
       [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
         r[0].add("GET /", 3);
         r[0].add("", 1);
         e.add(PrometheusFamily("requests", "route", "Requests"), r[0]);
       },
       "# HELP requests Requests\n# TYPE requests counter\n"
       "requests_total{route=\"\"} 1\nrequests_total{route=\"GET /\"} 3\n# EOF\n"},
      {"help_escapes_quotes",
       [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
         r[0].add("a");
         e.add(PrometheusFamily("f_total", "n", "Say \"hi\" \\ then\nmore"), r[0]);
       },
       "# HELP f Say \\\"hi\\\" \\\\ then\\nmore\n# TYPE f counter\nf_total{n=\"a\"} 1\n# EOF\n"},
      // `f` and `f_total` are one family: their samples merge by series.
      {"family_and_its_total_are_one",
       [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
         r[0].add("a", 1);
         r[1].add(R"(f_total{n="a"})", 2);
         r[1].add(R"(f_total{n="b"})", 4);
         r[1].add(R"(f{n="c"})", 8);
         e.add(PrometheusFamily("f", "n", "From the family"), r[0]);
         e.add(PrometheusSeries(PrometheusFamily("other_total", "name")), r[1]);
       },
       "# HELP f From the family\n# TYPE f counter\n"
       "f_total{n=\"a\"} 3\nf_total{n=\"b\"} 4\nf_total{n=\"c\"} 8\n" +
           fallback_group({{"other_total", 0}}) + "# EOF\n"},
      // The family met later, `x_total` (named `x`), would own the sample
      // name `x_created` of the family `x_created`: its names go to the
      // fallback.
      {"a_clashing_series_family_goes_to_the_fallback",
       [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
         r[0].add(R"(x_created_total{a="1"})", 2);
         r[0].add(R"(x_total{a="1"})", 1);
         e.add(PrometheusSeries(PrometheusFamily("other_total", "name")), r[0]);
       },
       "# HELP other Counted by velnora\n# TYPE other counter\n"
       "other_total{name=\"x_total{a=\\\"1\\\"}\"} 1\n"
       "# HELP x_created Counted by velnora\n# TYPE x_created counter\n"
       "x_created_total{a=\"1\"} 2\n" +
           fallback_group({{"other_total", 1}}) + "# EOF\n"},
      // Beside a family laid out as one, a series family that clashes
      // gives way, whichever comes first.
      {"a_series_family_gives_way_to_a_family",
       [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
         r[0].add(R"(x_created{a="1"})", 2);
         r[1].add("b", 1);
         e.add(PrometheusSeries(PrometheusFamily("other_total", "name")), r[0]);
         e.add(PrometheusFamily("x_total", "n"), r[1]);
       },
       "# HELP other Counted by velnora\n# TYPE other counter\n"
       "other_total{name=\"x_created{a=\\\"1\\\"}\"} 2\n"
       "# HELP x Counted by velnora\n# TYPE x counter\nx_total{n=\"b\"} 1\n" +
           fallback_group({{"other_total", 1}}) + "# EOF\n"},
      // `a_b_total` before `a_total`, though `a` comes before `a_b_total`.
      {"families_in_the_order_of_their_samples",
       [](PrometheusExposition& e, std::vector<velnora::Metrics>& r) {
         r[0].add(R"(a{x="1"})", 1);
         r[0].add(R"(a_b_total{x="1"})", 2);
         e.add(PrometheusSeries(PrometheusFamily("other_total", "name")), r[0]);
       },
       "# HELP a_b Counted by velnora\n# TYPE a_b counter\na_b_total{x=\"1\"} 2\n"
       "# HELP a Counted by velnora\n# TYPE a counter\na_total{x=\"1\"} 1\n" +
           fallback_group({{"other_total", 0}}) + "# EOF\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Sources, OpenMetricsTest, testing::ValuesIn(openmetrics_cases()),
                         velnora_test::CaseName());

// Families laid out as one (or fallbacks) whose names would be each other's
// in OpenMetrics cannot be written in it; the text format still can.
TEST(OpenMetricsTest, RefusesFamiliesWhoseNamesWouldBeEachOthers) {
  for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
           {"x", "x_created"}, {"x_created_total", "x_total"}, {"x_total", "x_total_total"}}) {
    velnora::Metrics a;
    velnora::Metrics b;
    a.add("n");
    PrometheusExposition exposition;
    exposition.add(PrometheusFamily(first, "n"), a);
    EXPECT_TRUE(exposition.renders_openmetrics());
    exposition.add(PrometheusSeries(PrometheusFamily(second, "n")), b);
    EXPECT_FALSE(exposition.renders_openmetrics()) << first << " " << second;
    try {
      static_cast<void>(exposition.render(openmetrics()));
      ADD_FAILURE() << "rendered " << first << " beside " << second;
    } catch (const std::invalid_argument& e) {
      std::string both = "\"";
      both.append(first).append("\" and \"").append(second).append("\"");
      EXPECT_THAT(e.what(), testing::HasSubstr(both));
    }
    EXPECT_THAT(exposition.render(), testing::HasSubstr(first + "{n=\"n\"} 1\n"));
  }
  // `x` and `x_total` are one family, which can be written.
  velnora::Metrics a;
  velnora::Metrics b;
  PrometheusExposition merged;
  merged.add(PrometheusFamily("x", "n"), a);
  merged.add(PrometheusFamily("x_total", "m"), b);
  EXPECT_TRUE(merged.renders_openmetrics());
}

// The milliseconds since the epoch, now.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits, within a second, for the clock to pass `ms`.
void wait_past(std::int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (now_ms() <= ms && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

// `text` with every `_created` value checked to be the time of a source
// added between `earliest` and `latest` (in ms), and replaced by "T" (or,
// for a second time, "U").
std::string with_created_times(const std::string& text, std::int64_t earliest,
                               std::int64_t latest) {
  std::string out;
  std::vector<std::string> seen;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.rfind(' ');
    if (line.find("_created") != std::string::npos && line[0] != '#') {
      const std::string value = line.substr(space + 1);
      const double seconds = std::stod(value);
      EXPECT_EQ(value.size() - value.find('.'), 4U) << value;  // three decimals
      EXPECT_GE(seconds * 1000, static_cast<double>(earliest) - 1) << value;
      EXPECT_LE(seconds * 1000, static_cast<double>(latest) + 1) << value;
      auto found = std::find(seen.begin(), seen.end(), value);
      if (found == seen.end()) {
        seen.push_back(value);
        found = seen.end() - 1;
      }
      line = line.substr(0, space + 1) + (found == seen.begin() ? "T" : "U");
    }
    out += line + "\n";
  }
  return out;
}

TEST(OpenMetricsTest, WritesCreatedOnlyWhenAskedForItsSourcesTime) {
  velnora::Metrics first;
  velnora::Metrics second;
  first.add("a", 1);
  first.add("b", 2);
  second.add(R"(f_total{n="a"})", 4);
  second.add(R"(g_total{z="2",y="1"})", 8);  // written sorted: by sorting every sample
  second.add("not a series", 16);
  PrometheusExposition exposition;
  const std::int64_t before = now_ms();
  exposition.add(PrometheusFamily("f", "n"), first);
  const std::int64_t between = now_ms();
  wait_past(between);
  exposition.add(PrometheusSeries(PrometheusFamily("other_total", "name")), second);
  const std::int64_t after = now_ms();
  const std::string plain = exposition.render(openmetrics());
  EXPECT_EQ(plain,
            "# HELP f Counted by velnora\n# TYPE f counter\n"
            "f_total{n=\"a\"} 5\nf_total{n=\"b\"} 2\n"
            "# HELP g Counted by velnora\n# TYPE g counter\ng_total{y=\"1\",z=\"2\"} 8\n"
            "# HELP other Counted by velnora\n# TYPE other counter\n"
            "other_total{name=\"not a series\"} 16\n" +
                fallback_group({{"other_total", 1}}) + "# EOF\n");
  EXPECT_EQ(exposition.render(openmetrics(false)), plain);
  // The merged sample takes the earlier source's time, T.
  EXPECT_EQ(with_created_times(exposition.render(openmetrics(true)), before, after),
            "# HELP f Counted by velnora\n# TYPE f counter\n"
            "f_total{n=\"a\"} 5\nf_created{n=\"a\"} T\nf_total{n=\"b\"} 2\nf_created{n=\"b\"} T\n"
            "# HELP g Counted by velnora\n# TYPE g counter\n"
            "g_total{y=\"1\",z=\"2\"} 8\ng_created{y=\"1\",z=\"2\"} U\n"
            "# HELP other Counted by velnora\n# TYPE other counter\n"
            "other_total{name=\"not a series\"} 16\nother_created{name=\"not a series\"} U\n" +
                fallback_group({{"other_total", 1}}) + "# EOF\n");
  // Never in the text format.
  PrometheusExposition::RenderOptions text;
  text.created = true;
  EXPECT_EQ(exposition.render(text).find("_created"), std::string::npos);
  // Written straight, as one source of series in order is, the fallback's
  // name (which comes first) set aside and moved after `h`.
  velnora::Metrics straight;
  straight.add(R"(h_total{a="1"})", 3);
  straight.add("h_total");
  straight.add("a b", 5);
  PrometheusExposition one;
  const std::int64_t start = now_ms();
  one.add(PrometheusSeries(PrometheusFamily("other_total", "name")), straight);
  EXPECT_EQ(with_created_times(one.render(openmetrics(true)), start, now_ms()),
            "# HELP h Counted by velnora\n# TYPE h counter\n"
            "h_total 1\nh_created T\nh_total{a=\"1\"} 3\nh_created{a=\"1\"} T\n"
            "# HELP other Counted by velnora\n# TYPE other counter\n"
            "other_total{name=\"a b\"} 5\nother_created{name=\"a b\"} T\n" +
                fallback_group({{"other_total", 1}}) + "# EOF\n");
}

// Every body the tables above produce, by a name of its own: as the text
// format writes it, or OpenMetrics (`_created` on for some).
std::vector<std::pair<std::string, std::string>> table_bodies(bool in_openmetrics) {
  std::vector<std::pair<std::string, std::string>> bodies;
  const auto options = [&](std::size_t n) {
    PrometheusExposition::RenderOptions o;
    if (in_openmetrics) {
      o = openmetrics(n % 2 == 1);
    }
    return o;
  };
  velnora::Metrics unused;
  for (const NameCase& c : name_cases()) {
    PrometheusExposition e;
    e.add(PrometheusFamily("f", "n"), unused);
    const PrometheusTotals totals{{c.name, 7}};
    bodies.emplace_back(std::string("name_") + c.what, e.render({&totals}, options(bodies.size())));
  }
  for (const SeriesCase& c : series_cases()) {
    PrometheusExposition e;
    e.add(PrometheusSeries(PrometheusFamily("other", "n")), unused);
    const PrometheusTotals totals{{c.name, 7}};
    bodies.emplace_back(std::string("series_") + c.what,
                        e.render({&totals}, options(bodies.size())));
  }
  for (const MergeCase& c : merge_cases()) {
    PrometheusExposition e;
    e.add(PrometheusSeries(PrometheusFamily("other", "n")), unused);
    bodies.emplace_back(std::string("merge_") + c.what,
                        e.render({&c.totals}, options(bodies.size())));
  }
  for (const DefaultHelpCase& c : default_help_cases()) {
    std::vector<velnora::Metrics> registries(2);
    PrometheusExposition e;
    c.add(e, registries);
    bodies.emplace_back(std::string("help_") + c.what, e.render(options(bodies.size())));
  }
  if (in_openmetrics) {
    for (const OpenMetricsCase& c : openmetrics_cases()) {
      std::vector<velnora::Metrics> registries(2);
      PrometheusExposition e;
      c.add(e, registries);
      bodies.emplace_back(std::string("openmetrics_") + c.what, e.render(options(bodies.size())));
    }
  }
  PrometheusTotals generated;
  std::uint64_t n = 0;
  for (auto& name : generated_names(20261222)) {
    generated.emplace(std::move(name), ++n);
  }
  for (const bool series : {false, true}) {
    PrometheusExposition e;
    if (series) {
      e.add(PrometheusSeries(PrometheusFamily("other", "n")), unused);
    } else {
      e.add(PrometheusFamily("f", "n"), unused);
    }
    bodies.emplace_back(series ? "generated_as_series" : "generated_as_family",
                        e.render({&generated}, options(bodies.size())));
  }
  for (const bool shuffled : {false, true}) {
    const SeriesModel model = make_series(3000, shuffled, 20261224);
    PrometheusTotals totals;
    for (const auto& [name, count] : model.names) {
      totals[name] += count;
    }
    PrometheusExposition e;
    e.add(PrometheusSeries(PrometheusFamily("other", "n")), unused);
    bodies.emplace_back(shuffled ? "model_shuffled" : "model_in_runs",
                        e.render({&totals}, options(bodies.size())));
  }
  const CanonicalModel canonical = make_canonical(3000, true, 77);
  PrometheusTotals totals(canonical.names.begin(), canonical.names.end());
  PrometheusExposition e;
  e.add(PrometheusSeries(PrometheusFamily("other", "n")), unused);
  bodies.emplace_back("model_canonical", e.render({&totals}, options(bodies.size())));
  return bodies;
}

// Writes each body to a file of its own in a new directory; returns the
// directory.
std::filesystem::path write_bodies(const std::vector<std::pair<std::string, std::string>>& bodies,
                                   const std::string& stem) {
  std::filesystem::path dir = testing::TempDir();
  dir /= stem + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const auto& [name, body] : bodies) {
    std::ofstream(dir / name, std::ios::binary) << body;
  }
  return dir;
}

// What a program printed (standard output and error together), and its
// exit status (-1 when it did not exit, or could not be started).
struct Ran {
  std::string output;
  int status = -1;
};

// Runs `argv[0]` with `argv`, its standard input read from `input` when
// given.
Ran run(std::vector<std::string> argv, const std::string& input = {}) {
  Ran ran;
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) {
    ran.output = "pipe failed";
    return ran;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& arg : argv) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    ran.output = "cannot start " + argv[0];
    return ran;
  }
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      ran.output.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// The strict OpenMetrics parser of python3-prometheus-client takes every
// body the tables give in OpenMetrics, and refuses each cut short of its
// `# EOF`.
TEST(ParserTest, ThePythonClientsStrictParserTakesEveryOpenMetricsBody) {
  const std::string python = VELNORA_OPENMETRICS_PYTHON;
  if (python.empty()) {
    GTEST_SKIP() << "no python3 with prometheus_client (apt-get install python3-prometheus-client)";
  }
  const auto bodies = table_bodies(true);
  ASSERT_GT(bodies.size(), 100U);
  const std::filesystem::path dir = write_bodies(bodies, "openmetrics-");
  std::vector<std::string> argv{python, VELNORA_OPENMETRICS_CHECK};
  for (const auto& [name, body] : bodies) {
    argv.push_back((dir / name).string());
  }
  const Ran ran = run(argv);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_THAT(ran.output, testing::HasSubstr(std::to_string(bodies.size()) + " bodies taken"));
}

// promtool takes every body the tables give in the text format: its lint
// may find names to improve (exit status 3), never a line it cannot parse.
TEST(ParserTest, PromtoolParsesEveryTextBody) {
  const std::string promtool = VELNORA_PROMTOOL_PATH;
  if (promtool.empty()) {
    GTEST_SKIP() << "no promtool (apt-get install --no-install-recommends prometheus)";
  }
  const auto bodies = table_bodies(false);
  const std::filesystem::path dir = write_bodies(bodies, "text-");
  int parsed = 0;
  for (const auto& [name, body] : bodies) {
    const Ran ran = run({promtool, "check", "metrics"}, (dir / name).string());
    EXPECT_TRUE(ran.status == 0 || ran.status == 3) << name << ": " << ran.output;
    EXPECT_THAT(ran.output, testing::Not(testing::HasSubstr("error while linting"))) << name;
    parsed += ran.status == 0 || ran.status == 3 ? 1 : 0;
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(parsed, static_cast<int>(bodies.size()));
}

}  // namespace

namespace {

// Every exposition through a series view says how many of its names went
// to the fallback family, 0 included, one sample per view after every
// counter family, by fallback family name in byte order.
TEST(SourceSamplesTest, EachSeriesViewCountsTheNamesThatWentToItsFallback) {
  velnora::Metrics typos;
  typos.add(R"(http_requests_total{code="200"})", 5);
  typos.add(R"(http_requests_total{code=200})", 2);                  // unquoted
  typos.add(R"(http_requests_total{code='200'})", 1);                // single quotes
  typos.add(R"(http_requests_total{code="200", method="GET"})", 1);  // a space
  velnora::Metrics clean;
  clean.add(velnora::series_name("jobs_total", {{"queue", "fast"}}));
  velnora::Metrics family;
  family.add("x");
  PrometheusExposition exposition;
  exposition.add(PrometheusSeries(PrometheusFamily("z_other_total", "name")), typos);
  exposition.add(PrometheusFamily("b_total", "n"), family);
  exposition.add(PrometheusSeries(PrometheusFamily("a_other_total", "name")), clean);
  const std::string text = exposition.render();
  EXPECT_THAT(text,
              testing::EndsWith(fallback_group({{"a_other_total", 0}, {"z_other_total", 3}})));
  std::vector<velnora_test::Family> families;
  ASSERT_EQ(velnora_test::parse_exposition(text, families), "") << text;
  ASSERT_FALSE(families.empty());
  EXPECT_EQ(families.back().name, velnora::kPrometheusFallbackFamily);
  EXPECT_EQ(families.back().type, "gauge");
  // Families alone give no such sample.
  PrometheusExposition alone;
  alone.add(PrometheusFamily("b_total", "n"), family);
  EXPECT_THAT(alone.render(), testing::Not(testing::HasSubstr("velnora_")));
}

// A test can make a name that is not a series an error: the render throws,
// naming the name and the fallback it would have gone to, and writes
// nothing.
TEST(SourceSamplesTest, AViewRefusingTheFallbackMakesANameThatIsNoSeriesAnError) {
  const PrometheusSeries view =
      PrometheusSeries(PrometheusFamily("other", "n")).refusing_fallback();
  EXPECT_TRUE(view.refuses_fallback());
  EXPECT_FALSE(PrometheusSeries(PrometheusFamily("other", "n")).refuses_fallback());
  std::string out = "kept";
  try {
    view.append_to(out, {{R"(f{a="1"})", 1}, {R"(f{a=1})", 2}});
    ADD_FAILURE() << "rendered a name that is not a series";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(R"("f{a=1}")"));
    EXPECT_THAT(e.what(), testing::HasSubstr("\"other\""));
  }
  EXPECT_EQ(out, "kept");
  velnora::Metrics good;
  good.add(velnora::series_name("f", {{"a", "1"}}));
  PrometheusExposition exposition;
  exposition.add(view, good);
  EXPECT_EQ(exposition.render(),
            default_header("f") + "f{a=\"1\"} 1\n" + fallback_group({{"other", 0}}));
  good.add("f{a=1}");
  EXPECT_THROW(static_cast<void>(exposition.render()), std::invalid_argument);
}

// A registry with a name limit shows the limit and the names it holds, as
// its totals were read; the overflow name's count shows what was refused.
TEST(SourceSamplesTest, ALimitedRegistryShowsItsLimitAndTheNamesItHolds) {
  velnora::Metrics routes;
  routes.limit_names(3, "other");
  velnora::Metrics series;
  series.limit_names(10, velnora::series_name("req_total", {{"path", "other"}}));
  velnora::Metrics unlimited;
  PrometheusExposition exposition;
  exposition.add(PrometheusFamily("routes_total", "route"), routes);
  exposition.add(PrometheusSeries(PrometheusFamily("req_other_total", "name")), series);
  exposition.add(PrometheusFamily("plain_total", "n"), unlimited);
  for (const char* route : {"/a", "/b", "/c", "/d"}) {
    routes.add(route);
    series.add(velnora::series_name("req_total", {{"path", route}}));
  }
  const std::string text = exposition.render();
  EXPECT_THAT(text, testing::HasSubstr("routes_total{route=\"other\"} 2\n"));
  EXPECT_THAT(text, testing::EndsWith(
                        fallback_group({{"req_other_total", 0}}) +
                        "# HELP velnora_name_limit The most names the registry of the family named "
                        "holds, its overflow name included\n"
                        "# TYPE velnora_name_limit gauge\n"
                        "velnora_name_limit{family=\"req_other_total\"} 10\n"
                        "velnora_name_limit{family=\"routes_total\"} 3\n"
                        "# HELP velnora_names_held The names the registry of the family named "
                        "holds under its limit\n"
                        "# TYPE velnora_names_held gauge\n"
                        "velnora_names_held{family=\"req_other_total\"} 4\n"
                        "velnora_names_held{family=\"routes_total\"} 3\n"));
  std::vector<velnora_test::Family> families;
  EXPECT_EQ(velnora_test::parse_exposition(text, families), "") << text;
  // In OpenMetrics the same gauges, under the same names, before the end.
  EXPECT_EQ(exposition.render(openmetrics()), as_openmetrics(text));
  // Totals the caller read say nothing of the registries' limits.
  const velnora::PrometheusTotals none;
  EXPECT_THAT(exposition.render({&none, &none, &none}),
              testing::Not(testing::HasSubstr("velnora_name")));
}

// The families the exposition writes about its sources are no source's:
// refused as a family, no series, and no help may be given for them; nor
// under the names that OpenMetrics would write as theirs.
TEST(SourceSamplesTest, TheSourceFamiliesAreReserved) {
  for (const std::string_view family :
       {velnora::kPrometheusFallbackFamily, velnora::kPrometheusNameLimitFamily,
        velnora::kPrometheusNamesHeldFamily}) {
    for (const std::string& name : {std::string(family), std::string(family) + "_total"}) {
      EXPECT_THROW(PrometheusFamily(name, "n"), std::invalid_argument) << name;
      const PrometheusSeries view(PrometheusFamily("other", "n"));
      EXPECT_FALSE(view.is_series(name + R"({family="x"})")) << name;
      EXPECT_THROW(PrometheusSeries(PrometheusFamily("other", "n"), {{name, "help"}}),
                   std::invalid_argument)
          << name;
    }
  }
  // Names beside them are anyone's.
  for (const char* name :
       {"velnora_fallback", "velnora_names_held_totals", "velnora_name_limits"}) {
    EXPECT_NO_THROW(PrometheusFamily(name, "n")) << name;
  }
}

}  // namespace
