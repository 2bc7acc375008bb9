// gzip streams in memory (RFC 1952): written through gzip::Writer (writer.h), read by zlib.
//
//   std::string packed = gzip::Compress(text);                  // the default level
//   std::string fast = gzip::Compress(text, gzip::kBestSpeed);
//   auto back = gzip::Decompress(packed);                       // Result<std::string>
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::gzip {

inline constexpr int kDefaultCompression = -1;
inline constexpr int kBestSpeed = 1;
inline constexpr int kBestCompression = 9;

// The whole gzip stream of `data` (header, deflate data, trailer) at `level` (-1, or 0 to 9);
// level 1 and the default level are ISA-L's where it loads (see writer.h).
std::string Compress(std::string_view data, int level = kDefaultCompression);

// The data of a gzip stream. Errors: "gzip: invalid header" when it is no gzip stream,
// "unexpected EOF" when it is cut short, "gzip: <zlib's reason>" for corrupt data.
errors::Result<std::string> Decompress(std::string_view data);
// The same into `out` (its contents replaced), e.g. a buffer reused for large values.
errors::Status DecompressInto(std::string_view data, std::string* out);

}  // namespace vuvedu::gzip
