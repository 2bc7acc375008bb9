/*
 * Judges a connection by its opening bytes: HTTP/1 by the request method, gRPC by the content type
 * in the first HTTP/2 header block. While the bytes fit but don't yet decide, the answer is
 * kNeedMore. Verdict parses `head` from its start on each call, so the caller must pass all bytes
 * so far, not just the new ones.
 */
#include "server/sniff.h"

#include <nghttp2/nghttp2.h>

#include <cstdint>

namespace vuvedu::server {

Match MatchHTTP1(std::string_view head) {
  bool could_be = false;
  for (std::string_view method : kHTTP1Methods) {
    const std::size_t want = method.size() + 1;  // the method and its blank
    if (head.size() >= want) {
      if (head.substr(0, method.size()) == method && head[method.size()] == ' ') return Match::kYes;
    } else if (method.substr(0, head.size()) == head) {
      could_be = true;  // a prefix of the method, or the method still waiting for its blank
    }
  }
  return could_be ? Match::kNeedMore : Match::kNo;
}

namespace {

constexpr std::uint8_t kFrameHeaders = 0x1;
constexpr std::uint8_t kFrameContinuation = 0x9;
constexpr std::uint8_t kFlagEndHeaders = 0x4;
constexpr std::uint8_t kFlagPadded = 0x8;
constexpr std::uint8_t kFlagPriority = 0x20;

struct FrameHeader {
  std::uint32_t length;
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
};

// Needs at least 9 bytes. The fields are big-endian, so length bytes 0, 1, 2 give 258; the mask
// clears the reserved top bit of the stream id.
FrameHeader ReadFrameHeader(std::string_view b) {
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  return {static_cast<std::uint32_t>(u(0)) << 16 | static_cast<std::uint32_t>(u(1)) << 8 | u(2),
          u(3), u(4),
          (static_cast<std::uint32_t>(u(5)) << 24 | static_cast<std::uint32_t>(u(6)) << 16 |
           static_cast<std::uint32_t>(u(7)) << 8 | u(8)) &
              0x7fffffffu};
}

}  // namespace

// Starts with a fresh HPACK table, so `block` must be the connection's first header block. The
// first field with the name wins, and a decoding error ends the search with what was found so far.
std::string HeaderValue(std::string_view block, std::string_view name, bool* found) {
  *found = false;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return {};
  std::string value;
  auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // Emits at most one field per call, hence the loop; the final 1 says that the input holds the
    // whole block.
    ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) break;
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 && !*found &&
        std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == name) {
      *found = true;
      value.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater);
      break;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return value;
}

Match GRPCSniffer::Verdict(std::string_view head) {
  if (head.size() > kMaxBytes) return Match::kNo;
  if (head.size() < kHTTP2Preface.size()) {
    return kHTTP2Preface.substr(0, head.size()) == head ? Match::kNeedMore : Match::kNo;
  }
  if (head.substr(0, kHTTP2Preface.size()) != kHTTP2Preface) return Match::kNo;
  saw_preface_ = true;
  std::size_t at = kHTTP2Preface.size();
  std::string block;
  bool in_headers = false;
  std::uint32_t headers_stream = 0;
  while (head.size() - at >= 9) {
    FrameHeader f = ReadFrameHeader(head.substr(at, 9));
    // Such a frame could never fit in an accepted `head`, so waiting for it is pointless.
    if (f.length > kMaxBytes) return Match::kNo;
    if (head.size() - at - 9 < f.length) return Match::kNeedMore;
    std::string_view payload = head.substr(at + 9, f.length);
    at += 9 + f.length;
    if (!in_headers) {
      if (f.type != kFrameHeaders) continue;  // SETTINGS, WINDOW_UPDATE, PING... before it
      // The first byte counts the padding at the end: a 10-byte payload starting with 3 keeps 6
      // bytes. This goes before the priority fields, which follow that byte.
      if ((f.flags & kFlagPadded) != 0) {
        if (payload.empty()) return Match::kNo;
        std::size_t pad = static_cast<std::uint8_t>(payload[0]);
        payload.remove_prefix(1);
        if (pad > payload.size()) return Match::kNo;
        payload.remove_suffix(pad);
      }
      // Four bytes of stream dependency and one of weight precede the header fragment.
      if ((f.flags & kFlagPriority) != 0) {
        if (payload.size() < 5) return Match::kNo;
        payload.remove_prefix(5);
      }
      in_headers = true;
      headers_stream = f.stream;
    } else if (f.type != kFrameContinuation || f.stream != headers_stream) {
      return Match::kNo;  // a header block must go on in CONTINUATION frames of its stream
    }
    // A field may be split between frames, so the fragments are joined before decoding.
    block.append(payload);
    if ((f.flags & kFlagEndHeaders) != 0) {
      bool found = false;
      std::string type = HeaderValue(block, "content-type", &found);
      // The match is exact: "application/grpc+proto" gives kNo.
      return found && type == "application/grpc" ? Match::kYes : Match::kNo;
    }
  }
  return Match::kNeedMore;
}

}  // namespace vuvedu::server
