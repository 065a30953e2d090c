// The StatsD reporter against peers of the tests' own (statsd_peers.h):
// how names become lines, what each send carries, and that a change the
// transport could not deliver goes later, once, over UDP, TCP and a Unix
// datagram socket. The real StatsD daemon judges it in
// statsd_daemon_test.cpp.

#include "statsd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "statsd_internal.h"
#include "statsd_peers.h"

namespace {

using testing::AllOf;
using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Pair;
using testing::SizeIs;
using velnora::Metrics;
using velnora::StatsdReporter;
using velnora_test::DatagramReceiver;
using velnora_test::StreamReceiver;

// Sends only when told: the schedule's first send is an hour away.
StatsdReporter::Options on_demand() {
  // The hour-long interval keeps the schedule out of the way, so a test can expect exact datagrams
  // from its own flush() calls. The two reconnect bounds are equal on purpose: a reconnect_max
  // below reconnect_min is refused, as the backoff_inverted case shows, so lower or raise them
  // together.
  StatsdReporter::Options options;
  options.interval = std::chrono::hours(1);
  options.send_timeout = std::chrono::milliseconds(300);
  options.close_timeout = std::chrono::seconds(5);
  options.reconnect_min = std::chrono::milliseconds(1);
  options.reconnect_max = std::chrono::milliseconds(1);
  return options;
}

// Reads one of the reporter's own counters from its registry's cumulative totals. A name that is
// not there reads as 0, so an expected 0 would not tell a misspelled name from a counter that
// never moved; the callers here expect 1 or more.
std::uint64_t own(const StatsdReporter& reporter, const std::string& name) {
  const auto totals = reporter.metrics()->cumulative_totals();
  const auto found = totals.find(name);
  return found == totals.end() ? 0 : found->second;
}

// One name and the whole line it must become. `what` is also what a failing case prints, and
// `tags` chooses between a `|#` tail and labels folded into the key.
struct LineCase {
  const char* what;
  std::string name;
  std::string prefix;
  bool tags;
  std::string line;  // for a change of 7
};

// GoogleTest prints a parameter through this operator; without it a failure would show the bytes
// of the struct.
std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.what; }

class LineTest : public testing::TestWithParam<LineCase> {};

TEST_P(LineTest, GivesExactlyThisLine) {
  const LineCase& c = GetParam();
  // The two parts surround the value, so a name can be mapped without knowing its count. For
  // "jobs.done" they are "jobs.done:" and "|c"; with tags the tail grows, as in
  // "|c|#method:GET,code:200".
  const auto parts = velnora::internal::statsd_line_parts(c.name, c.prefix, c.tags);
  EXPECT_EQ(parts.head + "7" + parts.tail, c.line);
}

// Mapping goes byte by byte: the two UTF-8 bytes of one accented letter give two underscores.
// Label values are unescaped first, so `x\"y\\z` becomes x_y_z and not x__y__z. A name that does
// not parse as a series is mapped whole, braces, quotes and equals signs included: `req{path=/}`
// gives req_path___.
INSTANTIATE_TEST_SUITE_P(
    Names, LineTest,
    testing::Values(
        LineCase{"plain", "jobs.done", "", true, "jobs.done:7|c"},
        LineCase{"plain_prefixed", "jobs", "app.", true, "app.jobs:7|c"},
        LineCase{"every_wire_byte_mapped", "a:b|c@d#e,f g\nh/i=j", "", true,
                 "a_b_c_d_e_f_g_h_i_j:7|c"},
        LineCase{"utf8_bytes_each_mapped", "caf\xC3\xA9", "", true, "caf__:7|c"},
        LineCase{"empty_name", "", "", true, "_:7|c"},
        LineCase{"empty_name_prefixed", "", "p.", true, "p._:7|c"},
        LineCase{"series_bare", "requests_total", "", true, "requests_total:7|c"},
        LineCase{"series_tags_in_the_names_order",
                 R"(http_requests_total{method="GET",code="200"})", "", true,
                 "http_requests_total:7|c|#method:GET,code:200"},
        LineCase{"series_values_mapped", R"(req{path="/a b:c,d|e"})", "", true,
                 "req:7|c|#path:_a_b_c_d_e"},
        LineCase{"series_empty_value_is_no_label", R"(req{a="",b="1"})", "", true, "req:7|c|#b:1"},
        LineCase{"series_colons_in_the_family", R"(app:db:calls{x="1"})", "", true,
                 "app_db_calls:7|c|#x:1"},
        LineCase{"series_escapes_undone_then_mapped", R"(req{a="x\"y\\z"})", "", true,
                 "req:7|c|#a:x_y_z"},
        LineCase{"series_without_tags", R"(http_requests_total{method="GET",code="200"})", "",
                 false, "http_requests_total.method.GET.code.200:7|c"},
        LineCase{"series_without_tags_prefixed", R"(req{a="1"})", "app.", false, "app.req.a.1:7|c"},
        LineCase{"not_a_series_mapped_whole", "req{path=/}", "", true, "req_path___:7|c"},
        LineCase{"server_family_is_no_series", R"(up{a="1"})", "", true, "up_a__1__:7|c"}),
    velnora_test::CaseName());

// Follows two registries' worth of bookkeeping: what arrives at the peer, and what the reporter
// counts about itself.
TEST(StatsdReporterTest, SendsEachChangeOnceAndNothingWithoutOne) {
  DatagramReceiver receiver;
  Metrics counts;
  StatsdReporter reporter(receiver.address(), on_demand());
  reporter.add(counts);
  counts.add("jobs", 3);
  counts.add(R"(req{method="GET"})");
  ASSERT_TRUE(reporter.flush());
  // Waits on lines, not datagrams, so that two separate datagrams would end the wait too and fail
  // at the exact comparison below instead of running out the patience.
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.sums().lines() == 2; }));
  EXPECT_THAT(receiver.datagrams(), ElementsAre("jobs:3|c\nreq:1|c|#method:GET"));

  // That this send stayed silent shows later: the second datagram received is "jobs:2|c", and the
  // packet counter stands at 2 after three flushes.
  ASSERT_TRUE(reporter.flush());  // no change: nothing goes
  counts.add("jobs", 2);
  ASSERT_TRUE(reporter.flush());
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.datagrams().size() == 2; }));
  EXPECT_EQ(receiver.datagrams()[1], "jobs:2|c");
  // Lines and events differ: the three lines carry 3, 1 and 2, which makes 6 events. Bytes are
  // datagram payloads, with the `\n` between two lines counted: 28 for the first and 8 for the
  // second.
  EXPECT_EQ(own(reporter, "velnora_statsd_lines_sent_total"), 3U);
  EXPECT_EQ(own(reporter, "velnora_statsd_events_sent_total"), 6U);
  EXPECT_EQ(own(reporter, "velnora_statsd_packets_sent_total"), 2U);
  EXPECT_EQ(own(reporter, "velnora_statsd_bytes_sent_total"),
            receiver.datagrams()[0].size() + receiver.datagrams()[1].size());
  EXPECT_EQ(reporter.stats().pending_events, 0U);
  EXPECT_EQ(reporter.stats().last_error, "");
}

TEST(StatsdReporterTest, DrainsWrapsAndSetsBetweenSendsLoseNothing) {
  DatagramReceiver receiver;
  Metrics counts;
  StatsdReporter reporter(receiver.address(), on_demand());
  reporter.add(counts);
  counts.add("drained", 5);
  // Already the largest 32-bit value, so adding 10 later takes a 32-bit count to 9. The second
  // send must still say 10, the true change.
  counts.add("wrapped", UINT_MAX);
  counts.add("reset", 100);
  ASSERT_TRUE(reporter.flush());
  counts.add("drained", 2);
  // The drain falls between adds of 2 and 1, and both must go in the next send as "drained:3". A
  // reporter that compared the registry's current values would see just the 1 left after the
  // drain.
  static_cast<void>(counts.get_data_and_clear());  // the user's own drain
  counts.add("drained", 1);
  counts.add("wrapped", 10);  // past 2^32 between two sends
  ASSERT_TRUE(reporter.flush());
  // Values set below what was counted go out whole, as if counted from zero: drained:1 and
  // reset:4. The name left out of the set, "wrapped", sends nothing. The add after it then goes as
  // a plain change of 1.
  counts.set({{"reset", 4}, {"drained", 1}});  // lower: restarts both
  ASSERT_TRUE(reporter.flush());
  counts.add("reset");
  ASSERT_TRUE(reporter.flush());
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.datagrams().size() == 4; }));
  // Lines are expected in the order of their names, not of the calls: "reset" comes before
  // "wrapped" though it was added after it.
  EXPECT_THAT(receiver.datagrams(),
              ElementsAre("drained:5|c\nreset:100|c\nwrapped:4294967295|c",
                          "drained:3|c\nwrapped:10|c", "drained:1|c\nreset:4|c", "reset:1|c"));
}

TEST(StatsdReporterTest, SumsNamesOfOneKeyFromEveryRegistry) {
  DatagramReceiver receiver;
  auto first = std::make_shared<Metrics>();
  Metrics second;
  StatsdReporter reporter(receiver.address(), on_demand());
  reporter.add(first);
  reporter.add(second);
  // Four names in two registries that all map to the key a_b with no tags: 2 + 3 + 4 + 5 = 14.
  // They must go as one line, not as four lines with the same key.
  first->add("a b", 2);
  first->add("a_b", 3);
  second.add("a:b", 4);
  second.add(R"(a_b{x=""})", 5);  // no label left: the same key
  ASSERT_TRUE(reporter.flush());
  ASSERT_TRUE(receiver.receive_until([&] { return !receiver.datagrams().empty(); }));
  EXPECT_THAT(receiver.datagrams(), ElementsAre("a_b:14|c"));
}

TEST(StatsdReporterTest, PacksDatagramsWithinTheLimitAndDropsLinesThatCannotFit) {
  DatagramReceiver receiver;
  Metrics counts;
  StatsdReporter::Options options = on_demand();
  // The smallest limit the options accept; 63 is refused in the cases of BadOptionsTest.
  options.max_datagram = 64;
  StatsdReporter reporter(receiver.address(), options);
  reporter.add(counts);
  // What must arrive, kept apart from the line that cannot fit: 1 + 2 + ... + 300 = 45150. The 9
  // events of the long name are left out of it.
  std::uint64_t counted = 0;
  for (unsigned int i = 0; i < 300; ++i) {
    counts.add("name." + std::to_string(i), i + 1);
    counted += i + 1;
  }
  const std::string too_long(61, 'x');  // 65 bytes with ":9|c"
  counts.add(too_long, 9);
  // A line dropped for its length does not make the send fail, since it could not fit in a later
  // datagram either. The drop shows in the counters and in last_error instead.
  EXPECT_TRUE(reporter.flush());
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.sums().total() == counted; }));
  for (const std::string& datagram : receiver.datagrams()) {
    EXPECT_LE(datagram.size(), 64U);
    // A newline stands between lines and not after the last one, so a datagram spends none of its
    // limit on a trailing byte.
    EXPECT_NE(datagram.back(), '\n');
  }
  EXPECT_THAT(receiver.sums().bad(), IsEmpty());
  EXPECT_THAT(receiver.sums().sums(), SizeIs(300));
  EXPECT_EQ(own(reporter, "velnora_statsd_lines_dropped_total"), 1U);
  EXPECT_EQ(own(reporter, "velnora_statsd_events_dropped_total"), 9U);
  // Events read cover both fates, sent and dropped, hence the 9 on top of `counted`.
  EXPECT_EQ(own(reporter, "velnora_statsd_events_read_total"), counted + 9);
  EXPECT_THAT(reporter.stats().last_error, HasSubstr("longer than max_datagram (64)"));
}

TEST(StatsdReporterTest, KeepsWhatAMissingUnixSocketRefusedUntilItIsThere) {
  // Declared first so that it is destroyed last: the directory can be removed only after the
  // socket file in it is unlinked, which its destructor does for each path handed out by file().
  velnora_test::TempDir dir;
  // This names the path without creating anything, so the first two sends find no socket there.
  const std::string path = dir.file("statsd.sock");
  Metrics counts;
  StatsdReporter reporter("unix://" + path, on_demand());
  reporter.add(counts);
  counts.add("early", 5);
  EXPECT_FALSE(reporter.flush());
  counts.add("early", 2);
  // The second failure must add to what is kept, not replace it: 5 + 2 = 7 pending. Each of the
  // two sends counts one connect error.
  EXPECT_FALSE(reporter.flush());
  EXPECT_EQ(reporter.stats().pending_events, 7U);
  EXPECT_THAT(reporter.stats().last_error,
              AllOf(HasSubstr("cannot connect to " + path), HasSubstr("No such file")));
  EXPECT_EQ(own(reporter, R"(velnora_statsd_errors_total{reason="connect"})"), 2U);

  // Binding creates the socket file at the path the reporter has been trying, so the same reporter
  // recovers with no new setup. The kept 7 arrive as one line, beside the new name.
  DatagramReceiver receiver(path);
  counts.add("late");
  EXPECT_TRUE(reporter.flush());
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.sums().total() == 8; }));
  EXPECT_THAT(receiver.datagrams(), ElementsAre("early:7|c\nlate:1|c"));
}

TEST(StatsdReporterTest, KeepsWhatAFullUnixSocketCouldNotTakeAndSendsItOnce) {
  velnora_test::TempDir dir;
  const std::string path = dir.file("statsd.sock");
  DatagramReceiver receiver(path);
  Metrics counts;
  StatsdReporter::Options options = on_demand();
  // Bounds each wait on a full socket. The retry loop below may meet many of them, so a long
  // timeout here would add up.
  options.send_timeout = std::chrono::milliseconds(100);
  StatsdReporter reporter(receiver.address(), options);
  reporter.add(counts);
  // Far more datagrams than the receiver's queue holds, which it does not
  // read: the socket fills.
  std::uint64_t counted = 0;
  for (unsigned int i = 0; i < 20000; ++i) {
    // Values run from 1 to 7, and each name is used once, so a line lost or sent twice changes the
    // total.
    counts.add("a.rather.long.counter.name.to.fill.datagrams." + std::to_string(i), i % 7 + 1);
    counted += i % 7 + 1;
  }
  // Reporter and receiver share this thread, so nothing empties the queue while flush() runs, and
  // it has to give up.
  EXPECT_FALSE(reporter.flush());
  const StatsdReporter::Stats stuck = reporter.stats();
  EXPECT_GT(stuck.pending_events, 0U);
  EXPECT_THAT(stuck.last_error, HasSubstr("stayed full"));
  EXPECT_GE(own(reporter, R"(velnora_statsd_errors_total{reason="timeout"})"), 1U);
  // Drained between sends, until a send leaves nothing.
  bool done = false;
  // Each round empties the queue and then lets the reporter send what fits. The bound on rounds
  // keeps a reporter that makes no progress from looping forever.
  for (int round = 0; round < 10000 && !done; ++round) {
    receiver.receive_ready();
    done = reporter.flush();
  }
  ASSERT_TRUE(done);
  // Waits for at least the total: if a line came twice, the wait still ends and the exact
  // comparison below reports it, rather than the patience running out.
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.sums().total() >= counted; }));
  EXPECT_EQ(receiver.sums().total(), counted);
  EXPECT_THAT(receiver.sums().sums(), SizeIs(20000));
  EXPECT_THAT(receiver.sums().bad(), IsEmpty());
}

TEST(StatsdReporterTest, KeepsWhatARefusedConnectionCouldNotTakeAndSendsItOnce) {
  StreamReceiver receiver;  // bound, not listening: connections are refused
  Metrics counts;
  StatsdReporter reporter(receiver.address(), on_demand());
  reporter.add(counts);
  counts.add("jobs", 4);
  EXPECT_FALSE(reporter.flush());
  // The port was already fixed when the receiver bound, before listen(), so the address in the
  // message is known while connections are still refused.
  EXPECT_THAT(reporter.stats().last_error,
              AllOf(HasSubstr("cannot connect to 127.0.0.1:" + std::to_string(receiver.port())),
                    HasSubstr("Connection refused")));
  receiver.listen();
  counts.add("jobs", 3);
  EXPECT_TRUE(reporter.flush());
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.sums().total() == 7; }));
  // Compares sums and not chunks, as TCP keeps no message boundaries. The 4 that was refused and
  // the 3 added since must come to 7.
  EXPECT_THAT(receiver.sums().sums(), ElementsAre(Pair("jobs:|c", 7U)));
  EXPECT_EQ(receiver.accepted(), 1);
}

TEST(StatsdReporterTest, FindsAPeerThatClosedBeforeWritingAndLosesNothing) {
  StreamReceiver receiver;
  receiver.listen();
  Metrics counts;
  StatsdReporter reporter(receiver.address(), on_demand());
  reporter.add(counts);
  counts.add("jobs", 2);
  ASSERT_TRUE(reporter.flush());
  // Everything sent must be read before the close: a socket closed with unread bytes could reset
  // the connection and blur what the next send meets.
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.sums().total() == 2; }));
  receiver.close_connections();  // the server goes away, having read all
  counts.add("jobs", 5);
  counts.add(R"(req{code="200"})");
  // The first write to a connection whose peer has closed can succeed locally and still be lost.
  // Reaching a total of 8 (2 + 5 + 1) needs the reporter to notice the close before it writes and
  // to open a second connection.
  EXPECT_TRUE(reporter.flush());
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.sums().total() == 8; }));
  EXPECT_THAT(receiver.sums().sums(),
              ElementsAre(Pair("jobs:|c", 7U), Pair("req:|c|#code:200", 1U)));
  EXPECT_EQ(receiver.accepted(), 2);
  EXPECT_THAT(receiver.fragments(), IsEmpty());
}

// A server that reads nothing: the reporter's writes fill the buffers and
// a send ends with a line cut.
class CutLineTest : public testing::TestWithParam<bool> {};

constexpr unsigned int kCutNames = 200000;

TEST_P(CutLineTest, FinishesTheLineOnItsConnectionOrSendsItWholeOnTheNext) {
  // True: the server closes after the cut, and the whole line must go again on a new connection.
  // False: the server reads on, and the rest of the line must follow on the same one.
  const bool server_closes = GetParam();
  StatsdReporter::Options options = on_demand();
  options.send_timeout = std::chrono::milliseconds(200);
  options.close_timeout = std::chrono::milliseconds(200);
  // Where the system cuts a write depends on its buffers: each attempt
  // writes lines of other lengths, until one send ends inside a line.
  for (unsigned int attempt = 0; attempt < 10; ++attempt) {
    // A small receive buffer makes the connection fill sooner. A new receiver, registry and
    // reporter for each attempt keep an earlier attempt's counts out of this one.
    StreamReceiver receiver(4096);
    receiver.listen();
    Metrics counts;
    auto reporter = std::make_unique<StatsdReporter>(receiver.address(), options);
    reporter->add(counts);
    std::uint64_t counted = 0;
    std::map<std::string, std::uint64_t> expected;
    // More than the system's buffers of a connection hold.
    for (unsigned int i = 0; i < kCutNames; ++i) {
      // The run of z's repeats every 13 + attempt names, which shifts the line ends between
      // attempts: name 13 has no z in the first attempt and 13 of them in the second. The number
      // at the end keeps every name distinct.
      const std::string name =
          "cut.line.name." + std::string(i % (13 + attempt), 'z') + std::to_string(i);
      counts.add(name, i % 5 + 1);
      // Keyed as StatsdSums keys its lines, by the line without its value, so the two maps can be
      // compared directly.
      expected[name + ":|c"] = i % 5 + 1;
      counted += i % 5 + 1;
    }
    // The connection is made although nothing has accepted it yet: the kernel completes it in the
    // listen backlog, and the writes then fill the buffers.
    EXPECT_FALSE(reporter->flush());
    ASSERT_GT(reporter->stats().pending_events, 0U);
    // The reporter is idle now: take everything the connection carries.
    receiver.drain(std::chrono::milliseconds(200));
    ASSERT_EQ(receiver.accepted(), 1);
    // Bytes after the last newline are the head of a cut line. With none, this attempt proves
    // nothing about cut lines and the next one starts.
    if (receiver.unfinished() == 0) {
      continue;  // cut between two lines
    }
    if (server_closes) {
      // Moves the head of the cut line to fragments() without summing it, so the line counts once
      // only if it is sent whole again.
      receiver.close_connections();
      ASSERT_THAT(receiver.fragments(), SizeIs(1));  // the cut line's head
    }
    bool done = false;
    // Sending and reading must alternate in this one thread, since each flush() can pass on no
    // more than the buffers take before drain() empties them.
    for (int round = 0; round < 1000 && !done; ++round) {
      done = reporter->flush();
      receiver.drain(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(receiver.receive_until([&] { return receiver.sums().total() >= counted; }));
    EXPECT_EQ(receiver.sums().total(), counted);
    EXPECT_TRUE(receiver.sums().sums() == expected);  // too large to print
    EXPECT_THAT(receiver.sums().bad(), IsEmpty());
    EXPECT_EQ(receiver.unfinished(), 0U);
    // Tells the two recoveries apart. Sending the line from its start on the open connection would
    // join it to the head already there, giving a wrong key or an entry in bad().
    EXPECT_EQ(receiver.accepted(), server_closes ? 2 : 1);
    EXPECT_GE(own(*reporter, "velnora_statsd_lines_failed_total"), 1U);
    return;
  }
  GTEST_SKIP() << "every write of ten attempts ended between two lines";
}

// Names the two cases by what the server does; GoogleTest allows letters, digits and underscores
// in such names.
INSTANTIATE_TEST_SUITE_P(Peers, CutLineTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? std::string("server_closes")
                                                   : std::string("server_reads_on");
                         });

TEST(StatsdReporterTest, DestructorSendsWhatIsLeft) {
  DatagramReceiver receiver;
  Metrics counts;
  {
    // The inner scope ends the reporter's life before the wait below, while the registry and the
    // receiver still exist. With no flush() and an hour's interval, the line can come from the
    // destructor alone.
    StatsdReporter reporter(receiver.address(), on_demand());
    reporter.add(counts);
    counts.add("last", 3);
  }
  ASSERT_TRUE(receiver.receive_until([&] { return receiver.sums().total() == 3; }));
  EXPECT_THAT(receiver.datagrams(), ElementsAre("last:3|c"));
}

TEST(StatsdReporterTest, DestructorGivesUpOnAStalledPeerWithinItsTime) {
  StreamReceiver receiver(4096);
  receiver.listen();
  Metrics counts;
  auto reporter = std::make_unique<StatsdReporter>(receiver.address(), [] {
    StatsdReporter::Options options = on_demand();
    options.close_timeout = std::chrono::milliseconds(300);
    return options;
  }());
  reporter->add(counts);
  for (unsigned int i = 0; i < 200000; ++i) {
    counts.add("stalled." + std::to_string(i));
  }
  // Shares the reporter's own registry so that its counters can still be read once the reporter is
  // gone.
  const std::shared_ptr<Metrics> own_counts = reporter->metrics();
  const auto start = std::chrono::steady_clock::now();
  reporter.reset();
  // A bound on hanging, far above close_timeout, not a speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const auto totals = own_counts->cumulative_totals();
  EXPECT_EQ(totals.at(R"(velnora_statsd_errors_total{reason="timeout"})"), 1U);
  // Each name counts 1, so a full delivery would be 200000 events; fewer shows that the destructor
  // really gave up with some unsent.
  EXPECT_LT(totals.at("velnora_statsd_events_sent_total"), 200000U);
}

TEST(StatsdReporterTest, EightThreadsCountingBesideFrequentSendsArriveExactly) {
  StreamReceiver receiver;
  receiver.listen();
  auto counts = std::make_shared<Metrics>();
  StatsdReporter::Options options;
  // Sends run on the schedule here, every 5 ms beside the counting threads; the test itself never
  // calls flush().
  options.interval = std::chrono::milliseconds(5);
  auto reporter = std::make_unique<StatsdReporter>(receiver.address(), options);
  reporter->add(counts);
  std::atomic<bool> stop_receiving{false};
  // The receiver is not thread-safe, so it belongs to this thread until the join; the main thread
  // touches it again only after that.
  std::thread receiving([&] {
    while (!stop_receiving.load()) {
      receiver.pump(std::chrono::milliseconds(10));
    }
  });
  constexpr int kThreads = 8;
  constexpr unsigned int kRounds = 20000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Counts through a handle and by name side by side. Each thread adds 20000 to the shared
      // name and 40000 to its own, so the eight make 480000 in all.
      const velnora::Counter shared = counts->counter("shared");
      const std::string own_name = R"(per_thread{t=")" + std::to_string(t) + "\"}";
      for (unsigned int i = 0; i < kRounds; ++i) {
        shared.add();
        counts->add(own_name, 2);
        // Happens at i = 0, 1000, ... 19000: 20 drains a thread, each one clearing what all the
        // threads have counted so far. None of it may be missing from the sums.
        if (i % 1000 == 0) {
          static_cast<void>(counts->get_data_and_clear());  // a drain beside it
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Comes after the counting threads are joined, so the last send covers every add, and before the
  // receiving thread stops, so that someone still reads while it runs.
  reporter.reset();  // the last send
  stop_receiving.store(true);
  receiving.join();
  // Picks up what was still in the connection when the receiving thread stopped.
  ASSERT_TRUE(receiver.receive_until(
      [&] { return receiver.sums().total() >= std::uint64_t{kThreads} * kRounds * 3; }));
  std::map<std::string, std::uint64_t> expected{{"shared:|c", std::uint64_t{kThreads} * kRounds}};
  for (int t = 0; t < kThreads; ++t) {
    expected["per_thread:|c|#t:" + std::to_string(t)] = std::uint64_t{2} * kRounds;
  }
  EXPECT_EQ(receiver.sums().sums(), expected);
  EXPECT_THAT(receiver.sums().bad(), IsEmpty());
}

struct BadOptionsCase {
  const char* what;
  std::string address;
  // A plain function pointer: the lambdas of the cases convert to it because they capture nothing.
  void (*change)(StatsdReporter::Options&);  // or null
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const BadOptionsCase& c) { return os << c.what; }

class BadOptionsTest : public testing::TestWithParam<BadOptionsCase> {};

TEST_P(BadOptionsTest, IsRefusedSayingWhy) {
  const BadOptionsCase& c = GetParam();
  try {
    StatsdReporter::Options options;
    if (c.change != nullptr) {
      c.change(options);
    }
    // The refusal is expected from the constructor, before any send. An exception of another type
    // is not caught here and fails the test as well.
    const StatsdReporter reporter(c.address, options);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadOptionsTest,
    testing::Values(
        BadOptionsCase{"no_scheme", "127.0.0.1:8125", nullptr, "does not begin with udp://"},
        BadOptionsCase{"http", "http://127.0.0.1:8125", nullptr, "\"http://127.0.0.1:8125\""},
        BadOptionsCase{"no_port", "udp://127.0.0.1", nullptr, "no port"},
        BadOptionsCase{"port_zero", "tcp://127.0.0.1:0", nullptr, "from 1 to 65535"},
        BadOptionsCase{"port_too_large", "tcp://127.0.0.1:65536", nullptr, "from 1 to 65535"},
        BadOptionsCase{"port_not_a_number", "udp://localhost:8x", nullptr, "from 1 to 65535"},
        BadOptionsCase{"no_host", "udp://:8125", nullptr, "no host"},
        BadOptionsCase{"host_with_slash", "udp://a/b:8125", nullptr, "only letters, digits"},
        BadOptionsCase{"ipv6_unclosed", "udp://[::1:8125", nullptr, "no closing ']'"},
        BadOptionsCase{"ipv6_bad", "udp://[zz]:8125", nullptr, "not an IPv6 address"},
        BadOptionsCase{"ipv6_no_port", "udp://[::1]", nullptr, "a port must follow"},
        BadOptionsCase{"unix_relative", "unix://statsd.sock", nullptr, "absolute path"},
        BadOptionsCase{"unix_too_long", "unix:///" + std::string(200, 'a'), nullptr, "longer than"},
        BadOptionsCase{"datagram_too_small", "udp://127.0.0.1:8125",
                       [](StatsdReporter::Options& o) { o.max_datagram = 63; }, "max_datagram 63"},
        BadOptionsCase{"datagram_too_large", "udp://127.0.0.1:8125",
                       [](StatsdReporter::Options& o) { o.max_datagram = 65508; },
                       "max_datagram 65508"},
        BadOptionsCase{"prefix_with_colon", "udp://127.0.0.1:8125",
                       [](StatsdReporter::Options& o) { o.prefix = "app:"; }, "at position 3"},
        BadOptionsCase{
            "interval_zero", "udp://127.0.0.1:8125",
            [](StatsdReporter::Options& o) { o.interval = std::chrono::milliseconds(0); },
            "must be positive"},
        BadOptionsCase{"backoff_inverted", "udp://127.0.0.1:8125",
                       [](StatsdReporter::Options& o) {
                         o.reconnect_min = std::chrono::seconds(2);
                         o.reconnect_max = std::chrono::seconds(1);
                       },
                       "reconnect_max is below reconnect_min"}),
    velnora_test::CaseName());

TEST(StatsdReporterTest, RefusesANullOrTwiceAddedRegistry) {
  // No peer is needed at this address: nothing is counted or flushed, the test is about add()
  // alone.
  StatsdReporter reporter("udp://127.0.0.1:9", on_demand());
  auto counts = std::make_shared<Metrics>();
  reporter.add(counts);
  EXPECT_THROW(reporter.add(std::shared_ptr<Metrics>()), std::invalid_argument);
  try {
    // The same registry through the other overload, by reference: it must be recognised by the
    // object itself, not by the pointer it was first added with.
    reporter.add(*counts);
    ADD_FAILURE() << "added twice";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("added already"));
  }
  // The refused calls leave the first registration in force.
  EXPECT_TRUE(counts->keeps_cumulative());
}

TEST(StatsdReporterTest, ReportsItsOwnCountsLikeAnyRegistry) {
  DatagramReceiver receiver;
  StatsdReporter reporter(receiver.address(), on_demand());
  // The reporter becomes a source of its own counts, so each send changes what the next one has to
  // report.
  reporter.add(reporter.metrics());
  ASSERT_TRUE(reporter.flush());  // counts its own first send
  ASSERT_TRUE(receiver.receive_until(
      [&] { return receiver.sums().sums().count("velnora_statsd_sends_total:|c") != 0; }));
  EXPECT_THAT(receiver.sums().bad(), IsEmpty());
  EXPECT_GE(receiver.sums().sums().at("velnora_statsd_sends_total:|c"), 1U);
}

}  // namespace
