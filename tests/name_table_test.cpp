// The name hash and the name table under names chosen to hurt them: the
// keyed hash against its published test values and against names crafted to
// collide under the unkeyed hash of earlier releases, names that differ in
// one byte only, and reservations too large to satisfy.

#include "internal/name_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "metrics.h"
#include "metrics_peer.h"

namespace {

using velnora::Metrics;
using velnora::MetricsPeer;
using velnora::ProbeWork;
using velnora::internal::hash_name;
using velnora::internal::HashKey;
using velnora::internal::same_name;
using velnora::internal::siphash;

// A table of names that the test owns, hashed however the test likes.
struct NameOf {
  std::string_view operator()(const std::string& name) const noexcept { return name; }
};
using Table = velnora::internal::NameTable<std::string, NameOf>;

// Bytes 00 01 02 ... as the reference test values hash them.
std::string counting_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>(i);
  }
  return bytes;
}

// The key 00 01 ... 0f of the reference test values.
constexpr HashKey kCountingKey{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};

// SipHash-2-4 of 00 01 ... (n-1) under kCountingKey, n = 0 to 63: the
// reference values published with SipHash by its authors.
constexpr std::array<std::uint64_t, 64> kSipHash24Reference{
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

// Every length from 0 to 63 covers each way the hash reads a tail: none,
// the 1-3, 4-7 and word-overlapping paths, after 0 to 7 whole words.
TEST(SipHashTest, TwoFourMatchesTheReferenceValuesForEveryLengthTo63) {
  const std::string message = counting_bytes(kSipHash24Reference.size());
  for (std::size_t n = 0; n < kSipHash24Reference.size(); ++n) {
    const std::uint64_t got = siphash<2, 4>(kCountingKey, std::string_view(message.data(), n));
    EXPECT_EQ(got, kSipHash24Reference[n]) << "length " << n;
  }
}

struct PublishedValue {
  const char* what;
  HashKey key;
  std::string_view message;
  std::uint64_t expected;
};

// SipHash-1-3 values as published with independent implementations (the
// digest-sip_hash gem's documentation and the digest_sip_hash_core crate's
// tests), and SipHash-2-4 under the zero key from the same sources.
TEST(SipHashTest, OneThreeMatchesPublishedValues) {
  const std::array<PublishedValue, 5> published{{
      {"1-3, zero key, empty", HashKey{0, 0}, "", 0xd1fba762150c532c},
      {"1-3, zero key, \"siphash\"", HashKey{0, 0}, "siphash", 0x8264ceeccb16bcbe},
      {"1-3, zero key, \"digest-sip_hash\"", HashKey{0, 0}, "digest-sip_hash", 0xce31007e34130c0a},
      {"1-3, key 00..0f, empty", kCountingKey, "", 0xabac0158050fc4dc},
      {"2-4, zero key, empty", HashKey{0, 0}, "", 0x1e924b9d737700d7},
  }};
  for (const PublishedValue& v : published) {
    const std::uint64_t got =
        v.what[0] == '1' ? siphash<1, 3>(v.key, v.message) : siphash<2, 4>(v.key, v.message);
    EXPECT_EQ(got, v.expected) << v.what;
  }
}

TEST(HashNameTest, IsSipHashOneThreeUnderTheProcessKey) {
  const HashKey& key = velnora::internal::hash_key();
  EXPECT_EQ(&key, &velnora::internal::hash_key());
  EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
  for (const std::string_view name : {"", "a", "http.server.requests.2xx", "x/y/z/0123456789"}) {
    const std::uint64_t expected = siphash<1, 3>(key, name);
    EXPECT_EQ(hash_name(name), expected) << name;
  }
}

// The hash of `name` as another process computes it, or "" on failure.
std::string hash_in_child(const std::string& name) {
  const std::string command = std::string(VELNORA_HASH_PRINT_PATH) + " '" + name + "'";
  FILE* pipe = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): a fixed helper
  if (pipe == nullptr) {
    return "";
  }
  std::array<char, 64> line{};
  const bool read = std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr;
  const int status = pclose(pipe);
  if (!read || status != 0) {
    return "";
  }
  std::string text(line.data());
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << std::hex << std::setw(16) << std::setfill('0') << value;
  return text.str();
}

TEST(HashNameTest, DiffersBetweenProcesses) {
  const std::string name = "http.server.requests.by-route./api/v1/items";
  const std::string first = hash_in_child(name);
  const std::string second = hash_in_child(name);
  ASSERT_EQ(first.size(), 16u) << "the helper failed: '" << first << "'";
  ASSERT_EQ(second.size(), 16u) << "the helper failed: '" << second << "'";
  const std::string here = hex(hash_name(name));
  EXPECT_NE(first, second);
  EXPECT_NE(first, here);
  EXPECT_NE(second, here);
  EXPECT_EQ(hex(hash_name(name)), here);
}

// The attacker's model: the unkeyed name hash of earlier releases, as it
// was, for 8- to 16-byte names (the only lengths crafted here).
constexpr std::uint64_t kMulA = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kMulB = 0xC2B2AE3D27D4EB4FULL;
constexpr unsigned int kRotate = 31;

std::uint64_t rotl(std::uint64_t x) { return (x << kRotate) | (x >> (64 - kRotate)); }
std::uint64_t rotr(std::uint64_t x) { return (x >> kRotate) | (x << (64 - kRotate)); }

std::uint64_t word_at(const std::string& name, std::size_t at) {
  std::uint64_t w = 0;
  std::memcpy(&w, name.data() + at, sizeof w);
  return w;
}

std::uint64_t old_hash(const std::string& name) {
  const std::size_t n = name.size();
  std::uint64_t a = static_cast<std::uint64_t>(n) * kMulA;
  std::uint64_t b = ~static_cast<std::uint64_t>(n);
  a ^= word_at(name, 0);
  b ^= word_at(name, n - 8);
  a = rotl(a * kMulA);
  b = rotl(b * kMulB);
  std::uint64_t h = a ^ b;
  h ^= h >> 33U;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33U;
  return h;
}

// The inverse of multiplying by an odd constant modulo 2^64, by Newton's
// iteration: each step doubles the number of correct low bits.
std::uint64_t inverse_of(std::uint64_t odd) {
  std::uint64_t inverse = odd;  // correct to 3 bits: odd * odd = 1 mod 8
  for (int i = 0; i < 5; ++i) {
    inverse *= 2 - odd * inverse;
  }
  return inverse;
}

// `count` distinct 16-byte names that all share one old hash. The old hash
// of a 16-byte name ends in a bijection of rotl((16*kMulA ^ w0) * kMulA) ^
// rotl((~16 ^ w1) * kMulB), with w0 and w1 its two words. Fix w0 (printable,
// from the name's number), then solve for the w1 that makes the xor equal
// one target: undo the xor, the rotation and the multiplication in turn.
std::vector<std::string> names_sharing_one_old_hash(std::size_t count) {
  constexpr std::uint64_t kLength = 16;
  const std::uint64_t inverse_b = inverse_of(kMulB);
  const std::uint64_t target = 0x0123456789ABCDEFULL;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    std::string name(8 - digits.size(), '0');  // 8 bytes: "r", zeros, the digits
    name[0] = 'r';
    name += digits;
    name.resize(16);
    const std::uint64_t a = rotl((kLength * kMulA ^ word_at(name, 0)) * kMulA);
    const std::uint64_t b = target ^ a;              // the b-lane value needed
    const std::uint64_t b_in = rotr(b) * inverse_b;  // before rotl and the multiply
    const std::uint64_t w1 = b_in ^ ~kLength;        // before the length was mixed in
    std::memcpy(name.data() + 8, &w1, sizeof w1);
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> random_names(std::size_t count, std::size_t length, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> names;
  std::set<std::string> seen;
  while (names.size() < count) {
    std::string name(length, '\0');
    for (char& c : name) {
      c = static_cast<char>(random());
    }
    if (seen.insert(name).second) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

constexpr std::size_t kHostileNames = 3000;
// Over 3,000 names at most three quarters of 4,096 slots full, SipHash-1-3
// under random keys put the worst-placed name at most 184 probes from home
// in 3,000 trials (median 52). A table fed names that share one hash puts
// the last one thousands of probes away.
constexpr std::size_t kLongestProbeBound = 400;

TEST(HostileNamesTest, CraftedNamesShareOneOldHashAndWouldDegradeATable) {
  const std::vector<std::string> names = names_sharing_one_old_hash(kHostileNames);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), kHostileNames);
  const std::uint64_t shared = old_hash(names.front());
  std::deque<std::string> stored(names.begin(), names.end());
  Table table;
  table.reserve(stored.size());
  for (std::string& name : stored) {
    ASSERT_EQ(old_hash(name), shared) << "the inversion is wrong";
    table.insert(&name, old_hash(name));
  }
  // The measurement below sees the damage such names did.
  EXPECT_GT(velnora::probe_work(table).longest, kLongestProbeBound);
}

// Each name added 10 times, as a service counting requests by route would.
ProbeWork work_of_registry(const std::vector<std::string>& names) {
  Metrics m;
  for (int round = 0; round < 10; ++round) {
    for (const std::string& name : names) {
      m.add(name);
    }
  }
  EXPECT_EQ(m.get_data().size(), names.size());
  EXPECT_EQ(MetricsPeer::check_index(m), "");
  return MetricsPeer::index_probe_work(m);
}

TEST(HostileNamesTest, NamesCraftedAgainstTheOldHashCostNoMoreThanRandomNames) {
  const ProbeWork crafted = work_of_registry(names_sharing_one_old_hash(kHostileNames));
  const ProbeWork random = work_of_registry(random_names(kHostileNames, 16, 20240917));
  RecordProperty("crafted_probes_total", static_cast<int>(crafted.total));
  RecordProperty("crafted_probes_longest", static_cast<int>(crafted.longest));
  RecordProperty("random_probes_total", static_cast<int>(random.total));
  RecordProperty("random_probes_longest", static_cast<int>(random.longest));
  EXPECT_LE(crafted.longest, kLongestProbeBound);
  EXPECT_LE(random.longest, kLongestProbeBound);
  EXPECT_LE(crafted.total, 3 * random.total)
      << "crafted " << crafted.total << " probes, random " << random.total;
  // Every name is found in one probe at best.
  EXPECT_GE(random.total, kHostileNames);
}

// Names that differ from `base` in exactly one byte, at each position, by
// a low bit and by the top bit.
std::vector<std::string> one_byte_apart(const std::string& base) {
  std::vector<std::string> variants;
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (const unsigned int flip : {0x01U, 0x80U}) {
      std::string variant = base;
      variant[i] = static_cast<char>(static_cast<unsigned char>(variant[i]) ^ flip);
      variants.push_back(std::move(variant));
    }
  }
  return variants;
}

std::string base_name(std::size_t length) {
  std::string name(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    name[i] = static_cast<char>('a' + (i * 7) % 26);
  }
  return name;
}

class OneByteApartTest : public testing::TestWithParam<std::size_t> {};

TEST_P(OneByteApartTest, SameNameTellsThemApart) {
  const std::string base = base_name(GetParam());
  const std::string copy(base.data(), base.size());  // other storage, same bytes
  EXPECT_TRUE(same_name(base, copy));
  for (const std::string& variant : one_byte_apart(base)) {
    EXPECT_FALSE(same_name(base, variant)) << "at length " << base.size();
    EXPECT_FALSE(same_name(variant, base)) << "at length " << base.size();
    EXPECT_TRUE(same_name(variant, std::string(variant)));
  }
}

// All under one hash, so that every lookup has to compare names.
TEST_P(OneByteApartTest, TableWithOneSharedHashFindsEachName) {
  const std::string base = base_name(GetParam());
  std::deque<std::string> stored{base};
  for (std::string& variant : one_byte_apart(base)) {
    stored.push_back(std::move(variant));
  }
  constexpr std::uint64_t kShared = 42;
  Table table;
  table.reserve(stored.size());
  for (std::string& name : stored) {
    table.insert(&name, kShared);
  }
  for (const std::string& name : stored) {
    EXPECT_EQ(table.find(std::string(name), kShared), &name) << "at length " << base.size();
  }
}

// Through the registry, searched by comparison (2 names) and through its
// index (more than 4).
TEST_P(OneByteApartTest, RegistryCountsEachNameApart) {
  const std::string base = base_name(GetParam());
  const std::vector<std::string> variants = one_byte_apart(base);
  std::map<std::string, unsigned int> expected{{base, 1}};
  Metrics large;
  large.add(base);
  for (const std::string& variant : variants) {
    Metrics pair;
    pair.add(base);
    pair.add(variant);
    EXPECT_EQ(pair.find(base), 1u);
    EXPECT_EQ(pair.find(variant), 1u);
    large.add(variant);
    expected[variant] = 1;
  }
  for (const std::string_view filler :
       {"filler.0", "filler.1", "filler.2", "filler.3", "filler.4"}) {
    large.add(filler, 2);
    expected[std::string(filler)] += 2;
  }
  EXPECT_EQ(large.get_data(), expected);
  EXPECT_EQ(MetricsPeer::check_index(large), "");
}

INSTANTIATE_TEST_SUITE_P(Lengths0To70, OneByteApartTest,
                         testing::Range(std::size_t{0}, std::size_t{71}));

// Erasing one entry at a time, against a set of the names that should be
// there, under hashes chosen to crowd a few home slots, the last ones
// among them so that runs wrap around the end of the array: every name
// present is found, every name erased is not, and the table never holds
// more slots than its most entries at once asked for.
class EraseTest : public testing::TestWithParam<std::uint64_t> {};

TEST_P(EraseTest, EveryOtherNameIsStillFoundAfterEachErase) {
  constexpr std::size_t kNames = 11;  // within a 16-slot table's load limit
  std::deque<std::string> stored;
  std::vector<std::uint64_t> hashes;
  std::mt19937_64 random(GetParam());
  for (std::size_t i = 0; i < kNames; ++i) {
    stored.push_back("erase." + std::to_string(i));
    // Homes 13, 14 and 15 of 16, and a few spread out; the high half
    // differs, so that only the names tell equal homes apart.
    const std::uint64_t home = i % 3 == 0 ? random() % 16 : 13 + random() % 3;
    hashes.push_back((random() << 32U) | home);
  }
  Table table;
  table.reserve(kNames);
  const std::size_t capacity = table.capacity();
  std::set<std::size_t> present;
  std::size_t nonzero = 0;
  for (int step = 0; step < 2000; ++step) {
    const std::size_t i = random() % kNames;
    if (present.count(i) == 0) {
      const auto word = static_cast<std::uint32_t>(random() % 3);
      table.insert(&stored[i], hashes[i], word);
      present.insert(i);
      nonzero += word != 0 ? 1 : 0;
    } else {
      nonzero -= table.word(stored[i], hashes[i]) != 0 ? 1 : 0;
      ASSERT_TRUE(table.erase(stored[i], hashes[i])) << "step " << step;
      present.erase(i);
      ASSERT_FALSE(table.erase(stored[i], hashes[i])) << "erased twice, step " << step;
    }
    ASSERT_EQ(table.size(), present.size()) << "step " << step;
    ASSERT_EQ(table.nonzero_words(), nonzero) << "step " << step;
    for (std::size_t j = 0; j < kNames; ++j) {
      ASSERT_EQ(table.find(stored[j], hashes[j]), present.count(j) != 0 ? &stored[j] : nullptr)
          << "name " << j << " at step " << step;
    }
  }
  EXPECT_EQ(table.capacity(), capacity);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EraseTest, testing::Values(1, 2, 3, 4, 5, 6, 7, 8));

// Counts no table can hold: the largest, and those whose doubling of the
// capacity would wrap around.
class ReserveTooMuchTest : public testing::TestWithParam<std::size_t> {};

// A table and the names it points at, owned together, so that a call left
// running on another thread never outlives them.
struct OwnedTable {
  std::deque<std::string> stored;
  Table table;
};

TEST_P(ReserveTooMuchTest, ThrowsLengthErrorAndKeepsTheTable) {
  for (const std::size_t held : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
    const auto owned = std::make_shared<OwnedTable>();
    std::deque<std::string>& stored = owned->stored;
    Table& table = owned->table;
    table.reserve(held);
    for (std::size_t i = 0; i < held; ++i) {
      stored.push_back("name." + std::to_string(i));
      table.insert(&stored.back(), hash_name(stored.back()));
    }
    const std::size_t capacity = table.capacity();
    // On a thread of its own with a deadline: a reserve whose doubling
    // wraps around would loop forever. Such a thread is left spinning, and
    // ends with the process.
    const std::size_t count = GetParam();
    std::packaged_task<void()> task([owned, count] { owned->table.reserve(count); });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      worker.detach();
      FAIL() << "reserve(" << count << ") still runs after 10 s, holding " << held;
    }
    worker.join();
    EXPECT_THROW(done.get(), std::length_error) << "holding " << held;
    EXPECT_EQ(table.size(), held);
    EXPECT_EQ(table.capacity(), capacity);
    for (const std::string& name : stored) {
      EXPECT_EQ(table.find(name, hash_name(name)), &name);
    }
  }
}

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

INSTANTIATE_TEST_SUITE_P(Counts, ReserveTooMuchTest,
                         testing::Values(kMax, kMax - 1, kMax / 2 + 1, kMax / 2,
                                         Table::max_entries() + 1,
                                         Table::max_load(kMax / 2 + 1) + 1));

// A table keeps 32 bits of each hash, which place entries in up to 2^32
// slots: about 3.2 billion entries, far below any doubling that could wrap.
TEST(ReserveTest, LargestCountIsBelowEveryOverflow) {
  if constexpr (sizeof(std::size_t) == 8) {
    EXPECT_EQ(Table::max_entries(), Table::max_load(std::size_t{1} << 32U));
  }
  EXPECT_LT(Table::max_entries(), kMax / 2);
}

}  // namespace
