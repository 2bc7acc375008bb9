/*
 * Writes and reads protobuf fields as raw bytes. The writer appends a tag and a payload to one
 * growing buffer, and an embedded message gets its length inserted once its content is complete.
 * The reader moves one position through a borrowed view, so payloads it returns are valid only as
 * long as the input. Its first error moves the position to the end, which makes later reads stop.
 */
#include "pkg/codec/proto_wire.h"

#include <cstring>

namespace vuvedu::codec::internal {

// Emits seven bits at a time, lowest first, with the high bit set on every byte but the last: 300
// becomes AC 02, and zero is a single 00.
void ProtoWriter::RawVarint(uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<char>(v));
}

void ProtoWriter::Tag(uint32_t number, WireType wt) {
  // Field 2 with kLen gives (2 << 3) | 2 = 0x12.
  RawVarint((static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wt));
}

void ProtoWriter::Varint(uint32_t number, uint64_t value) {
  Tag(number, WireType::kVarint);
  RawVarint(value);
}

void ProtoWriter::Fixed64(uint32_t number, uint64_t value) {
  Tag(number, WireType::kFixed64);
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void ProtoWriter::Fixed32(uint32_t number, uint32_t value) {
  Tag(number, WireType::kFixed32);
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void ProtoWriter::Bytes(uint32_t number, std::string_view data) {
  Tag(number, WireType::kLen);
  RawVarint(data.size());
  buf_.append(data);
}

size_t ProtoWriter::BeginMessage(uint32_t number) {
  Tag(number, WireType::kLen);
  return buf_.size();
}

void ProtoWriter::EndMessage(size_t mark) {
  uint64_t len = buf_.size() - mark;
  char prefix[10];
  size_t n = 0;
  while (len >= 0x80) {
    prefix[n++] = static_cast<char>((len & 0x7F) | 0x80);
    len >>= 7;
  }
  prefix[n++] = static_cast<char>(len);
  // Inserting here shifts the payload, so nested messages must be closed innermost first: an outer
  // mark lies before the insertion and stays valid, while an inner one would go stale.
  buf_.insert(mark, prefix, n);
}

bool ProtoReader::Fail(const char* message) {
  // ok() tests for an empty text, so the message must not be empty.
  error_ = message;
  pos_ = data_.size();
  return false;
}

bool ProtoReader::ReadVarint(uint64_t& v) {
  v = 0;
  // Allows ten bytes; of the tenth, at shift 63, only the lowest bit fits and the others are
  // dropped.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return Fail("truncated varint");
    uint8_t b = static_cast<uint8_t>(data_[pos_++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return Fail("varint too long");
}

bool ProtoReader::ReadFixed(size_t width, uint64_t& v) {
  if (data_.size() - pos_ < width) return Fail("truncated fixed-width value");
  v = 0;
  for (size_t i = 0; i < width; ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  }
  pos_ += width;
  return true;
}

bool ProtoReader::Next(ProtoField& field) {
  if (pos_ >= data_.size()) return false;
  uint64_t tag = 0;
  if (!ReadVarint(tag)) return false;
  uint64_t number = tag >> 3;
  // Field numbers have 29 bits, and zero is reserved as invalid.
  if (number == 0 || number > 0x1FFFFFFF) return Fail("invalid field number");
  field.number = static_cast<uint32_t>(number);
  field.varint = 0;
  field.bytes = {};
  switch (tag & 7) {
    case 0:
      field.wire_type = WireType::kVarint;
      return ReadVarint(field.varint);
    case 1:
      field.wire_type = WireType::kFixed64;
      return ReadFixed(8, field.varint);
    case 2: {
      field.wire_type = WireType::kLen;
      uint64_t len = 0;
      if (!ReadVarint(len)) return false;
      // Compared with the bytes left rather than by adding to pos_, which a huge length could
      // overflow.
      if (len > data_.size() - pos_) return Fail("truncated length-delimited field");
      field.bytes = data_.substr(pos_, len);
      pos_ += len;
      return true;
    }
    case 5:
      field.wire_type = WireType::kFixed32;
      return ReadFixed(4, field.varint);
    default:
      return Fail("unsupported wire type");
  }
}

bool ProtoReader::NextPacked(WireType wt, uint64_t& value) {
  if (pos_ >= data_.size()) return false;
  switch (wt) {
    case WireType::kVarint:
      return ReadVarint(value);
    case WireType::kFixed64:
      return ReadFixed(8, value);
    case WireType::kFixed32:
      return ReadFixed(4, value);
    default:
      return Fail("unsupported packed wire type");
  }
}

}  // namespace vuvedu::codec::internal
