/*
 * Converts between JSON values and values on the interpreter's stack. Going in, a recursive walk
 * builds tables directly and leaves nulls out. Going out, an encoder classifies each table by its
 * keys, then reads its entries, and returns an error for what JSON cannot hold. The two directions
 * are not exact inverses: an empty object comes back as an empty list, and numbers pass through a
 * double. `ToJSON` has to reserve stack room before encoding, since the encoder does not check for
 * room as it descends.
 */
#include "util/lua/convert.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace vuvedu::lua {

namespace {

// Deeper values are refused rather than risking the native stack.
constexpr int kMaxDepth = 512;
// Slots of the interpreter's stack the encoder uses per level of nesting.
constexpr int kSlotsPerLevel = 3;

// Leaves exactly one value on the stack on every path, which the recursive calls rely on when they
// store a child at a fixed offset below it. An object or list at depth kMaxDepth is pushed as an
// empty table.
void Push(lua_State* L, const nlohmann::json& value, int depth) {
  lua_checkstack(L, 3);
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(value.size()));
      if (depth >= kMaxDepth) return;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Assigning nil to a table key stores nothing, so a script reads nil for a null member
        // just as for a missing one.
        if (it->is_null()) continue;
        const std::string& key = it.key();
        // The explicit length keeps keys with embedded zero bytes whole.
        lua_pushlstring(L, key.data(), key.size());
        Push(L, *it, depth + 1);
        lua_rawset(L, -3);
      }
      return;
    }
    case nlohmann::json::value_t::array: {
      lua_createtable(L, static_cast<int>(value.size()), 0);
      if (depth >= kMaxDepth) return;
      int i = 0;
      for (const auto& item : value) {
        // Counting before the null check keeps later elements in place: [1, null, 3] puts 1 at
        // index 1 and 3 at index 3, leaving a hole at 2.
        ++i;
        if (item.is_null()) continue;
        Push(L, item, depth + 1);
        lua_rawseti(L, -2, i);
      }
      return;
    }
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case nlohmann::json::value_t::boolean:
      lua_pushboolean(L, value.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      // A double holds whole numbers exactly only up to 2^53; larger ones may be rounded, as
      // 9007199254740993 becomes 9007199254740992.
      lua_pushnumber(L, static_cast<lua_Number>(value.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      lua_pushnumber(L, static_cast<lua_Number>(value.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      lua_pushnumber(L, value.get<double>());
      return;
    default:
      lua_pushnil(L);
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // The high bits of the lead byte give `n`, the number of continuation bytes to follow. For
    // 0xE2 the shift by 4 gives 14, so two more bytes are expected.
    unsigned char c = s[i];
    size_t n;
    if (c < 0x80) {
      n = 0;
    } else if ((c >> 5) == 6) {
      n = 1;
    } else if ((c >> 4) == 14) {
      n = 2;
    } else if ((c >> 3) == 30) {
      n = 3;
    } else {
      return false;
    }
    // Must come before the loop, which reads up to s[i + n]. With only 0xE2 0x82 left, i = 0 and n
    // = 2 reach the size 2, so the text is cut short.
    if (i + n >= s.size() && n > 0) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n + 1;
  }
  return true;
}

// What one value adds to the size of the result, besides its text: about what a small JSON
// value costs in memory.
constexpr size_t kValueCost = 32;

// Encodes without ever making the interpreter raise: the stack room it needs is reserved before
// it starts, and it only reads. A raise would jump over the destructors of the JSON values
// being built.
class Encoder {
 public:
  explicit Encoder(lua_State* L) : L_(L) {}

  // `index` must be absolute, because walking a table pushes keys and values that would shift a
  // relative one. The stack is back at its starting height on return, whether the result is a
  // value or an error.
  errors::Result<nlohmann::json> Encode(int index, int depth) {
    // A table reached along several paths is encoded once per path: count every copy, so that
    // a few shared tables cannot make an exponentially large result.
    if (!Spend(kValueCost)) return TooLarge();
    switch (lua_type(L_, index)) {
      case LUA_TNIL:
        return nlohmann::json();
      case LUA_TBOOLEAN:
        return nlohmann::json(lua_toboolean(L_, index) != 0);
      case LUA_TNUMBER: {
        double d = lua_tonumber(L_, index);
        // JSON has no form for NaN or the infinities.
        if (!std::isfinite(d)) return errors::Fail("cannot encode the number {} as JSON", d);
        // Whole numbers below 2^53 become integers, so 3 is written as 3 and not 3.0. The bound
        // also keeps the cast within the range of int64_t; 3.5 stays a double.
        if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
          return nlohmann::json(static_cast<int64_t>(d));
        }
        return nlohmann::json(d);
      }
      case LUA_TSTRING: {
        size_t length = 0;
        const char* s = lua_tolstring(L_, index, &length);
        std::string_view text(s, length);
        // The text is charged before it is copied, so an oversized string fails without a second
        // copy of it being made.
        if (!Spend(length)) return TooLarge();
        if (!ValidUTF8(text)) return errors::Fail("cannot encode a string that is not UTF-8");
        return nlohmann::json(std::string(text));
      }
      case LUA_TTABLE:
        return Table(index, depth);
      default:
        return errors::Fail("cannot encode a value of type {} as JSON",
                            lua_typename(L_, lua_type(L_, index)));
    }
  }

 private:
  // Comparing before subtracting keeps the unsigned budget from wrapping. At 32 bytes a value, the
  // 16 MiB allow at most 524288 values even if none has any text.
  bool Spend(size_t bytes) {
    if (bytes > budget_) return false;
    budget_ -= bytes;
    return true;
  }
  static std::unexpected<errors::Error> TooLarge() {
    return errors::Fail("cannot encode a result larger than {} MiB as JSON", kMaxResultSize >> 20);
  }

  errors::Result<nlohmann::json> Table(int index, int depth) {
    if (depth >= kMaxDepth)
      return errors::Fail("cannot encode a table nested deeper than {}", kMaxDepth);
    const void* self = lua_topointer(L_, index);
    // `open_` holds just the tables on the path from the root to here. A table shared by two
    // siblings is therefore accepted, while one that contains itself at some depth is refused.
    for (const void* open : open_) {
      if (open == self) return errors::Fail("cannot encode a self-nesting table");
    }
    open_.push_back(self);
    auto result = Entries(index, depth);
    // The result is held in a variable so that the entry is removed on failure too.
    open_.pop_back();
    return result;
  }

  errors::Result<nlohmann::json> Entries(int index, int depth) {
    bool string_keys = false, number_keys = false;
    size_t count = 0;
    double max_key = 0;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      // This first pass needs the keys alone. The value is dropped, and the key must stay on top
      // because `lua_next` continues from it.
      lua_pop(L_, 1);
      int type = lua_type(L_, -1);
      if (type == LUA_TSTRING) {
        string_keys = true;
      } else if (type == LUA_TNUMBER) {
        double k = lua_tonumber(L_, -1);
        if (k < 1 || std::trunc(k) != k) {
          lua_pop(L_, 1);
          return errors::Fail("cannot encode a table with the key {} as JSON", k);
        }
        number_keys = true;
        max_key = std::max(max_key, k);
      } else {
        lua_pop(L_, 1);
        return errors::Fail("cannot encode a table with a key of type {} as JSON",
                            lua_typename(L_, type));
      }
      ++count;
    }
    if (string_keys && number_keys) {
      return errors::Fail("cannot encode a table with both string and number keys as JSON");
    }
    // Without keys nothing tells a list from an object. The list is chosen here, and
    // `CleanReturnedObj` later restores objects where the original shows one.
    if (count == 0) return nlohmann::json::array();
    if (number_keys) {
      // Keys are distinct whole numbers from 1 up, so the largest equals the count only if they
      // are exactly 1..n. Keys 1 and 3 give a count of 2 and a maximum of 3: sparse.
      if (max_key != static_cast<double>(count)) {
        return errors::Fail("cannot encode a sparse array as JSON");
      }
      nlohmann::json list = nlohmann::json::array();
      list.get_ref<nlohmann::json::array_t&>().reserve(count);
      // Read by index, because `lua_next` promises no order and the list must keep its own.
      for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L_, index, static_cast<int>(i));
        auto value = Encode(lua_gettop(L_), depth + 1);
        lua_pop(L_, 1);
        if (!value) return value;
        list.push_back(std::move(*value));
      }
      return list;
    }
    nlohmann::json object = nlohmann::json::object();
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      auto value = Encode(lua_gettop(L_), depth + 1);
      // Drops the value but keeps the key for the next `lua_next`; the error exits below remove
      // the key as well.
      lua_pop(L_, 1);
      if (!value) {
        lua_pop(L_, 1);
        return value;
      }
      size_t length = 0;
      // `lua_tolstring` rewrites a number in place, which would confuse `lua_next`. The first pass
      // has made sure that only string keys get here.
      const char* key = lua_tolstring(L_, -1, &length);
      if (!Spend(length)) {
        lua_pop(L_, 1);
        return TooLarge();
      }
      if (!ValidUTF8({key, length})) {
        lua_pop(L_, 1);
        return errors::Fail("cannot encode a key that is not UTF-8");
      }
      object.emplace(std::string(key, length), std::move(*value));
    }
    return object;
  }

  lua_State* L_;
  std::vector<const void*> open_;
  size_t budget_ = kMaxResultSize;
};

}  // namespace

void PushJSON(lua_State* L, const nlohmann::json& value) { Push(L, value, 0); }

errors::Result<nlohmann::json> ToJSON(lua_State* L, int index) {
  // Turns a relative index into an absolute one: with 5 values on the stack, -1 becomes 5 - 1 + 1
  // = 5.
  if (index < 0) index = lua_gettop(L) + index + 1;
  // Every stack slot the encoder may need, reserved while no C++ value is alive (growing the
  // stack may raise).
  luaL_checkstack(L, kSlotsPerLevel * (kMaxDepth + 1) + 4, "encoding the result");
  return Encoder(L).Encode(index, 0);
}

}  // namespace vuvedu::lua
