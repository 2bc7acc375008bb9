// A gzip stream (RFC 1952) written in pieces, handed to a sink as the compressor fills its
// buffer: archives and cache values are compressed through it.
//
//   gzip::Writer gz([&](std::string_view chunk) { return file.Write(chunk); }, gzip::kBestSpeed);
//   if (auto st = gz.Write(part); !st) return st;
//   ...
//   if (auto st = gz.Close(); !st) return st;   // the last block and the trailer
//
// At level 1 and at the default level (-1) the deflate data comes from Intel's ISA-L (libisal,
// loaded when such a stream first needs it): level 1 is its fastest, several times faster than
// zlib's level 1 at a similar size; the default level is its best, several times faster than
// zlib's default for output about a tenth larger. Every other level, and those two where the
// library is missing, is zlib's. Both write one gzip member with the header zlib writes at that
// level (no name, no time, the Unix system code), which every gzip reader (zlib, `gzip -d`,
// Python's gzip module) reads; the compressed bytes themselves differ between the two engines.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::gzip {

// Which compressor serves a stream: kAuto picks ISA-L at level 1 and at the default level when
// it loads, kZlib is zlib at every level (for comparisons and for callers that need zlib's exact
// bytes).
enum class Engine { kAuto, kZlib };

class Writer {
 public:
  // Receives the stream's bytes in order; a failure ends the stream and is returned by the
  // Write or Close that called it.
  using Sink = std::function<errors::Status(std::string_view)>;

  // `level` is -1 (the default) or 0 to 9. Only memory can fail to set a stream up: that
  // throws std::bad_alloc, as the allocator would.
  explicit Writer(Sink sink, int level = -1, Engine engine = Engine::kAuto);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Compresses `data`. Errors: the sink's, or "gzip: compression failed".
  errors::Status Write(std::string_view data);
  // Ends the stream: flushes what is held and writes the trailer. Once only; writes after it
  // fail.
  errors::Status Close();

  // Whether ISA-L serves this stream.
  bool Fast() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether level-1 and default-level streams are served by ISA-L on this machine (the library
// loads).
bool FastDeflateAvailable();

}  // namespace vuvedu::gzip
