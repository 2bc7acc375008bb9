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
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::jsonread {

// The deepest nesting of objects and arrays accepted: the top-level value is at depth 0, so a
// value may hold kMaxDepth levels of nested containers.
inline constexpr int kMaxDepth = 1000;

// The error of a text nested deeper than kMaxDepth: "JSON nested too deeply" (compare with
// errors::Is).
const errors::Error& ErrNestedTooDeeply();

// Parses one JSON value (blanks around it allowed, nothing else). Errors: ErrNestedTooDeeply,
// or the parser's syntax message ("syntax error while parsing value - invalid literal; last
// read: 'x'" and the like, with its position).
errors::Result<nlohmann::json> Parse(std::string_view text);

// The same into a value that keeps the keys of each object in their order in the text.
errors::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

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

}  // namespace vuvedu::jsonread
