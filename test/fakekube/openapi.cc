/*
 * Turns the OpenAPI v2 JSON document into its protobuf form with a small hand-written encoder.
 * Writer appends wire bytes to a string, and nested messages are built in Writers of their own,
 * then embedded with their length. Schema and NamedSchema call each other to follow the nesting of
 * the document. The two accessors at the end keep their text in statics, so the conversion runs
 * once per process.
 */
#include "test/fakekube/openapi.h"

#include <bit>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/scheme/scheme.h"

namespace vuvedu::fakekube {
namespace {

using nlohmann::json;

// Protobuf wire encoding, just what the document needs.
class Writer {
 public:
  // Emits seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  // Field number and wire type share one varint: field 22 with wire type 2 is 22 * 8 + 2 = 178,
  // written as 0xB2 0x01.
  void Tag(int field, int wire) { Varint(static_cast<uint64_t>(field) << 3 | wire); }
  void String(int field, std::string_view s) {
    Tag(field, 2);
    Varint(s.size());
    out_.append(s);
  }
  void Bool(int field, bool b) {
    Tag(field, 0);
    Varint(b ? 1 : 0);
  }
  // A negative value is cast to its 64-bit two's complement and takes ten bytes, as protobuf
  // expects of int64.
  void Int(int field, int64_t v) {
    Tag(field, 0);
    Varint(static_cast<uint64_t>(v));
  }
  void Double(int field, double d) {
    Tag(field, 1);
    uint64_t bits = std::bit_cast<uint64_t>(d);
    // Shifting writes the low byte first whatever the byte order of the host, as the wire format
    // demands.
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  // An embedded message has the same wire form as a string, a length and then bytes, so `m` must
  // be finished before this call. An empty `m` still writes its tag and a zero length, which marks
  // the field as present.
  void Message(int field, const Writer& m) { String(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// An arbitrary value: a message whose field 2 is its YAML (here JSON) text.
Writer AnyValue(const json& v) {
  Writer w;
  w.String(2, v.dump());
  return w;
}

Writer NamedAny(const std::string& name, const json& v) {
  Writer w;
  w.String(1, name);
  w.Message(2, AnyValue(v));
  return w;
}

// Declared ahead because NamedSchema and Schema are mutually recursive.
Writer Schema(const json& s);

Writer NamedSchema(const std::string& name, const json& s) {
  Writer w;
  w.String(1, name);
  w.Message(2, Schema(s));
  return w;
}

// Maps the JSON keys of a schema to the field numbers of the message. Keys that are absent are
// skipped, and the helpers below also skip a value of the wrong JSON type. Anything but an object
// gives an empty message.
Writer Schema(const json& s) {
  Writer w;
  if (!s.is_object()) return w;
  auto str = [&](const char* key, int field) {
    if (auto it = s.find(key); it != s.end() && it->is_string()) w.String(field, it->get<std::string>());
  };
  auto num = [&](const char* key, int field) {
    if (auto it = s.find(key); it != s.end() && it->is_number()) w.Double(field, it->get<double>());
  };
  auto integer = [&](const char* key, int field) {
    if (auto it = s.find(key); it != s.end() && it->is_number()) w.Int(field, it->get<int64_t>());
  };
  auto boolean = [&](const char* key, int field) {
    if (auto it = s.find(key); it != s.end() && it->is_boolean()) w.Bool(field, it->get<bool>());
  };
  str("$ref", 1);
  str("format", 2);
  str("title", 3);
  str("description", 4);
  if (auto it = s.find("default"); it != s.end()) w.Message(5, AnyValue(*it));
  num("multipleOf", 6);
  num("maximum", 7);
  boolean("exclusiveMaximum", 8);
  num("minimum", 9);
  boolean("exclusiveMinimum", 10);
  integer("maxLength", 11);
  integer("minLength", 12);
  str("pattern", 13);
  integer("maxItems", 14);
  integer("minItems", 15);
  boolean("uniqueItems", 16);
  integer("maxProperties", 17);
  integer("minProperties", 18);
  if (auto it = s.find("required"); it != s.end() && it->is_array()) {
    for (const json& r : *it) {
      if (r.is_string()) w.String(19, r.get<std::string>());
    }
  }
  if (auto it = s.find("enum"); it != s.end() && it->is_array()) {
    for (const json& e : *it) w.Message(20, AnyValue(e));
  }
  // The value is either a boolean (field 2) or a schema (field 1), so a wrapper message tells them
  // apart.
  if (auto it = s.find("additionalProperties"); it != s.end()) {
    Writer ap;
    if (it->is_boolean()) ap.Bool(2, it->get<bool>());
    else ap.Message(1, Schema(*it));
    w.Message(21, ap);
  }
  // "string" and ["string"] encode alike: the wrapper holds a repeated string.
  if (auto it = s.find("type"); it != s.end()) {
    Writer type;
    if (it->is_string()) type.String(1, it->get<std::string>());
    if (it->is_array()) {
      for (const json& t : *it) type.String(1, t.get<std::string>());
    }
    w.Message(22, type);
  }
  // A single schema and a list of schemas share one repeated field, so a single one becomes a list
  // of one.
  if (auto it = s.find("items"); it != s.end()) {
    Writer items;
    if (it->is_array()) {
      for (const json& i : *it) items.Message(1, Schema(i));
    } else {
      items.Message(1, Schema(*it));
    }
    w.Message(23, items);
  }
  if (auto it = s.find("allOf"); it != s.end() && it->is_array()) {
    for (const json& a : *it) w.Message(24, Schema(a));
  }
  if (auto it = s.find("properties"); it != s.end() && it->is_object()) {
    Writer props;
    for (const auto& [name, p] : it->items()) props.Message(1, NamedSchema(name, p));
    w.Message(25, props);
  }
  str("discriminator", 26);
  boolean("readOnly", 27);
  // Vendor extensions have no fields of their own and travel as pairs of name and value.
  for (const auto& [key, value] : s.items()) {
    if (key.starts_with("x-")) w.Message(31, NamedAny(key, value));
  }
  return w;
}

}  // namespace

std::string EncodeOpenAPIV2(const json& document) {
  Writer doc;
  doc.String(1, document.value("swagger", "2.0"));
  Writer info;
  const json info_json = document.value("info", json::object());
  info.String(1, info_json.value("title", ""));
  info.String(2, info_json.value("version", ""));
  doc.Message(2, info);
  // Paths are present but empty: the bytes are 0x42 0x00, the tag of field 8 and a zero length.
  doc.Message(8, Writer());
  Writer defs;
  if (auto it = document.find("definitions"); it != document.end() && it->is_object()) {
    for (const auto& [name, s] : it->items()) defs.Message(1, NamedSchema(name, s));
  }
  doc.Message(9, defs);
  return doc.str();
}

const std::string& OpenAPIV2JSON() {
  static const std::string text(engine::scheme::OpenAPIDocument());
  return text;
}

const std::string& OpenAPIV2Protobuf() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still encode once;
  // later calls return the same string.
  static const std::string encoded = EncodeOpenAPIV2(json::parse(OpenAPIV2JSON()));
  return encoded;
}

}  // namespace vuvedu::fakekube
