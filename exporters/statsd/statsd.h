// A reporter that sends the counts of velnora::Metrics registries to a
// StatsD server (the StatsD daemon, Telegraf, the Datadog agent) on a
// schedule, as counter lines: `name:delta|c`, with DogStatsD tags
// (`name:delta|c|#label:value,...`) for names that are series.
//
//   velnora::Metrics counts;
//   velnora::StatsdReporter reporter("udp://127.0.0.1:8125");
//   reporter.add(counts);
//   counts.add(R"(http_requests_total{method="GET",code="200"})");
//   counts.add("jobs done");
//   // Within 10 s: "http_requests_total:1|c|#method:GET,code:200\njobs_done:1|c"
//
// Each reporter runs one thread of its own, which every `interval` reads
// each added registry's cumulative totals (`Metrics::cumulative_totals`) and
// sends every name's change since the last send. It never drains nor
// changes a registry, so an HTTP endpoint, a Pushgateway client and the
// user's own `get_data_and_clear` or `clear` work beside it and take nothing
// from it; the totals are 64-bit, so a 32-bit wrap between two sends loses
// nothing either. A `set` that lowers a name's total, or removes the name,
// restarts it: what was read before and is not yet sent still goes, and the
// new total is sent as the change. (A `set` that raises a total cannot be
// told from counting, and its rise is sent.) The first send carries every
// name's whole total, what was counted before `add` included.
//
// Names. The key of a line is `Options::prefix`, then:
// - for a name that is a series (`parse_prometheus_series` in
//   velnora/prometheus.h: `family` or `family{label="value",...}`), the
//   family, and each label with a non-empty value as a tag `label:value`, in
//   the name's order (an empty value is no label, as in Prometheus). With
//   `Options::tags` off, each such label goes into the key instead, as
//   `.label.value`.
// - for any other name, the name itself.
// In every part (the name, the family, the tag names and values) each byte
// other than `A`-`Z`, `a`-`z`, `0`-`9`, `_`, `.` and `-` becomes `_`, and
// an empty name becomes `_`; so no `:`, `|`, `@`, `#`, `,`, space or newline
// reaches the wire from a name, and the StatsD daemon keeps every key as it
// is sent. Names whose lines are the same (`a b` and `a_b`, say) are summed
// into one line. Changes are never sampled (`|@rate` is never sent).
//
// Values. A line carries the whole change of its key, in decimal, however
// large; a change of 2^64 or more events between two sends wraps. The
// StatsD daemon adds values as doubles: a key's sum since the daemon's last
// flush is exact up to 2^53.
//
// Transports, chosen by the address's scheme, and what each promises:
// - `udp://HOST:PORT`: lines joined by `\n` into datagrams of at most
//   `max_datagram` bytes (1,432 by default, which no Ethernet path
//   fragments). A datagram lost on the network, dropped by a receiver whose
//   buffer is full, or sent to a port where nothing listens cannot be seen
//   by the sender: its change is counted as sent. A refusal that the
//   system reports (after a datagram reached a closed port) fails the next
//   datagram, which stays pending.
// - `tcp://HOST:PORT`: lines ending in `\n`, written in batches of up to
//   64 KiB. A connection that is refused, reset, closed by the peer (looked
//   for before each send writes) or that fails a write (`EPIPE`,
//   `ECONNRESET`) is dropped and made again with backoff, from
//   `reconnect_min` doubling to `reconnect_max`, no sooner than the next
//   send (a `flush` tries at once). A line that was cut by a
//   full buffer is finished on the same connection: its unsent tail goes
//   first at the next write, and nothing else is sent before it. A line
//   that a broken connection cut goes again whole on the next connection:
//   the StatsD daemon, like any server that takes a line only at its `\n`,
//   drops the piece the old connection carried. Bytes the system took for a
//   connection that the peer then closes without reading them are lost, and
//   cannot be seen.
// - `unix:///PATH`: a Unix datagram socket, as the Datadog agent listens,
//   datagrams of at most `max_datagram` bytes (8,192 by default). A socket
//   that is missing, refuses or is full is seen, and the lines stay pending.
// On every transport a send waits for a full socket buffer at most until
// `send_timeout` after the send began, leaving the rest pending. A line
// longer than `max_datagram` can never be sent whole over a datagram
// transport: its change is dropped and counted (`lines_dropped`,
// `events_dropped` below). Each packet goes as soon as it is full, before
// the next is written, so that a send never holds all its lines at once.
//
// Nothing is lost where the transport can tell: a change that a send could
// not deliver stays pending, and goes with the next send, added to what
// came since, never twice. A reporter that is destroyed sends what is left,
// once, within `close_timeout`, and whatever is pending after that is lost.
//
// The reporter's own counts are kept in a registry of its own (`metrics()`),
// which a user can expose or report like any other, under these names:
//   velnora_statsd_sends_total           sends made (each interval, flush, the last)
//   velnora_statsd_lines_sent_total      lines the transport took
//   velnora_statsd_packets_sent_total    datagrams, or TCP writes, the transport took
//   velnora_statsd_bytes_sent_total      bytes the transport took
//   velnora_statsd_lines_failed_total    lines of datagrams or writes that failed,
//                                        kept pending (each failure counts)
//   velnora_statsd_lines_dropped_total   lines too long for a datagram, dropped
//   velnora_statsd_events_read_total     the change read from the registries
//   velnora_statsd_events_sent_total     the change in the lines sent
//   velnora_statsd_events_dropped_total  the change in the lines dropped
//   velnora_statsd_errors_total{reason="connect"}  connections refused or failed
//   velnora_statsd_errors_total{reason="send"}     writes that failed
//   velnora_statsd_errors_total{reason="timeout"}  sends that ended at send_timeout
//   velnora_statsd_errors_total{reason="read"}     registries that could not be read,
//                                                  or lines made (memory ran out)
// Events pending are `events_read - events_sent - events_dropped`, which
// `stats()` also gives directly.
//
// Thread safety: every member may be called from any thread at any time,
// concurrently with the reporter's thread and with each other. The
// registries do their own locking, so they may count while a send reads
// them.

#ifndef VELNORA_EXPORTERS_STATSD_H_
#define VELNORA_EXPORTERS_STATSD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "metrics.h"

namespace velnora {

class StatsdReporter {
 public:
  struct Options {
    // The time between two sends, counted from the start of one to the
    // start of the next; a send that overruns it is followed by the next
    // at once.
    std::chrono::milliseconds interval = std::chrono::seconds(10);
    // The largest datagram, in bytes; 0 for the transport's default (1,432
    // for UDP, 8,192 for a Unix socket). Ignored over TCP. At least 64 and
    // at most 65,507 otherwise.
    std::size_t max_datagram = 0;
    // DogStatsD tags for the labels of series names; false for a plain
    // StatsD server, which would take the tags for part of the name (see
    // above for where the labels go then).
    bool tags = true;
    // Put before every key, e.g. "myapp.". Only `A`-`Z`, `a`-`z`, `0`-`9`,
    // `_`, `.` and `-`.
    std::string prefix;
    // Connecting over TCP or to a Unix socket, and resolving a host name;
    // each attempt.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(2);
    // How long a send may wait for full socket buffers in all, from its
    // start; what it could not write by then stays pending.
    std::chrono::milliseconds send_timeout = std::chrono::seconds(2);
    // The wait after a failed connection before the next attempt, doubled
    // at each failure up to `reconnect_max`, and back to `reconnect_min`
    // once a connection is made. Attempts are made at sends only; a
    // `flush` and the destructor's last send try at once.
    std::chrono::milliseconds reconnect_min = std::chrono::milliseconds(100);
    std::chrono::milliseconds reconnect_max = std::chrono::seconds(10);
    // The destructor's last send, connecting included, ends by then.
    std::chrono::milliseconds close_timeout = std::chrono::seconds(2);
  };

  // What is pending after the latest send.
  struct Stats {
    // The change read from the registries and neither sent nor dropped.
    std::uint64_t pending_events = 0;
    // The lines it makes: keys whose change is pending.
    std::size_t pending_lines = 0;
    // Sends completed.
    std::uint64_t sends = 0;
    // The first thing that went wrong in the latest send, naming the
    // address and the reason (e.g. "cannot connect to 127.0.0.1:8125:
    // Connection refused"); empty when nothing did.
    std::string last_error;
  };

  // Reports to `address`: `udp://HOST:PORT`, `tcp://HOST:PORT` or
  // `unix:///PATH` (an absolute path). HOST is an IPv4 address, an IPv6
  // address in brackets or a name, looked up at each connection (for UDP,
  // at the first send and after an error). Starts the reporter's thread,
  // whose first send is one `interval` from now; nothing is connected or
  // sent before it.
  //
  // Throws `std::invalid_argument` when the address is not of one of those
  // forms (the message quotes it and says why), when `max_datagram` is out
  // of range, the prefix holds a byte it may not, or a timeout or the
  // interval is not positive, or `reconnect_max` is below `reconnect_min`;
  // `std::system_error` when the thread cannot be started; `std::bad_alloc`.
  explicit StatsdReporter(const std::string& address);
  StatsdReporter(const std::string& address, Options options);

  // Stops the schedule, then sends what is pending and what changed since
  // the latest send, once, within `close_timeout` (connecting included),
  // and joins the thread. What it could not send is lost; the `metrics()`
  // registry, which may outlive the reporter, counts it (`events_read -
  // events_sent - events_dropped`). Never throws.
  ~StatsdReporter();

  StatsdReporter(const StatsdReporter&) = delete;
  StatsdReporter& operator=(const StatsdReporter&) = delete;
  StatsdReporter(StatsdReporter&&) = delete;
  StatsdReporter& operator=(StatsdReporter&&) = delete;

  // Adds `registry`, reported from the next send on, and makes it keep
  // cumulative totals (`Metrics::keep_cumulative_totals`). The reporter
  // shares ownership of it until the reporter is destroyed. Throws
  // `std::invalid_argument` when `registry` is null or is added already
  // (it would be sent twice), and what `keep_cumulative_totals` throws,
  // and `std::bad_alloc`; nothing is added then.
  void add(std::shared_ptr<Metrics> registry);
  // The same for a registry that the caller owns and keeps alive, at the
  // same address, until the reporter is destroyed.
  void add(Metrics& registry);

  // Has the reporter's thread send now, and waits until that send is done
  // (the schedule goes on from its own times). Returns true when nothing
  // is pending after it. A send is bounded by `connect_timeout` and
  // `send_timeout`, so this returns within about their sum; a flush that
  // comes while a send is under way waits for a send that begins after
  // it. Throws `std::system_error` when a lock cannot be taken.
  bool flush();

  // What is pending after the latest send. O(1) but for the copy of the
  // error; throws `std::bad_alloc`.
  [[nodiscard]] Stats stats() const;

  // The reporter's own counts (see above). The pointer stays valid, and
  // its counts readable, after the reporter is destroyed.
  [[nodiscard]] std::shared_ptr<Metrics> metrics() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_STATSD_H_
