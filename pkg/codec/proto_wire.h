// Protobuf wire format: the low-level writer and reader under the record codec.
//
// Only the wire format itself lives here (tags, varints, fixed-width numbers and
// length-delimited payloads); what the fields mean is the codec's business. Exposed for code
// that frames or inspects messages by hand.
//
//   ProtoWriter w;
//   w.Bytes(1, "name");
//   size_t mark = w.BeginMessage(2);   // embedded message: its length is filled in by End
//   w.Varint(1, 42);
//   w.EndMessage(mark);
//   std::string wire = w.Take();
//
//   ProtoReader r(wire);
//   ProtoField f;
//   while (r.Next(f)) { ... f.number, f.wire_type, f.varint or f.bytes ... }
//   if (!r.ok()) return error(r.error());   // truncated or malformed input
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vuvedu::codec::internal {

enum class WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

class ProtoWriter {
 public:
  void Varint(uint32_t number, uint64_t value);
  void Fixed64(uint32_t number, uint64_t value);
  void Fixed32(uint32_t number, uint32_t value);
  void Bytes(uint32_t number, std::string_view data);
  // Starts an embedded message; returns the mark to pass to EndMessage.
  size_t BeginMessage(uint32_t number);
  void EndMessage(size_t mark);

  std::string Take() { return std::move(buf_); }
  const std::string& buffer() const { return buf_; }

 private:
  void Tag(uint32_t number, WireType wt);
  void RawVarint(uint64_t v);
  std::string buf_;
};

// One field as read: for kVarint, kFixed64 and kFixed32 the value is in `varint` (fixed values as
// their bits); for kLen the payload is in `bytes` (a view into the reader's input).
struct ProtoField {
  uint32_t number = 0;
  WireType wire_type = WireType::kVarint;
  uint64_t varint = 0;
  std::string_view bytes;
};

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}
  // The next field; false at the end of the input or on malformed input (then ok() is false).
  bool Next(ProtoField& field);
  // The next value of a packed run of `wt` values (varint, fixed64 or fixed32).
  bool NextPacked(WireType wt, uint64_t& value);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool ReadVarint(uint64_t& v);
  bool ReadFixed(size_t width, uint64_t& v);
  bool Fail(const char* message);

  std::string_view data_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace vuvedu::codec::internal
