// Values between JSON and the interpreter (internal to util/lua).
//
// JSON to Lua: an object becomes a table with its string keys, a list a table with its elements
// at 1, 2, ..., numbers Lua numbers, booleans and strings themselves, null nothing (nil).
// Lua to JSON: a table whose keys are exactly 1..n is a list, one with string keys an object,
// an empty table the empty list; whole numbers are integers. Tables with other keys (mixed,
// sparse, fractional), self-nesting tables, functions and other non-data values, NaN and
// infinities do not encode.
#pragma once

#include <nlohmann/json.hpp>

#include "util/errors/errors.h"

struct lua_State;

namespace vuvedu::lua {

// Pushes the Lua form of `value`. Must run inside a protected call (it allocates).
void PushJSON(lua_State* L, const nlohmann::json& value);

// The limit of the result's size: its text, plus a small cost per value.
inline constexpr size_t kMaxResultSize = size_t{16} << 20;

// The JSON form of the value at `index`. A result over kMaxResultSize fails with "cannot encode
// a result larger than 16 MiB as JSON", counted while encoding (a table reached along several
// paths counts each time). Must run inside a protected call: it first reserves stack room,
// which may raise; after that nothing raises.
errors::Result<nlohmann::json> ToJSON(lua_State* L, int index);

}  // namespace vuvedu::lua
