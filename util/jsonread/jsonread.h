// Reading JSON that comes from outside the program (a server's answer, a plugin's output, a
// token, a file) into nlohmann::json, within the nesting limit every reader of outside data
// keeps.
//
// nlohmann::json parses deep nesting without trouble, but copying, printing and comparing
// values recurse once per level: a short text of fifty thousand "[" would bring the program
// down later, far from where it was read. Read outside text here, never with json::parse.
//
//   auto doc = jsonread::Parse(body);
//   if (!doc) return errors::Wrap(doc.error(), "failed to decode the answer");
//
// The record codec (pkg/codec) keeps the same limit when it decodes records.
//
// Decoded JSON from outside (user files and flags, manifests, the cluster, servers) has
// whatever shape its writer gave it: YAML's `name: 2024` is a number, a field may be null, a
// list may be a map. The JSON library's typed reads (`value("name", "")`,
// `get<std::string>()`, `at("spec")`) throw on the unexpected type; these readers never do. A
// member that is missing, null or of another type reads as the empty value of the wanted type
// (or the fallback given), exactly as if it were absent.
//
//   std::string name = jsonread::String(object, {"metadata", "name"});   // 2024 -> ""
//   std::string kind = jsonread::String(object, "kind");
//   for (const auto& item : jsonread::Array(list, "items")) { ... }
//   int64_t code = jsonread::Int(status, "code", 500);
//   if (const auto* spec = jsonread::Find(object, "spec")) { ... }   // any type, or null
//
// Paths are member names from the outside in; every step must be an object. Array elements are
// reached by iterating Array(...). Nothing here copies the value it reads except the returned
// texts and lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::jsonread {

// The deepest nesting of objects and arrays accepted: the top-level value is at depth 0, so a
// value may hold kMaxDepth levels of nested containers.
inline constexpr int kMaxDepth = 1000;

// The error of a text nested deeper than kMaxDepth: "JSON nested too deeply" (compare with
// errors::Is).
const errors::Error& ErrNestedTooDeeply();

// Parses one JSON value (blanks around it allowed, nothing else). Errors: ErrNestedTooDeeply,
// or where the text stops being JSON and why, for the person who wrote it: "invalid JSON at
// line 1, column 3: expected a quoted key, found 'no'", "invalid JSON at line 2, column 9:
// expected ',' or '}', found a string", "invalid JSON: the text is empty" (columns count
// bytes). An escape of half a UTF-16 surrogate pair that
// has no other half ("\ud800" alone) reads as U+FFFD, as the Kubernetes client and the
// servers the program talks to read it.
errors::Result<nlohmann::json> Parse(std::string_view text);

// The same into a value that keeps the keys of each object in their order in the text.
errors::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// The end of the JSON object or array that starts at `pos` (found by matching brackets outside
// strings; the value is not checked), or npos when the text ends first.
std::size_t ValueEnd(std::string_view text, std::size_t pos);

// A stream of JSON values one after another, as the Kubernetes client's decoder reads a JSON
// manifest stream: objects and arrays, blanks between them or none, each read as Parse reads
// it; "null" values are skipped. Reading stops at the first value that does not read:
// `failed_at` is where it starts and `error` why (ErrNestedTooDeeply, the parser's message, or
// "not an object or an array" for other values); `values` holds those before it.
struct Stream {
  std::vector<nlohmann::json> values;
  std::size_t failed_at = std::string_view::npos;
  std::optional<errors::Error> error;
};
Stream ParseStream(std::string_view text);

// The message of an exception the JSON library threw (its what()) in the program's words, for
// the places that must catch one (a dump of text that is not UTF-8, a typed read of outside
// data): the library's tag ("[json.exception.type_error.302] ") dropped and its type errors
// said as "expected string, got number" ("type must be string, but is number"), "expected an
// object, got array" (operator[] or at() on the wrong type). Other texts pass unchanged.
std::string LibraryMessage(std::string_view what);

// Typed reads of one member of a decoded object, which never throw (nlohmann's value() and
// get() throw on a member of another type, and outside data may hold any type). A missing or
// null member gives the empty value; a member of another type fails with
// "<key>: expected a string, got number" (or "an object", "an array"). A value that is not an
// object has no members.
errors::Result<std::string> StringMember(const nlohmann::json& object, std::string_view key);
// The member itself, or null when it is missing or null.
errors::Result<const nlohmann::json*> ObjectMember(const nlohmann::json& object,
                                                   std::string_view key);
errors::Result<const nlohmann::json*> ArrayMember(const nlohmann::json& object,
                                                  std::string_view key);

// Readers that never fail.

using Path = std::initializer_list<std::string_view>;

// The member at the path, whatever its type; null when a step is not an object or lacks the
// member. An empty path gives `value` itself.
const nlohmann::json* Find(const nlohmann::json& value, std::string_view key);
const nlohmann::json* Find(const nlohmann::json& value, Path path);

// The member at the key or path, whatever its type; null (one shared, immutable instance) when
// Find finds nothing.
const nlohmann::json& Member(const nlohmann::json& value, std::string_view key);
const nlohmann::json& Member(const nlohmann::json& value, Path path);

// `value` itself when it is a string, else the fallback.
std::string AsString(const nlohmann::json& value, std::string_view fallback = {});
// The string member at the key or path, else the fallback.
std::string String(const nlohmann::json& value, std::string_view key, std::string_view fallback);
inline std::string String(const nlohmann::json& value, std::string_view key) {
  return String(value, key, std::string_view());
}
std::string String(const nlohmann::json& value, Path path, std::string_view fallback = {});

// The same without a copy: a view into `value`, valid while it is neither changed nor freed.
std::string_view AsStringView(const nlohmann::json& value);
std::string_view StringView(const nlohmann::json& value, std::string_view key);
std::string_view StringView(const nlohmann::json& value, Path path);

// A boolean member, else the fallback.
bool Bool(const nlohmann::json& value, std::string_view key, bool fallback = false);
bool Bool(const nlohmann::json& value, Path path, bool fallback = false);

// An integer member (a number without fraction that fits), else the fallback.
int64_t Int(const nlohmann::json& value, std::string_view key, int64_t fallback = 0);
int64_t Int(const nlohmann::json& value, Path path, int64_t fallback = 0);

// An object member, else an empty object (one shared, immutable instance).
const nlohmann::json& Object(const nlohmann::json& value, std::string_view key);
const nlohmann::json& Object(const nlohmann::json& value, Path path);

// An array member, else an empty array (one shared, immutable instance).
const nlohmann::json& Array(const nlohmann::json& value, std::string_view key);
const nlohmann::json& Array(const nlohmann::json& value, Path path);

// The string elements of `value` when it is an array, in order; other elements are skipped.
std::vector<std::string> Strings(const nlohmann::json& value);
// The same for the array member at the key or path.
std::vector<std::string> Strings(const nlohmann::json& value, std::string_view key);
std::vector<std::string> Strings(const nlohmann::json& value, Path path);

// The string entries of `value` when it is an object (labels, annotations, config-map data);
// entries of other types are skipped.
std::map<std::string, std::string> StringMap(const nlohmann::json& value);
std::map<std::string, std::string> StringMap(const nlohmann::json& value, Path path);

}  // namespace vuvedu::jsonread
