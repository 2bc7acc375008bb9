// The reduced "os" library of the script sandbox: `os.time` and `os.date` only, with the
// behaviour of the Lua 5.1 functions of those names (and a strftime of its own, so that the
// output does not depend on the C library's locale). Nothing reaches processes, files or the
// environment. Both are safe from any number of threads at once (reentrant time conversions),
// bounded (a format over kMaxDateFormat bytes is refused), and give nil for a time or date
// outside what the clock holds, as Lua's own do.
//
// Internal to util/lua; the opener and loader are registered by the script runner.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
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

// Installs the safe `time` and `date` in the os library table at `index` (the interpreter's own
// os library of a state with the full library set), so that every script gets the same
// reentrant, bounded functions.
void UseSafeTimeFunctions(lua_State* L, int index);

// The longest format `date` accepts, and the longest text it makes.
inline constexpr size_t kMaxDateFormat = 512;
inline constexpr size_t kMaxDateText = 8192;

// A broken-down time with the zone details strftime needs. A plain value, so that it may live
// in a function the interpreter leaves with a long jump.
struct ZonedTime {
  std::tm tm{};
  long offset_seconds = 0;  // east of UTC
  char zone[16] = {};       // abbreviation, NUL-terminated; empty when the zone has none
};

// Writes the expansion of the date directives of `format` (see safe_os.cc for the table) into
// `out`: "%%" gives "%", a trailing "%" stays, an unknown directive is copied with its "%".
// Returns the length written, or nothing when the text does not fit.
std::optional<size_t> Strftime(std::string_view format, const ZonedTime& time, std::span<char> out);

}  // namespace vuvedu::lua
