// What the sandbox keeps about one interpreter state, reachable from inside the interpreter
// (internal to util/lua).
//
// The record is the state's allocator user data: every C function of the sandbox finds it
// from its lua_State with StateOf.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

struct lua_State;

namespace vuvedu::lua {

using ScriptClock = std::chrono::steady_clock;

inline constexpr const char* kDeadlineMessage = "script run exceeded its time limit of 1s";

struct StateData {
  size_t used = 0;  // bytes allocated by the interpreter
  bool out_of_memory = false;
  ScriptClock::time_point deadline = ScriptClock::time_point::max();
  bool expired = false;
  uint64_t random[2] = {0, 0};  // this state's random generator (math.random)
};

StateData* StateOf(lua_State* L);

// Whether the run may go on: false once the deadline has passed (which marks it expired).
bool WithinDeadline(lua_State* L);

// Ends the run with the deadline error, from a C function or a hook: marks the state expired,
// makes every later instruction fail too (a script that catches the error cannot carry on) and
// raises. Does not return.
int RaiseDeadline(lua_State* L);

}  // namespace vuvedu::lua
