// The text exposition: exact lines for names that a naive formatter gets
// wrong, the name rules, and that distinct counter names always stay
// distinct series.

#include "prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "exposition_parser.h"

namespace {

using Counts = std::map<std::string, unsigned int>;
using velnora::PrometheusExposition;
using velnora::PrometheusFamily;

std::string render(const PrometheusFamily& family, const Counts& counts) {
  std::string out;
  family.append_to(out, counts);
  return out;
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
            "# HELP f\n# TYPE f counter\n" + GetParam().line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameTest,
    testing::Values(
        NameCase{"plain", "access", R"(f{n="access"} 7)"}, NameCase{"empty", "", R"(f{n=""} 7)"},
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
                 R"(f{n="%C3%A9%FF",velnora_encoding="percent"} 7)"}),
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

TEST(PrometheusExpositionTest, RendersRegistriesInTheOrderAdded) {
  velnora::Metrics first;
  velnora::Metrics second;
  first.add("x", 3);
  second.add("y", 4);
  PrometheusExposition exposition;
  EXPECT_EQ(exposition.render(), "");
  exposition.add(PrometheusFamily("b_first", "n"), first);
  exposition.add(PrometheusFamily("a_second", "n"), second);
  EXPECT_EQ(exposition.render(),
            "# HELP b_first\n# TYPE b_first counter\nb_first{n=\"x\"} 3\n"
            "# HELP a_second\n# TYPE a_second counter\na_second{n=\"y\"} 4\n");
  // Rendering copies: the registries keep their counts.
  EXPECT_EQ(first.get_data(), (Counts{{"x", 3}}));
}

TEST(PrometheusExpositionTest, RefusesASecondRegistryUnderOneFamilyName) {
  velnora::Metrics first;
  velnora::Metrics second;
  first.add("x");
  second.add("y");
  PrometheusExposition exposition;
  exposition.add(PrometheusFamily("f", "n"), first);
  const std::string before = exposition.render();
  EXPECT_THROW(
      {
        try {
          exposition.add(PrometheusFamily("f", "other"), second);
        } catch (const std::invalid_argument& e) {
          EXPECT_THAT(e.what(), testing::HasSubstr("\"f\""));
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_EQ(exposition.render(), before);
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
            "# HELP f\n# TYPE f counter\nf{n=\"" + GetParam().value +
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

}  // namespace
