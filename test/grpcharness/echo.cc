/*
 * Turns Echo into protobuf bytes and back by hand: default values are left out when writing and
 * are the starting point when reading, so empty input gives a default Echo.
 */
#include "test/grpcharness/echo.h"

namespace vuvedu::grpcharness {

namespace {
// Low seven bits go first, with 0x80 set while more follow: 300 becomes ac 02.
void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Eats the bytes it reads from `in`; a number that ends early or runs past ten bytes fails.
bool GetVarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}
}  // namespace

std::string EncodeEcho(const Echo& m) {
  std::string out;
  if (!m.text.empty()) {
    out += '\x0a';
    PutVarint(out, m.text.size());
    out += m.text;
  }
  if (m.count != 0) {
    out += '\x10';
    // A negative count wraps to a large unsigned value and takes ten bytes.
    PutVarint(out, static_cast<std::uint64_t>(m.count));
  }
  return out;
}

errors::Result<Echo> DecodeEcho(std::string_view in) {
  Echo m;
  while (!in.empty()) {
    std::uint64_t key, v;
    if (!GetVarint(in, key)) return errors::Fail("echo: bad key");
    if (key == 0x0a) {
      if (!GetVarint(in, v) || v > in.size()) return errors::Fail("echo: bad text");
      m.text = std::string(in.substr(0, v));
      in.remove_prefix(v);
    } else if (key == 0x10) {
      if (!GetVarint(in, v)) return errors::Fail("echo: bad count");
      m.count = static_cast<std::int64_t>(v);
    } else {
      return errors::Fail("echo: unexpected field key {}", key);
    }
  }
  return m;
}

}  // namespace vuvedu::grpcharness
