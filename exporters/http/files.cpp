/*
 * Reads a whole file into memory, or records what `stat` says about a list of paths. The reader
 * opens first and then judges the open descriptor, so the type and size it checks belong to the
 * very file it reads, even if the path is renamed over meanwhile. The size found there fixes the
 * buffer, and the byte count at the end must match it. The stamping half opens nothing and keeps a
 * failure as data instead of throwing.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace velnora::internal {
namespace {

// Closes the descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    // Negative when `open` failed: the result is wrapped before it is tested.
    if (fd_ >= 0) {
      static_cast<void>(::close(fd_));  // opened for reading only
    }
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Gives the words that follow "it " in the error message; called only once S_ISREG has failed, so
// the last return covers whatever type remains.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "is a directory";
  }
  if (S_ISFIFO(mode)) {
    return "is a fifo, not a regular file";
  }
  if (S_ISSOCK(mode)) {
    return "is a socket, not a regular file";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "is a device, not a regular file";
  }
  return "is not a regular file";
}

// One number per time, so that stamps compare with ==: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& t) {
  constexpr std::int64_t kBillion = 1000000000;
  return static_cast<std::int64_t>(t.tv_sec) * kBillion + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

std::string read_regular_file(const std::string& what, const std::string& path) {
  const std::string where = "cannot read the " + what + " \"" + path + "\"";
  // O_NONBLOCK: opening a fifo for reading would otherwise wait for a
  // writer. It changes nothing for a regular file.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    throw std::system_error(errno, std::system_category(), where);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    throw std::system_error(errno, std::system_category(), where);
  }
  if (!S_ISREG(status.st_mode)) {
    throw std::invalid_argument(where + ": it " + kind_of(status.st_mode));
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  // Exactly kMostFileBytes passes; one byte more is refused before anything is allocated.
  if (status.st_size < 0 || size > kMostFileBytes) {
    throw std::invalid_argument(where + ": it holds more than " +
                                std::to_string(kMostFileBytes >> 20U) + " MiB");
  }
  // One byte more than the size, so that a file that grew is seen at once.
  std::string text(size + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    // A read may return less than asked. With size 10 the buffer is 11: reads of 6 and 4 leave
    // room for one byte, and the next read returns 0 at the end of the file, or 1 if it grew,
    // making `filled` 11. The room is never zero here, which would look like the end.
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::system_category(), where);
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
    if (filled == text.size()) {
      break;
    }
  }
  if (filled != size) {
    throw std::invalid_argument(where + ": it changed while it was read (" + std::to_string(size) +
                                " bytes, then " +
                                (filled > size ? "more" : std::to_string(filled)) + ")");
  }
  text.resize(size);
  return text;
}

std::vector<FileStamp> stamp_files(const std::vector<std::string>& paths) {
  std::vector<FileStamp> stamps;
  stamps.reserve(paths.size());
  for (const std::string& path : paths) {
    FileStamp& stamp = stamps.emplace_back();
    stamp.path = path;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      // The other fields stay 0, so a path that keeps failing with the same errno gives equal
      // stamps and shows no change.
      stamp.error = errno;
      continue;
    }
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.inode = static_cast<std::uint64_t>(status.st_ino);
    stamp.size = static_cast<std::int64_t>(status.st_size);
    stamp.modified_ns = nanoseconds(status.st_mtim);
    stamp.changed_ns = nanoseconds(status.st_ctim);
  }
  return stamps;
}

}  // namespace velnora::internal
