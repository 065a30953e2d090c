// What this process holds, read from /proc/self: its threads, its open file
// descriptors and the TCP ports it listens on. For tests that check that
// something stopped or failed to start left nothing behind, in a way no
// other process can disturb: a port that another process took after this
// one let it go is not among this process's listeners.
//
//   const int threads = velnora_test::threads();
//   ... construction fails ...
//   EXPECT_EQ(velnora_test::threads_settled_at(threads), threads);
//   EXPECT_THAT(velnora_test::listening_ports(), testing::IsEmpty());
//
// Linux only. Thread safety: the functions share no state; each reads the
// process's state at one moment, which other threads may change meanwhile.

#ifndef VELNORA_TESTS_OWN_PROCESS_H_
#define VELNORA_TESTS_OWN_PROCESS_H_

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace velnora_test {

namespace own_process_internal {

// The entries of a /proc directory, without "." and "..", or -1 when it
// cannot be read. Uses no operator new (opendir takes malloc's memory).
inline int entries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  // One stream per call, read by one thread.
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(dir);
  return count;
}

}  // namespace own_process_internal

// The threads of this process; -1 when /proc cannot be read. Makes no
// allocation with operator new, so that it may be called from a replaced
// one (see failing_new.h).
inline int threads() { return own_process_internal::entries("/proc/self/task"); }

// The threads of this process once they number `expected`, or after five
// seconds whatever they number then. A joined thread can still be listed
// for a moment: the kernel wakes the joiner before it removes the task
// from /proc. Makes no allocation with operator new.
inline int threads_settled_at(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int now = threads();
  while (now != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = threads();
  }
  return now;
}

// The file descriptors this process has open, not counting the one that
// reading them takes; -1 when /proc cannot be read. Makes no allocation
// with operator new.
inline int open_descriptors() {
  const int entries = own_process_internal::entries("/proc/self/fd");
  return entries < 0 ? -1 : entries - 1;
}

// The local ports of every TCP socket, IPv4 or IPv6, that this process
// holds open in the listening state.
inline std::set<std::uint16_t> listening_ports() {
  // The inodes of this process's sockets, from the links in /proc/self/fd.
  std::set<std::string> inodes;
  if (DIR* dir = opendir("/proc/self/fd")) {
    // One stream, read by one thread.
    while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
      std::array<char, 64> target{};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
      const std::string text(target.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
      const std::string prefix = "socket:[";
      if (text.compare(0, prefix.size(), prefix) == 0 && text.back() == ']') {
        inodes.insert(text.substr(prefix.size(), text.size() - prefix.size() - 1));
      }
    }
    closedir(dir);
  }
  // Each line of /proc/net/tcp{,6}: slot, local address:port (hex), remote
  // address, state (0A is LISTEN), queues, timers, uid, timeouts, inode.
  std::set<std::uint16_t> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0) {
        ports.insert(
            static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
      }
    }
  }
  return ports;
}

}  // namespace velnora_test

#endif  // VELNORA_TESTS_OWN_PROCESS_H_
