/*
 * Checks protocol verdicts on hand-built connection heads, with no socket involved. HTTP/1 heads
 * are plain strings; HTTP/2 heads join the preface, nine-byte frame headers and header blocks
 * compressed by nghttp2. Request lists the headers, Encode compresses them, and FrameHeader
 * announces the size, which matches the bytes behind it unless a case cuts them short.
 */
#include "server/sniff.h"

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vuvedu::server {
namespace {

TEST(MatchHTTP1Test, KnowsTheMethodsAndWaitsForEnoughBytes) {
  struct Case {
    std::string head;
    Match want;
  };
  // An empty head could still become any of the methods. "PRI" is settled at its second letter,
  // since no method starts with "PR", and "GETX" at its fourth byte, where a blank would have to
  // stand.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n", Match::kYes},
      {"PATCH /api/v1/applications/x HTTP/1.1\r\n", Match::kYes},
      {"OPTIONS * HTTP/1.1\r\n", Match::kYes},
      {"CONNECT host:443 HTTP/1.1\r\n", Match::kYes},
      {"", Match::kNeedMore},
      {"P", Match::kNeedMore},       // POST, PUT or PATCH
      {"PATCH", Match::kNeedMore},   // the blank decides
      {"PRI * HTTP/2.0", Match::kNo},  // the HTTP/2 preface
      {"GETX / HTTP/1.1", Match::kNo},
      {"\x16\x03\x01", Match::kNo},  // a TLS handshake
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchHTTP1(c.head), c.want) << c.head;
  }
}

// Numbers go out highest byte first, the length in three bytes and the stream in four: a length of
// 65537 (0x010001) becomes 01 00 01.
std::string FrameHeader(std::size_t length, std::uint8_t type, std::uint8_t flags,
                        std::uint32_t stream) {
  std::string h(9, '\0');
  h[0] = static_cast<char>(length >> 16);
  h[1] = static_cast<char>(length >> 8);
  h[2] = static_cast<char>(length);
  h[3] = static_cast<char>(type);
  h[4] = static_cast<char>(flags);
  h[5] = static_cast<char>(stream >> 24);
  h[6] = static_cast<char>(stream >> 16);
  h[7] = static_cast<char>(stream >> 8);
  h[8] = static_cast<char>(stream);
  return h;
}

// A header block as a client's encoder writes it (Huffman coding and table entries included).
std::string Encode(const std::vector<std::pair<std::string, std::string>>& headers) {
  // A new deflater per call starts with an empty dynamic table, as a fresh decoder does. Equal
  // lists therefore give equal bytes, which the cases need where they call Encode once for the
  // size and again for the block.
  nghttp2_hd_deflater* deflater = nullptr;
  EXPECT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : headers) {
    // The entries point into the strings of `headers`, which must outlive the deflate call;
    // nghttp2_nv takes non-const pointers, hence the casts.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                 nva.data(), nva.size());
  nghttp2_hd_deflate_del(deflater);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::vector<std::pair<std::string, std::string>> Request(const std::string& content_type) {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", "/version.VersionService/Version"},
          {":authority", "localhost:8080"},
          {"content-type", content_type},
          {"te", "trailers"}};
}

TEST(GRPCSnifferTest, DecidesOnTheFirstRequestsContentType) {
  const std::string grpc_block = Encode(Request("application/grpc"));
  std::string window = FrameHeader(4, 0x8, 0, 0);
  // The explicit length keeps the NUL bytes. They spell a window increment of 0x1000, or 4096, in
  // a frame the sniffer has to pass over.
  window.append("\0\0\x10\0", 4);
  const std::string preface = std::string(kHTTP2Preface) + FrameHeader(0, 0x4, 0, 0) + window;
  struct Case {
    std::string name;
    std::string head;
    Match want;
  };
  const std::string split_at = grpc_block.substr(0, 5);
  std::string padded_priority;
  {
    std::string payload;
    // The payload is pad length, five priority bytes, block and padding, so 8 bytes more than the
    // block. The pad length must equal the zero bytes appended last.
    payload.push_back('\x02');                   // pad length
    payload.append(std::string("\0\0\0\0\x10", 5));  // stream dependency and weight
    payload += grpc_block;
    payload.append(2, '\0');                     // padding
    padded_priority = FrameHeader(payload.size(), 0x1, 0x4 | 0x8 | 0x20, 1) + payload;
  }
  const Case cases[] = {
      {"grpc", preface + FrameHeader(grpc_block.size(), 0x1, 0x4, 1) + grpc_block, Match::kYes},
      {"grpc-web is not grpc",
       preface + FrameHeader(Encode(Request("application/grpc-web")).size(), 0x1, 0x4, 1) +
           Encode(Request("application/grpc-web")),
       Match::kNo},
      {"plain h2", preface + FrameHeader(Encode(Request("text/html")).size(), 0x1, 0x4, 1) +
                       Encode(Request("text/html")),
       Match::kNo},
      {"headers continued",
       preface + FrameHeader(5, 0x1, 0, 1) + split_at +
           FrameHeader(grpc_block.size() - 5, 0x9, 0x4, 1) + grpc_block.substr(5),
       Match::kYes},
      {"padded, with priority", preface + padded_priority, Match::kYes},
      {"preface only", preface, Match::kNeedMore},
      {"half a preface", std::string(kHTTP2Preface.substr(0, 10)), Match::kNeedMore},
      {"half a frame", preface + FrameHeader(grpc_block.size(), 0x1, 0x4, 1) +
                           grpc_block.substr(0, 3),
       Match::kNeedMore},
      {"not http2", "GET / HTTP/1.1\r\n\r\n", Match::kNo},
      {"continuation of another stream",
       preface + FrameHeader(5, 0x1, 0, 1) + split_at +
           FrameHeader(grpc_block.size() - 5, 0x9, 0x4, 3) + grpc_block.substr(5),
       Match::kNo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GRPCSniffer sniffer;
    EXPECT_EQ(sniffer.Verdict(c.head), c.want);
  }
}

TEST(GRPCSnifferTest, ReportsThePrefaceAndGivesUpOnHugeHeads) {
  GRPCSniffer sniffer;
  // One sniffer sees a growing head, given from its start each time: three bytes leave the flag
  // unset, all 24 set it.
  EXPECT_EQ(sniffer.Verdict(kHTTP2Preface.substr(0, 3)), Match::kNeedMore);
  EXPECT_FALSE(sniffer.SawPreface());
  EXPECT_EQ(sniffer.Verdict(kHTTP2Preface), Match::kNeedMore);
  EXPECT_TRUE(sniffer.SawPreface());
  std::string huge(kHTTP2Preface);
  // The frame declares 65537 bytes but none follow. The head holds 24 + 9 = 33 bytes, so the
  // refusal cannot come from the amount received.
  huge += FrameHeader(GRPCSniffer::kMaxBytes + 1, 0x0, 0, 1);
  EXPECT_EQ(sniffer.Verdict(huge), Match::kNo);
}

}  // namespace
}  // namespace vuvedu::server
