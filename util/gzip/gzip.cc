#include "util/gzip/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "util/gzip/writer.h"

namespace vuvedu::gzip {

namespace {
constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with the gzip wrapper
}

std::string Compress(std::string_view data, int level) {
  std::string out;
  out.reserve(data.size() / 2 + 64);
  Writer writer(
      [&](std::string_view chunk) {
        out.append(chunk);
        return errors::Status();
      },
      level);
  // Only the sink can fail, and this one does not.
  (void)writer.Write(data);
  (void)writer.Close();
  return out;
}

errors::Result<std::string> Decompress(std::string_view data) {
  std::string out;
  if (auto st = DecompressInto(data, &out); !st) return std::unexpected(st.error());
  return out;
}

errors::Status DecompressInto(std::string_view data, std::string* target) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
  std::string& out = *target;
  out.resize(std::max({data.size() * 4, out.capacity(), std::size_t{256}}));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
  }
  out.resize(zs.total_out);
  const std::string reason = zs.msg != nullptr ? zs.msg : "invalid data";
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return {};
  if (rc == Z_BUF_ERROR) return errors::Fail("unexpected EOF");  // input ended mid-stream
  if (reason == "incorrect header check") return errors::Fail("gzip: invalid header");
  return errors::Fail("gzip: {}", reason);
}

}  // namespace vuvedu::gzip
