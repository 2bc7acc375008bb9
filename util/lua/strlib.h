// The string library's pattern functions and the math library's random numbers, as the
// sandbox offers them (internal to util/lua).
//
// `find`, `match`, `gmatch` (and its old name `gfind`) and `gsub` behave as Lua 5.1's, but
// match with PatternMatcher: a pattern cannot hang the run past its deadline or overflow the
// native stack. `random` and `randomseed` draw from a generator of the state's own, seeded
// afresh for every state, so that no run can fix or predict another's numbers.
#pragma once

struct lua_State;

namespace vuvedu::lua {

// Replaces the pattern functions of the string library table at `index`.
void InstallBoundedPatterns(lua_State* L, int index);

// Replaces random and randomseed of the math library table at `index`, and seeds the state's
// generator.
void InstallStateRandom(lua_State* L, int index);

}  // namespace vuvedu::lua
