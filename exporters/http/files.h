// Reading the files that configure the exporters (the web configuration
// file, certificates, keys, CA bundles) so that a path which is not a
// readable regular file is an error that names it, never an empty text;
// and the stamp of a file, by which the endpoint sees that one changed.
// Internal to velnora::http (velnora::web_config uses it too), not
// installed.
//
//   const std::string pem = velnora::internal::read_regular_file("CA file", path);
//
// Thread safety: the functions share no state; any thread may call them.

#ifndef VELNORA_EXPORTERS_FILES_H_
#define VELNORA_EXPORTERS_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velnora::internal {

// The most bytes read from one such file: far more than any configuration,
// certificate chain or CA bundle holds.
inline constexpr std::size_t kMostFileBytes = std::size_t{16} << 20U;

// The whole content of the regular file at `path`, which may be empty.
// Throws std::system_error with the system's reason when it cannot be
// opened, examined or read; std::invalid_argument when it is a directory, a
// fifo, a socket or a device (it is not opened in a way that could block),
// holds more than kMostFileBytes, or changed size while it was read. Each
// message begins `cannot read the WHAT "PATH": `. Costs one open, one
// fstat and the reads.
[[nodiscard]] std::string read_regular_file(const std::string& what, const std::string& path);

// What the endpoint compares to see that a file changed: device, inode,
// size, modification and status-change times, or the error of `stat`.
// Replacing a file by a rename changes the inode; writing it in place, its
// size or times; a chmod, its status-change time.
struct FileStamp {
  std::string path;
  int error = 0;  // errno of stat, 0 when it succeeded
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.path == b.path && a.error == b.error && a.device == b.device && a.inode == b.inode &&
           a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
  }
  friend bool operator!=(const FileStamp& a, const FileStamp& b) { return !(a == b); }
};

// The stamp of each path, in order, by one stat each. Throws std::bad_alloc
// only.
[[nodiscard]] std::vector<FileStamp> stamp_files(const std::vector<std::string>& paths);

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_FILES_H_
