#include "statsd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "prometheus.h"
#include "statsd_internal.h"

namespace velnora {
namespace internal {
namespace {

// Appends `text` with every byte a key may not hold turned into '_'.
void append_mapped(std::string& out, std::string_view text) {
  for (const char c : text) {
    out += statsd_keeps(c) ? c : '_';
  }
}

}  // namespace

StatsdLineParts statsd_line_parts(std::string_view name, std::string_view prefix, bool tags) {
  StatsdLineParts parts;
  parts.head.reserve(prefix.size() + name.size() + 1);
  parts.head += prefix;
  parts.tail = "|c";
  const std::optional<PrometheusSeriesName> series = parse_prometheus_series(name);
  if (!series) {
    if (name.empty()) {
      parts.head += '_';
    }
    append_mapped(parts.head, name);
    parts.head += ':';
    return parts;
  }
  append_mapped(parts.head, series->family);
  bool first = true;
  for (const auto& [label, value] : series->labels) {
    if (value.empty()) {
      continue;  // no label, as in Prometheus
    }
    if (tags) {
      parts.tail += first ? "|#" : ",";
      append_mapped(parts.tail, label);
      parts.tail += ':';
      append_mapped(parts.tail, value);
    } else {
      parts.head += '.';
      append_mapped(parts.head, label);
      parts.head += '.';
      append_mapped(parts.head, value);
    }
    first = false;
  }
  parts.head += ':';
  return parts;
}

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kUdpDefault = 1432;
constexpr std::size_t kUnixDefault = 8192;
constexpr std::size_t kMinDatagram = 64;
constexpr std::size_t kMaxDatagram = 65507;
// Bytes handed to one TCP write.
constexpr std::size_t kTcpBatch = std::size_t{64} * 1024;
// The decimal digits of the largest change.
constexpr std::size_t kValueDigits = 20;

enum class Transport { kUdp, kTcp, kUnix };

struct Address {
  Transport transport = Transport::kUdp;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string path;   // for kUnix
  std::string where;  // for messages: host:port, or the path
};

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
      static constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[static_cast<unsigned char>(c) >> 4U];
      out += kHex[static_cast<unsigned char>(c) & 0xfU];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Address parse_address(const std::string& text) {
  const auto bad = [&text](const std::string& why) {
    return std::invalid_argument("StatsD address " + quoted(text) + ": " + why);
  };
  Address address;
  std::string_view rest = text;
  if (rest.substr(0, 7) == "unix://") {
    address.transport = Transport::kUnix;
    address.path = std::string(rest.substr(7));
    if (address.path.empty() || address.path[0] != '/') {
      throw bad("a Unix socket is given by an absolute path (unix:///run/statsd.sock)");
    }
    if (address.path.find('\0') != std::string::npos) {
      throw bad("the path holds a NUL byte");
    }
    if (address.path.size() >= sizeof(sockaddr_un::sun_path)) {
      throw bad("the path is longer than a Unix socket's " +
                std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
    }
    address.where = address.path;
    return address;
  }
  if (rest.substr(0, 6) == "udp://") {
    address.transport = Transport::kUdp;
  } else if (rest.substr(0, 6) == "tcp://") {
    address.transport = Transport::kTcp;
  } else {
    throw bad("it does not begin with udp://, tcp:// or unix://");
  }
  rest.remove_prefix(6);
  std::string_view port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      throw bad("the IPv6 address has no closing ']'");
    }
    address.host = std::string(rest.substr(1, close - 1));
    in6_addr ignored{};
    if (inet_pton(AF_INET6, address.host.c_str(), &ignored) != 1) {
      throw bad(quoted(address.host) + " is not an IPv6 address");
    }
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest[0] != ':') {
      throw bad("a port must follow the address, as [::1]:8125");
    }
    port = rest.substr(1);
    address.where = "[" + address.host + "]:";
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      throw bad("no port: give HOST:PORT");
    }
    address.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
    if (address.host.empty()) {
      throw bad("no host");
    }
    for (const char c : address.host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
      if (!ok) {
        throw bad("the host may hold only letters, digits, '-' and '.'");
      }
    }
    address.where = address.host + ":";
  }
  unsigned long number = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (const char c : port) {
    ok = ok && c >= '0' && c <= '9';
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!ok || number == 0 || number > 65535) {
    throw bad("the port must be a number from 1 to 65535");
  }
  address.port = static_cast<std::uint16_t>(number);
  address.where += std::to_string(number);
  return address;
}

// An open socket, closed with its owner.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }

  void reset() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool open() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A socket address of any family.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t size = 0;
  [[nodiscard]] int family() const noexcept { return storage.ss_family; }
  [[nodiscard]] const sockaddr* get() const noexcept {
    return reinterpret_cast<const sockaddr*>(&storage);
  }
};

// getaddrinfo's errors, with its own messages.
class ResolverCategory : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "getaddrinfo"; }
  [[nodiscard]] std::string message(int code) const override { return gai_strerror(code); }
};

const std::error_category& resolver_category() {
  static const ResolverCategory category;
  return category;
}

// A lookup on a thread of its own, which the reporter stops waiting for at
// its deadline: the system's resolver cannot be cut short, so a lookup past
// the deadline finishes unwatched and its result is dropped.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<Endpoint> endpoints;
  int error = 0;  // getaddrinfo's, or -errno for EAI_SYSTEM
};

std::vector<Endpoint> system_resolve(const std::string& host, std::uint16_t port, int socktype,
                                     int& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (error != 0) {
    if (error == EAI_SYSTEM) {
      error = -errno;
    }
    return {};
  }
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
        entry->ai_addrlen <= sizeof(sockaddr_storage)) {
      Endpoint endpoint;
      std::memcpy(&endpoint.storage, entry->ai_addr, entry->ai_addrlen);
      endpoint.size = entry->ai_addrlen;
      endpoints.push_back(endpoint);
    }
  }
  freeaddrinfo(found);
  return endpoints;
}

// The endpoints of `address`, an address literal at once, a name through
// the system's resolver within `deadline`. Throws std::system_error naming
// the address.
std::vector<Endpoint> resolve(const Address& address, Clock::time_point deadline) {
  if (address.transport == Transport::kUnix) {
    Endpoint endpoint;
    auto* un = reinterpret_cast<sockaddr_un*>(&endpoint.storage);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, address.path.c_str(), address.path.size() + 1);
    endpoint.size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.path.size() + 1);
    return {endpoint};
  }
  Endpoint endpoint;
  auto* in = reinterpret_cast<sockaddr_in*>(&endpoint.storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&endpoint.storage);
  if (inet_pton(AF_INET, address.host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    endpoint.size = sizeof(sockaddr_in);
    return {endpoint};
  }
  if (inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    endpoint.size = sizeof(sockaddr_in6);
    return {endpoint};
  }
  auto lookup = std::make_shared<Lookup>();
  const int socktype = address.transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  std::thread([lookup, host = address.host, port = address.port, socktype]() noexcept {
    int error = 0;
    std::vector<Endpoint> endpoints;
    try {
      endpoints = system_resolve(host, port, socktype, error);
    } catch (...) {
      error = EAI_MEMORY;
    }
    const std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->endpoints = std::move(endpoints);
    lookup->error = error;
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    throw std::system_error(std::make_error_code(std::errc::timed_out),
                            "cannot resolve " + address.where);
  }
  if (lookup->error < 0) {
    throw std::system_error(-lookup->error, std::system_category(),
                            "cannot resolve " + address.where);
  }
  if (lookup->error != 0 || lookup->endpoints.empty()) {
    throw std::system_error(lookup->error != 0 ? lookup->error : EAI_NONAME, resolver_category(),
                            "cannot resolve " + address.where);
  }
  return std::move(lookup->endpoints);
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until `fd` is ready for `events` or `deadline` passes; returns the
// events seen, 0 at the deadline.
short wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
    if (ready > 0) {
      return entry.revents;
    }
    if (ready == 0) {
      return 0;
    }
    if (errno != EINTR) {
      return POLLERR;
    }
  }
}

// Connects a new non-blocking socket of `type` to one of `endpoints`, the
// first that takes it by `deadline`. Throws std::system_error naming
// `where` and the last reason.
Socket connect_to(const std::vector<Endpoint>& endpoints, int type, const std::string& where,
                  Clock::time_point deadline) {
  std::error_code last = std::make_error_code(std::errc::timed_out);
  for (const Endpoint& endpoint : endpoints) {
    Socket socket(::socket(endpoint.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.open()) {
      last = std::error_code(errno, std::system_category());
      continue;
    }
    if (::connect(socket.fd(), endpoint.get(), endpoint.size) == 0) {
      return socket;
    }
    if (errno != EINPROGRESS) {
      last = std::error_code(errno, std::system_category());
      continue;
    }
    if (wait_for(socket.fd(), POLLOUT, deadline) == 0) {
      last = std::make_error_code(std::errc::timed_out);
      break;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      error = errno;
    }
    if (error == 0) {
      return socket;
    }
    last = std::error_code(error, std::system_category());
  }
  throw std::system_error(last, "cannot connect to " + where);
}

// Whether the peer of a connected stream socket has closed it or reset it;
// reads and drops whatever it sent, which a StatsD server never does.
bool peer_closed(int fd) {
  std::array<char, 512> scratch{};
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t got = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (got > 0) {
      continue;
    }
    if (got == 0) {
      return true;
    }
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
  return false;
}

// Counts into the reporter's own registry. A count that memory cannot be
// found for is left out: the reporter's own counts never stop a send.
// Room for `size` elements in `vector`, grown geometrically.
template <typename Vector>
void make_room(Vector& vector, std::size_t size) {
  if (vector.capacity() < size) {
    vector.reserve(std::max(size, vector.capacity() * 2));
  }
}

void count(const Counter& counter, std::uint64_t amount = 1) noexcept {
  try {
    while (amount != 0) {
      const auto part = static_cast<unsigned int>(std::min<std::uint64_t>(amount, UINT_MAX));
      counter.add(part);
      amount -= part;
    }
  } catch (...) {
    static_cast<void>(0);
  }
}

// The first thing that went wrong in a send, kept without allocating, and
// worded once the send is over.
struct Failure {
  enum class Kind {
    kNone,
    kClosedByPeer,
    kWaiting,
    kConnect,
    kFull,
    kSend,
    kTooLong,
    kRead,
  };
  Kind kind = Kind::kNone;
  std::error_code code;
  std::size_t size = 0;
  std::array<char, 160> what{};  // for kRead, and kConnect's step

  void note(Kind k, std::error_code c = {}, std::size_t n = 0, const char* text = "") noexcept {
    if (kind != Kind::kNone) {
      return;
    }
    kind = k;
    code = c;
    size = n;
    std::size_t i = 0;
    for (; i + 1 < what.size() && text[i] != '\0'; ++i) {
      what[i] = text[i];
    }
    what[i] = '\0';
  }

  [[nodiscard]] std::string words(const std::string& where, std::size_t max_datagram) const {
    switch (kind) {
      case Kind::kNone:
        return {};
      case Kind::kClosedByPeer:
        return "the connection to " + where + " was closed by the peer";
      case Kind::kWaiting:
        return "not connected to " + where + ": waiting to connect again";
      case Kind::kConnect:
        return std::string(what.data()) + ": " + code.message();
      case Kind::kFull:
        return "sending to " + where + ": the socket stayed full until the send's timeout";
      case Kind::kSend:
        return "cannot send to " + where + ": " + code.message();
      case Kind::kTooLong:
        return "a line of " + std::to_string(size) + " bytes is longer than max_datagram (" +
               std::to_string(max_datagram) + "): dropped";
      case Kind::kRead:
        return std::string("cannot read a registry: ") + what.data();
    }
    return {};
  }
};

}  // namespace

struct StatsdReporter::Impl {
  // One key of the wire: its line is the text's first `head` bytes, the
  // change, and the rest of the text.
  struct Key {
    std::string text;
    std::size_t head = 0;
    std::uint64_t unsent = 0;  // the change read and not yet sent
    std::uint32_t names = 0;   // names whose lines these are
    bool listed = false;       // in `pending`
  };
  // What the reporter last read of one name.
  struct NameState {
    std::uint64_t read = 0;
    std::uint32_t key = 0;
  };
  struct Source {
    Metrics* registry = nullptr;
    std::shared_ptr<Metrics> owned;
    std::map<std::string, NameState, std::less<>> names;  // the reporter's thread's
  };
  // One line of the packet being written.
  struct Line {
    std::uint32_t key;
    std::uint64_t value;
    std::size_t end;  // its end in the packet, its `\n` included over TCP
  };

  Address address;
  Options options;
  std::size_t max_datagram = 0;

  // The reporter's own counts.
  std::shared_ptr<Metrics> own = std::make_shared<Metrics>();
  Counter sends_counter = own->counter("velnora_statsd_sends_total");
  Counter lines_sent = own->counter("velnora_statsd_lines_sent_total");
  Counter packets_sent = own->counter("velnora_statsd_packets_sent_total");
  Counter bytes_sent = own->counter("velnora_statsd_bytes_sent_total");
  Counter lines_failed = own->counter("velnora_statsd_lines_failed_total");
  Counter lines_dropped = own->counter("velnora_statsd_lines_dropped_total");
  Counter events_read = own->counter("velnora_statsd_events_read_total");
  Counter events_sent = own->counter("velnora_statsd_events_sent_total");
  Counter events_dropped = own->counter("velnora_statsd_events_dropped_total");
  Counter connect_errors = own->counter(R"(velnora_statsd_errors_total{reason="connect"})");
  Counter send_errors = own->counter(R"(velnora_statsd_errors_total{reason="send"})");
  Counter timeouts = own->counter(R"(velnora_statsd_errors_total{reason="timeout"})");
  Counter read_errors = own->counter(R"(velnora_statsd_errors_total{reason="read"})");

  // Under `mutex`: the sources, the schedule's state and the flushes.
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable sent;
  std::vector<std::unique_ptr<Source>> sources;
  bool stopping = false;
  bool stopped = false;
  std::uint64_t flushes_asked = 0;
  std::uint64_t flushes_done = 0;
  Stats latest;

  // The reporter's thread's alone.
  std::vector<Key> keys;
  std::vector<std::uint32_t> free_keys;                      // room for every key, reserved
  std::unordered_map<std::string, std::uint32_t> key_index;  // text to key
  std::vector<std::uint32_t> pending;  // keys with a change, in order; room for every key
  std::uint64_t pending_events = 0;
  Socket socket;
  Clock::time_point next_connect{};
  std::chrono::milliseconds backoff{0};
  std::string packet;
  std::vector<Line> lines;
  std::string line;
  // Over TCP, the unsent end of a line that a full buffer cut, which the
  // connection must carry before anything else; its change is no longer in
  // its key's `unsent`.
  std::string tail;
  std::uint32_t tail_key = 0;
  std::uint64_t tail_value = 0;
  Failure failure;  // this send's first

  std::thread thread;

  void run() noexcept;
  void send(bool closing, bool asked) noexcept;
  void read_source(Source& source);
  std::uint32_t key_of(std::string_view name);
  void release(std::uint32_t key) noexcept;
  void free_key(std::uint32_t key) noexcept;
  void change(std::uint32_t key, std::uint64_t amount) noexcept;
  void list(std::uint32_t key) noexcept;

  // The transport's half of a send. Each returns false when the send must
  // stop: an error, or the deadline.
  bool ensure_connected(bool now_or_never, Clock::time_point deadline) noexcept;
  bool put(std::uint32_t key, std::uint64_t value, Clock::time_point deadline);
  bool finish(Clock::time_point deadline) noexcept;
  bool send_datagram(Clock::time_point deadline) noexcept;
  bool write_stream(Clock::time_point deadline) noexcept;
  bool write_tail(Clock::time_point deadline) noexcept;
  void acknowledge(const Line& sent_line) noexcept;
  void drop_connection() noexcept;
  [[nodiscard]] bool in_tail(std::uint32_t key) const noexcept {
    return !tail.empty() && tail_key == key;
  }
};

std::uint32_t StatsdReporter::Impl::key_of(std::string_view name) {
  internal::StatsdLineParts parts = internal::statsd_line_parts(name, options.prefix, options.tags);
  const std::size_t head = parts.head.size();
  std::string text = std::move(parts.head);
  text += parts.tail;
  const auto found = key_index.find(text);
  if (found != key_index.end()) {
    ++keys[found->second].names;
    return found->second;
  }
  std::uint32_t index = 0;
  if (free_keys.empty()) {
    if (keys.size() >= std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("too many StatsD keys");
    }
    // Room first, so that nothing below throws once the index has the key.
    make_room(keys, keys.size() + 1);
    make_room(free_keys, keys.size() + 1);
    make_room(pending, keys.size() + 1);
    index = static_cast<std::uint32_t>(keys.size());
    key_index.emplace(text, index);
    keys.emplace_back();
  } else {
    index = free_keys.back();
    key_index.emplace(text, index);
    free_keys.pop_back();
  }
  Key& key = keys[index];
  key.text = std::move(text);
  key.head = head;
  key.unsent = 0;
  key.names = 1;
  key.listed = false;
  return index;
}

void StatsdReporter::Impl::free_key(std::uint32_t index) noexcept {
  Key& key = keys[index];
  key_index.erase(key.text);
  key.text.clear();
  key.text.shrink_to_fit();
  free_keys.push_back(index);  // room reserved in key_of
}

// A key no name maps to any more goes once nothing of its is pending.
void StatsdReporter::Impl::release(std::uint32_t index) noexcept {
  Key& key = keys[index];
  --key.names;
  if (key.names == 0 && key.unsent == 0 && !key.listed && !in_tail(index)) {
    free_key(index);
  }
}

void StatsdReporter::Impl::list(std::uint32_t index) noexcept {
  if (!keys[index].listed) {
    keys[index].listed = true;
    pending.push_back(index);  // room reserved in key_of
  }
}

void StatsdReporter::Impl::change(std::uint32_t index, std::uint64_t amount) noexcept {
  keys[index].unsent += amount;
  pending_events += amount;
  count(events_read, amount);
  list(index);
}

void StatsdReporter::Impl::read_source(Source& source) {
  PrometheusTotals totals = source.registry->cumulative_totals();
  auto& names = source.names;
  auto total = totals.begin();
  auto name = names.begin();
  // Both in byte order: one merge, and a lookup for new names only.
  while (total != totals.end() || name != names.end()) {
    // One comparison a step: < 0, a name new to the reporter; > 0, a name
    // the registry no longer has.
    const int order = name == names.end()     ? -1
                      : total == totals.end() ? 1
                                              : total->first.compare(name->first);
    if (order < 0) {
      const std::uint32_t key = key_of(total->first);
      try {
        name = names.emplace_hint(name, total->first, NameState{0, key});
      } catch (...) {
        release(key);
        throw;
      }
    } else if (order > 0) {
      // Removed by a `set`: the change read stays in its key.
      release(name->second.key);
      name = names.erase(name);
      continue;
    }
    NameState& state = name->second;
    const std::uint64_t now = total->second;
    if (now != state.read) {
      // A lower total is a reset: the name counted `now` since.
      change(state.key, now > state.read ? now - state.read : now);
      state.read = now;
    }
    ++total;
    ++name;
  }
}

void StatsdReporter::Impl::drop_connection() noexcept {
  socket.reset();
  if (!tail.empty()) {
    // The piece of the line already written goes with the old connection;
    // the whole line goes on the next.
    keys[tail_key].unsent += tail_value;
    list(tail_key);
    count(lines_failed);
    tail.clear();
  }
}

bool StatsdReporter::Impl::ensure_connected(bool now_or_never,
                                            Clock::time_point deadline) noexcept {
  if (socket.open() && address.transport == Transport::kTcp && peer_closed(socket.fd())) {
    failure.note(Failure::Kind::kClosedByPeer);
    count(send_errors);
    drop_connection();
  }
  if (socket.open()) {
    return true;
  }
  const Clock::time_point now = Clock::now();
  if (!now_or_never && now < next_connect) {
    failure.note(Failure::Kind::kWaiting);
    return false;
  }
  try {
    const Clock::time_point connect_deadline = std::min(deadline, now + options.connect_timeout);
    const std::vector<Endpoint> endpoints = resolve(address, connect_deadline);
    const int type = address.transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM;
    socket = connect_to(endpoints, type, address.where, connect_deadline);
    if (address.transport == Transport::kTcp) {
      // Each write goes out at once, the last of a send too.
      const int on = 1;
      static_cast<void>(::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)));
    }
    backoff = std::chrono::milliseconds(0);
    return true;
  } catch (const std::system_error& e) {
    // The message is "cannot connect to W" or "cannot resolve W", and the
    // reason: the first part is the step.
    std::string_view step = e.what();
    step = step.substr(0, step.find(": "));
    std::array<char, 160> text{};
    step.copy(text.data(), std::min(step.size(), text.size() - 1));
    failure.note(Failure::Kind::kConnect, e.code(), 0, text.data());
  } catch (...) {
    failure.note(Failure::Kind::kConnect, std::make_error_code(std::errc::not_enough_memory), 0,
                 "cannot connect");
  }
  count(connect_errors);
  backoff =
      backoff.count() == 0 ? options.reconnect_min : std::min(options.reconnect_max, backoff * 2);
  next_connect = Clock::now() + backoff;
  return false;
}

void StatsdReporter::Impl::acknowledge(const Line& sent_line) noexcept {
  keys[sent_line.key].unsent -= sent_line.value;
  pending_events -= sent_line.value;
  count(lines_sent);
  count(events_sent, sent_line.value);
}

bool StatsdReporter::Impl::send_datagram(Clock::time_point deadline) noexcept {
  if (lines.empty()) {
    return true;
  }
  bool ok = false;
  for (;;) {
    const ssize_t n =
        ::send(socket.fd(), packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // A datagram goes whole or not at all.
      for (const Line& sent_line : lines) {
        acknowledge(sent_line);
      }
      count(packets_sent);
      count(bytes_sent, packet.size());
      ok = true;
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      if (wait_for(socket.fd(), POLLOUT, deadline) != 0 && Clock::now() < deadline) {
        continue;
      }
      failure.note(Failure::Kind::kFull);
      count(timeouts);
    } else {
      failure.note(Failure::Kind::kSend, std::error_code(errno, std::system_category()));
      count(send_errors);
      socket.reset();
    }
    count(lines_failed, lines.size());
    break;
  }
  packet.clear();
  lines.clear();
  return ok;
}

bool StatsdReporter::Impl::write_tail(Clock::time_point deadline) noexcept {
  while (!tail.empty()) {
    const ssize_t n = ::send(socket.fd(), tail.data(), tail.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      count(packets_sent);
      count(bytes_sent, static_cast<std::uint64_t>(n));
      tail.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(socket.fd(), POLLOUT, deadline) != 0 && Clock::now() < deadline) {
        continue;
      }
      failure.note(Failure::Kind::kFull);
      count(timeouts);
      return false;
    }
    failure.note(Failure::Kind::kSend,
                 std::error_code(n < 0 ? errno : EPIPE, std::system_category()));
    count(send_errors);
    drop_connection();
    return false;
  }
  // The line is whole at the peer: its change is sent.
  pending_events -= tail_value;
  count(lines_sent);
  count(events_sent, tail_value);
  return true;
}

bool StatsdReporter::Impl::write_stream(Clock::time_point deadline) noexcept {
  std::size_t written = 0;
  std::size_t acknowledged = 0;  // lines
  bool ok = true;
  while (written < packet.size()) {
    const ssize_t n = ::send(socket.fd(), packet.data() + written, packet.size() - written,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      count(packets_sent);
      count(bytes_sent, static_cast<std::uint64_t>(n));
      while (acknowledged < lines.size() && lines[acknowledged].end <= written) {
        acknowledge(lines[acknowledged++]);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = false;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(socket.fd(), POLLOUT, deadline) != 0 && Clock::now() < deadline) {
        ok = true;
        continue;
      }
      failure.note(Failure::Kind::kFull);
      count(timeouts);
      // A line begun is finished on this connection before anything else.
      const std::size_t begun = acknowledged == 0 ? 0 : lines[acknowledged - 1].end;
      if (written > begun) {
        const Line& cut = lines[acknowledged];
        try {
          tail.assign(packet, written, cut.end - written);
          tail_key = cut.key;
          tail_value = cut.value;
          keys[cut.key].unsent -= cut.value;
          ++acknowledged;
        } catch (...) {
          // No room for the tail: the connection goes, and the line with it,
          // to be sent whole on the next.
          drop_connection();
        }
      }
    } else {
      failure.note(Failure::Kind::kSend,
                   std::error_code(n < 0 ? errno : EPIPE, std::system_category()));
      count(send_errors);
      drop_connection();
    }
    break;
  }
  // The lines not written stay pending, to be written again whole.
  count(lines_failed, lines.size() - acknowledged);
  packet.clear();
  lines.clear();
  return ok;
}

bool StatsdReporter::Impl::put(std::uint32_t index, std::uint64_t value,
                               Clock::time_point deadline) {
  const Key& key = keys[index];
  std::array<char, kValueDigits> digits{};
  const auto converted = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const std::string_view text = key.text;
  line.clear();
  line.append(text.substr(0, key.head))
      .append(digits.data(), converted.ptr)
      .append(text.substr(key.head));
  if (address.transport == Transport::kTcp) {
    line += '\n';
    if (packet.size() + line.size() > kTcpBatch && !packet.empty() && !write_stream(deadline)) {
      return false;
    }
    make_room(lines, lines.size() + 1);
    packet += line;
    lines.push_back(Line{index, value, packet.size()});
    return true;
  }
  if (line.size() > max_datagram) {
    // It could never go whole: dropped, and counted.
    keys[index].unsent -= value;
    pending_events -= value;
    count(lines_dropped);
    count(events_dropped, value);
    failure.note(Failure::Kind::kTooLong, {}, line.size());
    return true;
  }
  const std::size_t separator = packet.empty() ? 0 : 1;
  if (packet.size() + separator + line.size() > max_datagram && !send_datagram(deadline)) {
    return false;
  }
  make_room(lines, lines.size() + 1);
  if (!packet.empty()) {
    packet += '\n';
  }
  packet += line;  // reserved for max_datagram: never grows
  lines.push_back(Line{index, value, packet.size()});
  return true;
}

bool StatsdReporter::Impl::finish(Clock::time_point deadline) noexcept {
  if (packet.empty()) {
    return true;
  }
  return address.transport == Transport::kTcp ? write_stream(deadline) : send_datagram(deadline);
}

void StatsdReporter::Impl::send(bool closing, bool asked) noexcept {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + (closing ? options.close_timeout : options.send_timeout);
  failure = Failure();
  count(sends_counter);
  std::vector<Source*> current;
  try {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      current.reserve(sources.size());
      for (const auto& source : sources) {
        current.push_back(source.get());
      }
    }
  } catch (const std::exception& e) {
    failure.note(Failure::Kind::kRead, {}, 0, e.what());
    count(read_errors);
  }
  for (Source* source : current) {
    try {
      read_source(*source);
    } catch (const std::exception& e) {
      // What was read of it before stays; the rest comes at the next send.
      failure.note(Failure::Kind::kRead, {}, 0, e.what());
      count(read_errors);
    }
  }

  if (!pending.empty() || !tail.empty()) {
    bool going = ensure_connected(closing || asked, deadline);
    if (going && !tail.empty()) {
      going = write_tail(deadline);
    }
    try {
      for (std::size_t i = 0; going && i < pending.size(); ++i) {
        const std::uint32_t key = pending[i];
        if (keys[key].unsent != 0) {
          going = put(key, keys[key].unsent, deadline);
        }
      }
      if (going) {
        finish(deadline);
      }
    } catch (const std::exception& e) {
      // Out of memory for a line: what was not sent stays pending.
      failure.note(Failure::Kind::kRead, {}, 0, e.what());
      count(read_errors);
      if (address.transport == Transport::kTcp) {
        // Whatever a cut line left of itself goes with the connection.
        finish(deadline);
      }
    }
    packet.clear();
    lines.clear();
  }

  // Keys with a change still to send stay listed, in their order; keys of
  // no name go once nothing of theirs is pending.
  std::size_t kept = 0;
  for (const std::uint32_t index : pending) {
    Key& key = keys[index];
    if (key.unsent != 0) {
      pending[kept++] = index;
      continue;
    }
    key.listed = false;
    if (key.names == 0 && !in_tail(index)) {
      free_key(index);
    }
  }
  pending.resize(kept);

  std::string words;
  try {
    words = failure.words(address.where, max_datagram);
  } catch (...) {
    words.clear();
  }
  const std::lock_guard<std::mutex> lock(mutex);
  latest.pending_events = pending_events;
  latest.pending_lines = pending.size() + (tail.empty() ? 0 : 1);
  ++latest.sends;
  latest.last_error.swap(words);
}

void StatsdReporter::Impl::run() noexcept {
  std::unique_lock<std::mutex> lock(mutex);
  Clock::time_point next = Clock::now() + options.interval;
  for (;;) {
    wake.wait_until(lock, next, [&] { return stopping || flushes_asked > flushes_done; });
    if (stopping) {
      break;
    }
    const std::uint64_t asked = flushes_asked;
    const bool scheduled = asked == flushes_done;
    if (scheduled && Clock::now() < next) {
      continue;
    }
    if (scheduled) {
      next += options.interval;
    }
    lock.unlock();
    send(false, !scheduled);
    lock.lock();
    flushes_done = asked;
    sent.notify_all();
  }
  lock.unlock();
  send(true, false);
  lock.lock();
  stopped = true;
  sent.notify_all();
}

StatsdReporter::StatsdReporter(const std::string& address) : StatsdReporter(address, Options()) {}

StatsdReporter::StatsdReporter(const std::string& address, Options options)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.address = parse_address(address);
  if (options.interval.count() <= 0 || options.connect_timeout.count() <= 0 ||
      options.send_timeout.count() <= 0 || options.close_timeout.count() <= 0 ||
      options.reconnect_min.count() <= 0) {
    throw std::invalid_argument("StatsD reporter: the interval and every timeout must be positive");
  }
  if (options.reconnect_max < options.reconnect_min) {
    throw std::invalid_argument("StatsD reporter: reconnect_max is below reconnect_min");
  }
  if (options.max_datagram != 0 &&
      (options.max_datagram < kMinDatagram || options.max_datagram > kMaxDatagram)) {
    throw std::invalid_argument(
        "StatsD reporter: max_datagram " + std::to_string(options.max_datagram) + " is not from " +
        std::to_string(kMinDatagram) + " to " + std::to_string(kMaxDatagram));
  }
  for (std::size_t i = 0; i < options.prefix.size(); ++i) {
    if (!internal::statsd_keeps(options.prefix[i])) {
      throw std::invalid_argument("StatsD reporter: the prefix " + quoted(options.prefix) +
                                  " holds a byte that a key may not hold, at position " +
                                  std::to_string(i));
    }
  }
  impl.max_datagram = options.max_datagram != 0                    ? options.max_datagram
                      : impl.address.transport == Transport::kUnix ? kUnixDefault
                                                                   : kUdpDefault;
  impl.options = std::move(options);
  impl.packet.reserve(impl.address.transport == Transport::kTcp ? kTcpBatch : impl.max_datagram);
  impl.thread = std::thread([&impl] { impl.run(); });
}

StatsdReporter::~StatsdReporter() {
  {
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

void StatsdReporter::add(std::shared_ptr<Metrics> registry) {
  if (registry == nullptr) {
    throw std::invalid_argument("StatsD reporter: the registry is null");
  }
  Metrics& added = *registry;
  auto source = std::make_unique<Impl::Source>();
  source->registry = &added;
  source->owned = std::move(registry);
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& other : impl_->sources) {
    if (other->registry == &added) {
      throw std::invalid_argument("StatsD reporter: this registry is added already");
    }
  }
  impl_->sources.reserve(impl_->sources.size() + 1);
  added.keep_cumulative_totals();
  impl_->sources.push_back(std::move(source));
}

void StatsdReporter::add(Metrics& registry) {
  // A pointer that owns nothing: the caller keeps the registry alive.
  add(std::shared_ptr<Metrics>(std::shared_ptr<Metrics>(), &registry));
}

bool StatsdReporter::flush() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  const std::uint64_t ticket = ++impl_->flushes_asked;
  impl_->wake.notify_all();
  impl_->sent.wait(lock, [&] { return impl_->flushes_done >= ticket || impl_->stopped; });
  return impl_->latest.pending_events == 0 && impl_->latest.pending_lines == 0;
}

StatsdReporter::Stats StatsdReporter::stats() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->latest;
}

std::shared_ptr<Metrics> StatsdReporter::metrics() const noexcept { return impl_->own; }

}  // namespace velnora
