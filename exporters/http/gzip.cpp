#include "gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

namespace velnora::internal {
namespace {

// A zlib stream set up for gzip, ended when it goes.
struct Deflater {
  explicit Deflater(int level) {
    // 15 + 16: the largest window, gzip framing.
    constexpr int kGzipWindowBits = 15 + 16;
    constexpr int kMemLevel = 8;
    if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::bad_alloc();
    }
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  Deflater(Deflater&&) = delete;
  Deflater& operator=(Deflater&&) = delete;
  ~Deflater() { deflateEnd(&stream); }
  z_stream stream{};
};

// zlib's bound on what `bytes` of input compress to in `stream`, when the
// input and the bound both fit zlib's uInt lengths; nothing otherwise.
std::optional<uInt> one_pass_bound(z_stream& stream, std::size_t bytes) {
  constexpr uInt kMost = std::numeric_limits<uInt>::max();
  if (bytes > kMost) {
    return std::nullopt;
  }
  const uLong bound = deflateBound(&stream, static_cast<uLong>(bytes));
  if (bound > kMost) {
    return std::nullopt;
  }
  return static_cast<uInt>(bound);
}

}  // namespace

bool gzip_fits(std::size_t bytes) {
  // The bound depends on the window and memory sizes, which every level
  // here shares, not on the level itself.
  Deflater deflater(1);
  return one_pass_bound(deflater.stream, bytes).has_value();
}

std::string gzip(const std::string& text, int level, std::string_view what) {
  Deflater deflater(level);
  z_stream& stream = deflater.stream;
  const std::optional<uInt> bound = one_pass_bound(stream, text.size());
  if (!bound.has_value()) {
    throw std::length_error(std::string(what) + " is too large to compress in one pass");
  }
  std::string out(*bound, '\0');
  // zlib's interface is not const-correct; it does not write the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = *bound;
  // deflateBound leaves room for everything: one call finishes the stream.
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
    throw std::runtime_error("gzip compression of " + std::string(what) + " failed");
  }
  out.resize(stream.total_out);
  return out;
}

std::string gzip_over(std::string text, int level, std::string_view what) {
  Deflater deflater(level);
  z_stream& stream = deflater.stream;
  constexpr std::size_t kPiece = std::size_t{64} << 10U;
  constexpr std::size_t kMostIn = std::size_t{1} << 30U;  // within zlib's uInt
  std::string piece(kPiece, '\0');
  std::string overtaken;  // output that could not go over the text
  std::size_t read = 0;
  std::size_t written = 0;
  for (int status = Z_OK; status != Z_STREAM_END;) {
    const std::size_t in = std::min(text.size() - read, kMostIn);
    // zlib's interface is not const-correct; it copies what it reads into
    // its own window, so the bytes read may be written over at once.
    stream.next_in = reinterpret_cast<Bytef*>(text.data() + read);
    stream.avail_in = static_cast<uInt>(in);
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    status = deflate(&stream, read + in == text.size() ? Z_FINISH : Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      throw std::runtime_error("gzip compression of " + std::string(what) + " failed");
    }
    read += in - stream.avail_in;
    const std::size_t out = piece.size() - stream.avail_out;
    if (overtaken.empty() && written + out <= read) {
      std::copy_n(piece.data(), out, text.data() + written);
      written += out;
    } else {
      overtaken.append(piece, 0, out);
    }
  }
  text.resize(written);
  if (!overtaken.empty()) {
    text += overtaken;
  }
  return text;
}

}  // namespace velnora::internal
