// The reduced "os" library of the script sandbox: `os.time` and `os.date` only, with the
// behaviour of the Lua 5.1 functions of those names (and a strftime of its own, so that the
// output does not depend on the C library's locale). Nothing reaches processes, files or the
// environment.
//
// Internal to util/lua; the opener and loader are registered by the script runner.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

struct lua_State;

namespace vuvedu::lua {

// Library opener (called with the library name): creates the global table `os` with `time` and
// `date` and records it as the loaded module "os", unless a module "os" is already loaded, which
// is then kept. Leaves the module on the stack.
int OpenSafeOs(lua_State* L);

// Loader preloaded under the module name "os": returns the loaded "os" module when there is one,
// else a table holding `time` and `date`.
int SafeOsLoader(lua_State* L);

// A broken-down time with the zone details strftime needs.
struct ZonedTime {
  std::tm tm{};
  long offset_seconds = 0;  // east of UTC
  std::string zone;         // abbreviation; empty when the zone has none
};

// Expands the date directives of `format` (see safe_os.cc for the table); "%%" gives "%", a
// trailing "%" stays, an unknown directive is copied with its "%".
std::string Strftime(std::string_view format, const ZonedTime& time);

}  // namespace vuvedu::lua
