/*
 * Implements Lua's pattern functions and random numbers as C functions that get installed into the
 * library tables of a state. find and match share FindOrMatch, gmatch returns a closure over
 * GmatchNext, and gsub builds its result in a luaL_Buffer; they try a PatternMatcher at successive
 * offsets and turn a failure into a Lua error through RaiseMatchFailure. The random functions keep
 * their generator in the StateData that StateOf finds, so that record has to be in place before
 * InstallStateRandom runs.
 */
#include "util/lua/strlib.h"

#include <cmath>
#include <cstring>
#include <random>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "util/lua/pattern.h"
#include "util/lua/state.h"

// Every function here may leave through a long jump of the interpreter (an argument error, a
// failed allocation, the deadline): the only locals alive across such calls are plain values.

namespace vuvedu::lua {

namespace {

// Handed to each PatternMatcher with the lua_State as an opaque pointer, so that matching can
// consult the deadline; a match cut short this way comes back as kStopped.
bool KeepMatching(void* L) { return WithinDeadline(static_cast<lua_State*>(L)); }

// A 1-based position that may count from the end (-1 is the last byte) as a 0-based offset
// clamped to the subject.
size_t StartOffset(lua_Integer pos, size_t length) {
  // With length 5, -1 becomes 5 and then offset 4, while -9 becomes -3 and is clamped to 0 by the
  // next line; position 0 also means the start.
  if (pos < 0) pos += static_cast<lua_Integer>(length) + 1;
  if (pos <= 1) return 0;
  return static_cast<size_t>(pos - 1) > length ? length : static_cast<size_t>(pos - 1);
}

// Tells whether a pattern needs the matcher or can be searched as plain text. It goes by length
// because Lua strings may hold zero bytes, and it excludes '\0' because strchr also finds the
// terminator of its own list.
bool HasSpecials(const char* p, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (std::strchr("^$*+?.([%-", p[i]) != nullptr && p[i] != '\0') return true;
  }
  return false;
}

// Raises for a failed match (a malformed pattern or the deadline).
int RaiseMatchFailure(lua_State* L, MatchOutcome outcome, const PatternMatcher& m) {
  if (outcome == MatchOutcome::kStopped) return RaiseDeadline(L);
  return luaL_error(L, "%s", m.error());
}

// Pushes capture `i` of the match [s, e); capture 0 of a pattern without captures is the whole
// match.
void PushCapture(lua_State* L, const PatternMatcher& m, int i, const char* s, const char* e) {
  // "%1" in a gsub replacement arrives here as index 0, so it yields the whole match if the
  // pattern has no captures, whereas "%2" raises.
  if (i >= m.level()) {
    if (i != 0) luaL_error(L, "invalid capture index");
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
    return;
  }
  const PatternCapture& c = m.capture(i);
  // kCaptureOpen and kCapturePosition are markers stored in place of a length, so both must be
  // dealt with before `len` is used as a size.
  if (c.len == kCaptureOpen) luaL_error(L, "unfinished capture");
  if (c.len == kCapturePosition) {
    lua_pushinteger(L, static_cast<lua_Integer>(c.init - m.subject()) + 1);
  } else {
    lua_pushlstring(L, c.init, static_cast<size_t>(c.len));
  }
}

// Pushes the captures of a match (the whole match when `s` is given and there are none);
// returns how many.
int PushCaptures(lua_State* L, const PatternMatcher& m, const char* s, const char* e) {
  int n = (m.level() == 0 && s != nullptr) ? 1 : m.level();
  luaL_checkstack(L, n, "too many captures");
  for (int i = 0; i < n; ++i) PushCapture(L, m, i, s, e);
  return n;
}

int FindOrMatch(lua_State* L, bool find) {
  size_t length = 0, pattern_length = 0;
  const char* s = luaL_checklstring(L, 1, &length);
  const char* p = luaL_checklstring(L, 2, &pattern_length);
  size_t init = StartOffset(luaL_optinteger(L, 3, 1), length);
  // A plain search, asked for by argument 4 or possible because the pattern has no special
  // characters, bypasses the matcher. Searching "hello" for "ll" hits offset 2 and pushes 3 and 4;
  // an empty pattern at the start gives 1 and 0.
  if (find && (lua_toboolean(L, 4) || !HasSpecials(p, pattern_length))) {
    const void* hit = memmem(s + init, length - init, p, pattern_length);
    if (hit == nullptr) {
      lua_pushnil(L);
      return 1;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - s);
    lua_pushinteger(L, static_cast<lua_Integer>(at + 1));
    lua_pushinteger(L, static_cast<lua_Integer>(at + pattern_length));
    return 2;
  }
  PatternMatcher m({s, length}, {p, pattern_length}, &KeepMatching, L);
  bool anchor = pattern_length > 0 && p[0] == '^';
  // The loop condition tests the offset before advancing it, so the end of the subject gets a try
  // too and an empty subject is matched once. An anchored pattern gets a single try, with its '^'
  // skipped.
  size_t at = init;
  do {
    size_t end = 0;
    MatchOutcome outcome = m.Match(at, anchor ? 1 : 0, &end);
    if (outcome == MatchOutcome::kMatch) {
      if (find) {
        lua_pushinteger(L, static_cast<lua_Integer>(at + 1));
        lua_pushinteger(L, static_cast<lua_Integer>(end));
        return 2 + PushCaptures(L, m, nullptr, nullptr);
      }
      return PushCaptures(L, m, s + at, s + end);
    }
    if (outcome != MatchOutcome::kNoMatch) return RaiseMatchFailure(L, outcome, m);
  } while (at++ < length && !anchor);
  lua_pushnil(L);
  return 1;
}

int Find(lua_State* L) { return FindOrMatch(L, true); }
int Match(lua_State* L) { return FindOrMatch(L, false); }

// The iterator of gmatch; upvalues: subject, pattern, next offset.
int GmatchNext(lua_State* L) {
  size_t length = 0, pattern_length = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &length);
  const char* p = lua_tolstring(L, lua_upvalueindex(2), &pattern_length);
  size_t from = static_cast<size_t>(lua_tointeger(L, lua_upvalueindex(3)));
  PatternMatcher m({s, length}, {p, pattern_length}, &KeepMatching, L);
  for (size_t at = from; at <= length; ++at) {
    size_t end = 0;
    MatchOutcome outcome = m.Match(at, 0, &end);
    if (outcome == MatchOutcome::kMatch) {
      // An empty match moves on by one, so that the iteration ends.
      lua_pushinteger(L, static_cast<lua_Integer>(end == at ? end + 1 : end));
      // The next offset lives in the closure between calls. For the subject "ab" and an empty
      // pattern, the matches are at 0, 1 and 2; the stored 3 then lies beyond the length and ends
      // the iteration.
      lua_replace(L, lua_upvalueindex(3));
      return PushCaptures(L, m, s + at, s + end);
    }
    if (outcome != MatchOutcome::kNoMatch) return RaiseMatchFailure(L, outcome, m);
  }
  return 0;
}

int Gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, GmatchNext, 3);
  return 1;
}

// Adds the replacement text (argument 3, a string or number) for the match [s, e): "%0" is the
// match, "%1".."%9" its captures, "%" and another character that character.
void AddReplacementText(lua_State* L, luaL_Buffer* b, const PatternMatcher& m, const char* s,
                        const char* e) {
  size_t length = 0;
  const char* text = lua_tolstring(L, 3, &length);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '%' || i + 1 == length) {
      luaL_addchar(b, text[i]);
      continue;
    }
    char c = text[++i];
    if (c < '0' || c > '9') {
      luaL_addchar(b, c);
    } else if (c == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else {
      PushCapture(L, m, c - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

// Adds the replacement for one match. A function is called with the captures and a table is
// indexed by the first one; both leave one value on the stack, which luaL_addvalue takes off
// again, as the buffer needs a balanced stack between additions.
void AddReplacement(lua_State* L, luaL_Buffer* b, const PatternMatcher& m, const char* s,
                    const char* e, int kind) {
  if (kind == LUA_TFUNCTION) {
    lua_pushvalue(L, 3);
    int n = PushCaptures(L, m, s, e);
    lua_call(L, n, 1);
  } else if (kind == LUA_TTABLE) {
    PushCapture(L, m, 0, s, e);
    lua_gettable(L, 3);
  } else {
    AddReplacementText(L, b, m, s, e);
    return;
  }
  if (!lua_toboolean(L, -1)) {
    // nil or false keeps the match.
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int Gsub(lua_State* L) {
  size_t length = 0, pattern_length = 0;
  const char* s = luaL_checklstring(L, 1, &length);
  const char* p = luaL_checklstring(L, 2, &pattern_length);
  int kind = lua_type(L, 3);
  // The default limit is the length plus one, since an empty pattern matches at each offset and
  // once at the end: replacing "" by "-" in "abc" gives "-a-b-c-" and a count of 4. A limit of
  // zero or less leaves the subject unchanged.
  lua_Integer max_replacements = luaL_optinteger(L, 4, static_cast<lua_Integer>(length) + 1);
  luaL_argcheck(
      L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE,
      3, "string/function/table expected");
  bool anchor = pattern_length > 0 && p[0] == '^';
  PatternMatcher m({s, length}, {p, pattern_length}, &KeepMatching, L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t at = 0;
  lua_Integer n = 0;
  while (n < max_replacements) {
    size_t end = 0;
    MatchOutcome outcome = m.Match(at, anchor ? 1 : 0, &end);
    if (outcome == MatchOutcome::kError || outcome == MatchOutcome::kStopped) {
      return RaiseMatchFailure(L, outcome, m);
    }
    bool matched = outcome == MatchOutcome::kMatch;
    if (matched) {
      ++n;
      AddReplacement(L, &b, m, s + at, s + end, kind);
    }
    // A non-empty match jumps to its end. After an empty match or none, one subject byte is copied
    // and passed, which keeps the loop moving; at the end of the subject the loop stops.
    if (matched && end > at) {
      at = end;
    } else if (at < length) {
      luaL_addchar(&b, s[at++]);
    } else {
      break;
    }
    if (anchor) break;
  }
  luaL_addlstring(&b, s + at, length - at);
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

// --- random numbers ---

uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Fills both state words from one seed. SplitMix advances the local seed by reference, so the two
// calls mix different inputs, and as the mixing is one-to-one the words differ. They must not both
// be zero, because the generator would then stay at zero.
void Seed(StateData* data, uint64_t seed) {
  data->random[0] = SplitMix(seed);
  data->random[1] = SplitMix(seed);
}

// xorshift128+: a uniform number in [0, 1).
double NextRandom(StateData* data) {
  uint64_t a = data->random[0];
  const uint64_t b = data->random[1];
  data->random[0] = b;
  a ^= a << 23;
  data->random[1] = a ^ b ^ (a >> 17) ^ (b >> 26);
  // The sum wraps modulo 2^64; its top 53 bits fit a double exactly, so the largest result is
  // (2^53 - 1) / 2^53, just under 1.
  return static_cast<double>((data->random[1] + b) >> 11) * 0x1.0p-53;
}

int Random(lua_State* L) {
  double r = NextRandom(StateOf(L));
  switch (lua_gettop(L)) {
    case 0:
      lua_pushnumber(L, r);
      return 1;
    case 1: {
      double upper = std::trunc(luaL_checknumber(L, 1));
      luaL_argcheck(L, upper >= 1, 1, "interval is empty");
      lua_pushnumber(L, std::floor(r * upper) + 1);
      return 1;
    }
    case 2: {
      double lower = std::trunc(luaL_checknumber(L, 1));
      double upper = std::trunc(luaL_checknumber(L, 2));
      luaL_argcheck(L, lower <= upper, 2, "interval is empty");
      lua_pushnumber(L, std::floor(r * (upper - lower + 1)) + lower);
      return 1;
    }
    default:
      return luaL_error(L, "wrong number of arguments");
  }
}

int RandomSeed(lua_State* L) {
  double seed = luaL_checknumber(L, 1);
  uint64_t bits = 0;
  static_assert(sizeof bits == sizeof seed);
  // Takes the bits of the double, so that 1.25 and 1.5 seed differently instead of being cut to
  // the same integer; the same seed repeats the same sequence.
  std::memcpy(&bits, &seed, sizeof bits);
  Seed(StateOf(L), bits);
  return 0;
}

uint64_t FreshSeed() {
  std::random_device device;
  return (uint64_t{device()} << 32) | device();
}

// `index` has to be absolute, as the pushed function shifts relative ones; lua_setfield pops the
// function, which leaves the stack as it was.
void SetFunction(lua_State* L, int index, const char* name, lua_CFunction f) {
  lua_pushcfunction(L, f);
  lua_setfield(L, index, name);
}

}  // namespace

void InstallBoundedPatterns(lua_State* L, int index) {
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  SetFunction(L, index, "find", Find);
  SetFunction(L, index, "match", Match);
  SetFunction(L, index, "gmatch", Gmatch);
  SetFunction(L, index, "gfind", Gmatch);
  SetFunction(L, index, "gsub", Gsub);
}

void InstallStateRandom(lua_State* L, int index) {
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  Seed(StateOf(L), FreshSeed());
  SetFunction(L, index, "random", Random);
  SetFunction(L, index, "randomseed", RandomSeed);
}

}  // namespace vuvedu::lua
