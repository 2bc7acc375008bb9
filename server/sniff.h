// Telling protocols apart by a connection's first bytes, as the connection multiplexer does.
//
//   switch (MatchHTTP1(head)) { case Match::kYes: ...; case Match::kNeedMore: read more; ... }
//
//   GRPCSniffer grpc;
//   grpc.Feed(bytes);
//   if (grpc.SawPreface() && !sent) send kServerSettingsFrame;   // clients may wait for it
//   Match m = grpc.Verdict();
//
// Neither keeps anything between connections; both look only at bytes, never at the socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vuvedu::server {

enum class Match { kNeedMore, kYes, kNo };

// The HTTP/1 methods that open an HTTP/1 connection.
inline constexpr std::string_view kHTTP1Methods[] = {"OPTIONS", "GET",     "HEAD",  "POST",  "PUT",
                                                     "DELETE",  "TRACE", "CONNECT", "PATCH"};

// Whether `head` starts with one of the HTTP/1 methods followed by a blank.
Match MatchHTTP1(std::string_view head);

// The client connection preface of HTTP/2.
inline constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame: what the multiplexer sends a client once it saw the preface.
inline constexpr std::string_view kServerSettingsFrame{"\0\0\0\x04\0\0\0\0\0", 9};

// Reads an HTTP/2 connection's first request: the preface, then frames up to the end of the
// first header block, which is decoded. The verdict is kYes when that block carries
// "content-type" with exactly "application/grpc".
class GRPCSniffer {
 public:
  // Bytes read beyond this without a verdict make it kNo.
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  // The bytes read so far (all of them, from the connection's start).
  Match Verdict(std::string_view head);
  // True once the preface was seen.
  bool SawPreface() const { return saw_preface_; }

 private:
  bool saw_preface_ = false;
};

// Decodes one HPACK header block (a fresh decoder, as for the first request of a connection)
// and returns the value of `name`; nullopt-like empty with `*found` false when absent or when
// the block does not decode.
std::string HeaderValue(std::string_view block, std::string_view name, bool* found);

}  // namespace vuvedu::server
