// Peers of the StatsD reporter for its tests: receivers of UDP datagrams,
// of Unix datagrams and of TCP connections, on 127.0.0.1 (or a path in a
// directory of their own), and the parse of the counter lines they got.
//
//   velnora_test::DatagramReceiver receiver;  // UDP on 127.0.0.1, a free port
//   velnora::StatsdReporter reporter(receiver.address(), options);
//   ... count, reporter.flush() ...
//   receiver.receive_until([&] { return receiver.sums().total() == 7; });
//
// Every wait is bounded by a deadline. Thread safety: none; each peer is
// used by one thread at a time.

#ifndef VELNORA_TESTS_STATSD_PEERS_H_
#define VELNORA_TESTS_STATSD_PEERS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velnora_test {

using StatsdClock = std::chrono::steady_clock;

// Every wait of these peers gives up after this long.
inline constexpr std::chrono::seconds kStatsdPatience(30);

[[noreturn]] inline void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

// The counter lines received, summed by the line without its value: its key
// and its tail (`|c`, and any `|#tags`), e.g. "jobs:|c" or
// "req:|c|#method:GET".
class StatsdSums {
 public:
  // Adds every line of `text` (lines end at `\n`; empty ones are skipped).
  // A line that is not `KEY:DIGITS|c` or `KEY:DIGITS|c|#TAGS`, with the
  // bytes the reporter writes, is kept in `bad()`.
  void add_lines(std::string_view text) {
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      add_line(text.substr(0, end));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
  }

  void add_line(std::string_view line) {
    if (line.empty()) {
      return;
    }
    ++lines_;
    const std::size_t colon = line.find(':');
    const std::size_t bar = line.find('|');
    bool ok = colon != std::string_view::npos && colon > 0 && bar != std::string_view::npos &&
              bar > colon + 1 && bar - colon - 1 <= 20;
    for (std::size_t i = 0; ok && i < colon; ++i) {
      ok = keeps(line[i]);
    }
    std::uint64_t value = 0;
    for (std::size_t i = colon + 1; ok && i < bar; ++i) {
      ok = line[i] >= '0' && line[i] <= '9';
      value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    const std::string_view tail = ok ? line.substr(bar) : std::string_view();
    ok = ok && (tail == "|c" || (tail.substr(0, 4) == "|c|#" && tail.size() > 4));
    for (std::size_t i = 4; ok && i < tail.size(); ++i) {
      ok = keeps(tail[i]) || tail[i] == ':' || tail[i] == ',';
    }
    if (!ok) {
      bad_.emplace_back(line);
      return;
    }
    sums_[std::string(line.substr(0, colon + 1)) + std::string(tail)] += value;
  }

  [[nodiscard]] const std::map<std::string, std::uint64_t>& sums() const { return sums_; }
  [[nodiscard]] const std::vector<std::string>& bad() const { return bad_; }
  [[nodiscard]] std::size_t lines() const { return lines_; }
  [[nodiscard]] std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& entry : sums_) {
      sum += entry.second;
    }
    return sum;
  }

 private:
  static bool keeps(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  }

  std::map<std::string, std::uint64_t> sums_;
  std::vector<std::string> bad_;
  std::size_t lines_ = 0;
};

// A socket closed with its owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~OwnedFd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail_errno("getsockname");
  }
  return ntohs(address.sin_port);
}

// A directory of its own under $TMPDIR (or /tmp), removed with its files.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read only
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velnora-statsd-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      fail_errno("mkdtemp");
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    for (const auto& file : files_) {
      ::unlink(file.c_str());
    }
    ::rmdir(path_.c_str());
  }
  // A path in the directory, removed with it.
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Receives datagrams: UDP on 127.0.0.1 on a free port, or on a Unix
// datagram socket at a path.
class DatagramReceiver {
 public:
  // UDP.
  DatagramReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_.get() < 0) {
      fail_errno("socket");
    }
    const sockaddr_in address = loopback(0);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      fail_errno("bind");
    }
    address_ = "udp://127.0.0.1:" + std::to_string(bound_port(fd_.get()));
  }
  // A Unix datagram socket bound at `path`.
  explicit DatagramReceiver(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_.get() < 0) {
      fail_errno("socket");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      fail_errno("bind " + path);
    }
    address_ = "unix://" + path;
  }

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

  // Receives until `done()` holds or the patience runs out; returns
  // whether it holds. Each datagram is kept and its lines summed.
  bool receive_until(const std::function<bool()>& done) {
    const auto deadline = StatsdClock::now() + kStatsdPatience;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - StatsdClock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd entry{fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 100))) > 0) {
        receive_ready();
      }
    }
    return true;
  }

  // Receives every datagram waiting now.
  void receive_ready() {
    std::string buffer(65536, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        return;
      }
      datagrams_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
      sums_.add_lines(datagrams_.back());
    }
  }

  [[nodiscard]] const std::vector<std::string>& datagrams() const { return datagrams_; }
  [[nodiscard]] const StatsdSums& sums() const { return sums_; }

 private:
  OwnedFd fd_;
  std::string address_;
  std::vector<std::string> datagrams_;
  StatsdSums sums_;
};

// A TCP server on 127.0.0.1 on a free port, bound at once and listening
// once `listen()` is called (until then a connection is refused). Takes a
// line at its `\n` only: what a connection carried after its last `\n` when
// it closed is kept in `fragments()`, as a StatsD server drops it.
class StreamReceiver {
 public:
  // `receive_buffer`, when not 0, is the listener's SO_RCVBUF, which the
  // connections take.
  explicit StreamReceiver(int receive_buffer = 0)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (listener_.get() < 0) {
      fail_errno("socket");
    }
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (receive_buffer != 0) {
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    const sockaddr_in address = loopback(0);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
      fail_errno("bind");
    }
    port_ = bound_port(listener_.get());
  }

  void listen() {
    if (::listen(listener_.get(), 16) != 0) {
      fail_errno("listen");
    }
  }

  [[nodiscard]] std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Accepts and reads until `done()` holds or the patience runs out;
  // returns whether it holds.
  bool receive_until(const std::function<bool()>& done) {
    const auto deadline = StatsdClock::now() + kStatsdPatience;
    while (!done()) {
      if (StatsdClock::now() >= deadline) {
        return false;
      }
      pump(std::chrono::milliseconds(50));
    }
    return true;
  }

  // One round: waits up to `wait` for a connection or bytes, then takes
  // what is there.
  void pump(std::chrono::milliseconds wait) {
    std::vector<pollfd> entries{{listener_.get(), POLLIN, 0}};
    for (const auto& connection : connections_) {
      entries.push_back({connection.fd.get(), POLLIN, 0});
    }
    if (::poll(entries.data(), entries.size(), static_cast<int>(wait.count())) <= 0) {
      return;
    }
    if ((entries[0].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections_.push_back(Connection{OwnedFd(fd), {}});
        ++accepted_;
      }
    }
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_connection(i - 1);
      }
    }
    erase_closed();
  }

  // Reads every connection until it has nothing more for `quiet`: for a
  // peer that has stopped writing.
  void drain(std::chrono::milliseconds quiet) {
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        break;
      }
      connections_.push_back(Connection{OwnedFd(fd), {}});
      ++accepted_;
    }
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      for (;;) {
        pollfd entry{connections_[i].fd.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(quiet.count())) <= 0 || !read_connection(i)) {
          break;
        }
      }
    }
    erase_closed();
  }

  // Closes every connection, as a server that goes away does after reading
  // all it was sent; what each carried after its last `\n` is a fragment.
  void close_connections() {
    for (auto& connection : connections_) {
      if (!connection.buffer.empty()) {
        fragments_.push_back(connection.buffer);
      }
    }
    connections_.clear();
  }

  [[nodiscard]] const StatsdSums& sums() const { return sums_; }
  [[nodiscard]] const std::vector<std::string>& fragments() const { return fragments_; }
  [[nodiscard]] int accepted() const { return accepted_; }
  // The bytes the open connections carried after their last `\n`.
  [[nodiscard]] std::size_t unfinished() const {
    std::size_t bytes = 0;
    for (const auto& connection : connections_) {
      bytes += connection.buffer.size();
    }
    return bytes;
  }
  [[nodiscard]] std::size_t open_connections() const { return connections_.size(); }

 private:
  struct Connection {
    OwnedFd fd;
    std::string buffer;  // after the last `\n`
    bool closed = false;
  };

  // Reads what connection `i` has; false when it had nothing or closed.
  bool read_connection(std::size_t i) {
    Connection& connection = connections_[i];
    std::array<char, 16384> chunk{};
    const ssize_t n = ::recv(connection.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        connection.closed = true;
      }
      return false;
    }
    connection.buffer.append(chunk.data(), static_cast<std::size_t>(n));
    const std::size_t last = connection.buffer.rfind('\n');
    if (last != std::string::npos) {
      sums_.add_lines(std::string_view(connection.buffer).substr(0, last + 1));
      connection.buffer.erase(0, last + 1);
    }
    return true;
  }

  void erase_closed() {
    for (std::size_t i = connections_.size(); i-- > 0;) {
      if (connections_[i].closed) {
        if (!connections_[i].buffer.empty()) {
          fragments_.push_back(connections_[i].buffer);
        }
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  OwnedFd listener_;
  std::uint16_t port_ = 0;
  std::vector<Connection> connections_;
  StatsdSums sums_;
  std::vector<std::string> fragments_;
  int accepted_ = 0;
};

}  // namespace velnora_test

#endif  // VELNORA_TESTS_STATSD_PEERS_H_
