#include "util/lua/safe_os.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace vuvedu::lua {

namespace {

constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// Bounded output into a caller's buffer; once full it stays full and drops what follows.
struct Text {
  char* data;
  size_t capacity;
  size_t size = 0;
  bool full = false;

  void Put(char c) {
    if (size == capacity) {
      full = true;
      return;
    }
    data[size++] = c;
  }
  void Put(std::string_view s) {
    for (char c : s) Put(c);
  }
};

void Two(Text& out, long long value) {
  out.Put(static_cast<char>('0' + (value / 10) % 10));
  out.Put(static_cast<char>('0' + value % 10));
}

void Offset(Text& out, long offset) {
  out.Put(offset < 0 ? '-' : '+');
  long minutes = std::labs(offset) / 60;
  Two(out, minutes / 60 % 100);
  Two(out, minutes % 60);
}

void Zone(Text& out, const ZonedTime& t) {
  // tzdata spells zones without an abbreviation as a numeric offset ("+03"); write those, and an
  // empty name, as the full offset.
  if (t.zone[0] == '\0' || t.zone[0] == '+' || t.zone[0] == '-') {
    Offset(out, t.offset_seconds);
  } else {
    out.Put(std::string_view(t.zone));
  }
}

// The year in full: the broken-down year counts from 1900 and may be near the end of int.
long long Year(const std::tm& tm) { return static_cast<long long>(tm.tm_year) + 1900; }

// At least four digits, more when the year has them.
void Four(Text& out, long long value) {
  if (value < 0) {
    out.Put('-');
    value = -value;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < 4; ++i) out.Put('0');
  while (n > 0) out.Put(digits[--n]);
}

// Appends the text of directive `letter`; false when the letter is not a directive.
bool Directive(Text& out, char letter, const ZonedTime& t) {
  const std::tm& tm = t.tm;
  int wday = ((tm.tm_wday % 7) + 7) % 7;
  int mon = ((tm.tm_mon % 12) + 12) % 12;
  switch (letter) {
    case 'a':
      out.Put(std::string_view(kWeekdays[wday], 3));
      return true;
    case 'A':
      out.Put(kWeekdays[wday]);
      return true;
    case 'b':
      out.Put(std::string_view(kMonths[mon], 3));
      return true;
    case 'B':
      out.Put(kMonths[mon]);
      return true;
    case 'c':
      Two(out, tm.tm_mday);
      out.Put(' ');
      out.Put(std::string_view(kMonths[mon], 3));
      out.Put(' ');
      Two(out, ((Year(tm) % 100) + 100) % 100);
      out.Put(' ');
      Two(out, tm.tm_hour);
      out.Put(':');
      Two(out, tm.tm_min);
      out.Put(' ');
      Zone(out, t);
      return true;
    case 'd':
      Two(out, tm.tm_mday);
      return true;
    case 'F':
      Four(out, Year(tm));
      out.Put('-');
      Two(out, mon + 1);
      out.Put('-');
      Two(out, tm.tm_mday);
      return true;
    case 'H':
      Two(out, tm.tm_hour);
      return true;
    case 'I':
      Two(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12);
      return true;
    case 'm':
      Two(out, mon + 1);
      return true;
    case 'M':
      Two(out, tm.tm_min);
      return true;
    case 'p':
      out.Put(tm.tm_hour < 12 ? "AM" : "PM");
      return true;
    case 'P':
      out.Put(tm.tm_hour < 12 ? "am" : "pm");
      return true;
    case 'S':
      Two(out, tm.tm_sec);
      return true;
    case 'w':
      out.Put(static_cast<char>('0' + wday));
      return true;
    case 'x':
      Two(out, mon + 1);
      out.Put('/');
      Two(out, tm.tm_mday);
      out.Put('/');
      Two(out, ((Year(tm) % 100) + 100) % 100);
      return true;
    case 'X':
      Two(out, tm.tm_hour);
      out.Put(':');
      Two(out, tm.tm_min);
      out.Put(':');
      Two(out, tm.tm_sec);
      return true;
    case 'y':
      Two(out, ((Year(tm) % 100) + 100) % 100);
      return true;
    case 'Y':
      Four(out, Year(tm));
      return true;
    case 'z':
      Offset(out, t.offset_seconds);
      return true;
    case 'Z':
      Zone(out, t);
      return true;
    default:
      return false;
  }
}

// The broken-down time of `when`, in the local zone or in UTC; false when it is outside what
// the conversion holds, or its year does not fit an int.
bool Convert(std::time_t when, bool utc, ZonedTime* t) {
  if (utc) {
    if (gmtime_r(&when, &t->tm) == nullptr) return false;
    std::memcpy(t->zone, "UTC", 4);
  } else if (localtime_r(&when, &t->tm) == nullptr) {
    return false;
  }
  if (Year(t->tm) > std::numeric_limits<int>::max()) return false;
  if (utc) return true;
  t->offset_seconds = t->tm.tm_gmtoff;
  const char* zone = t->tm.tm_zone != nullptr ? t->tm.tm_zone : "";
  std::strncpy(t->zone, zone, sizeof t->zone - 1);
  t->zone[sizeof t->zone - 1] = '\0';
  return true;
}

// A time argument in seconds as time_t; false when it is not a number time_t can hold.
bool ToTime(lua_Number seconds, std::time_t* out) {
  if (!std::isfinite(seconds)) return false;
  seconds = std::trunc(seconds);
  // 2^63 as a double: the first value past the end of a 64-bit time_t.
  if (seconds >= 9223372036854775808.0 || seconds < -9223372036854775808.0) return false;
  *out = static_cast<std::time_t>(seconds);
  return true;
}

enum class TimeField { kMissing, kValue, kOutOfRange };

// A numeric field of the table at index 1, truncated toward zero, plus `shift`, as an int.
// Other types (text holding digits too) are missing; a number that does not fit is out of
// range.
TimeField IntField(lua_State* L, const char* key, long long shift, int* out) {
  lua_getfield(L, 1, key);
  TimeField result = TimeField::kMissing;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    double d = std::trunc(lua_tonumber(L, -1)) + static_cast<double>(shift);
    if (std::isfinite(d) && d >= std::numeric_limits<int>::min() &&
        d <= std::numeric_limits<int>::max()) {
      *out = static_cast<int>(d);
      result = TimeField::kValue;
    } else {
      result = TimeField::kOutOfRange;
    }
  }
  lua_pop(L, 1);
  return result;
}

int OsTime(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushnumber(L, static_cast<lua_Number>(std::time(nullptr)));
    return 1;
  }
  luaL_checktype(L, 1, LUA_TTABLE);
  std::tm tm{};
  struct Spec {
    const char* key;
    int* slot;
    int fallback;  // already shifted
    long long shift;
  } const fields[] = {
      {"sec", &tm.tm_sec, 0, 0},     {"min", &tm.tm_min, 0, 0},
      {"hour", &tm.tm_hour, 12, 0},  {"day", &tm.tm_mday, -1, 0},
      {"month", &tm.tm_mon, -2, -1}, {"year", &tm.tm_year, -1901, -1900},
  };
  bool in_range = true;
  for (const Spec& f : fields) {
    TimeField got = IntField(L, f.key, f.shift, f.slot);
    if (got == TimeField::kMissing) *f.slot = f.fallback;
    if (got == TimeField::kOutOfRange) in_range = false;
  }
  tm.tm_isdst = -1;  // the zone decides; the table's isdst has no effect
  std::time_t t = in_range ? std::mktime(&tm) : static_cast<std::time_t>(-1);
  if (t == static_cast<std::time_t>(-1)) {
    lua_pushnil(L);
  } else {
    lua_pushnumber(L, static_cast<lua_Number>(t));
  }
  return 1;
}

void SetNumber(lua_State* L, const char* key, lua_Number value) {
  lua_pushnumber(L, value);
  lua_setfield(L, -2, key);
}

int OsDate(lua_State* L) {
  size_t length = 0;
  const char* format = luaL_optlstring(L, 1, "%c", &length);
  luaL_argcheck(L, length <= kMaxDateFormat, 1, "format too long");
  std::time_t when = std::time(nullptr);
  bool valid = lua_isnoneornil(L, 2) || ToTime(luaL_checknumber(L, 2), &when);
  bool utc = false;
  while (length > 0 && *format == '!') {
    utc = true;
    ++format;
    --length;
  }
  ZonedTime t;
  if (!valid || !Convert(when, utc, &t)) {
    lua_pushnil(L);
    return 1;
  }
  std::string_view spec(format, length);
  if (spec.starts_with("*t")) {
    lua_createtable(L, 0, 9);
    SetNumber(L, "year", static_cast<lua_Number>(Year(t.tm)));
    SetNumber(L, "month", t.tm.tm_mon + 1);
    SetNumber(L, "day", t.tm.tm_mday);
    SetNumber(L, "hour", t.tm.tm_hour);
    SetNumber(L, "min", t.tm.tm_min);
    SetNumber(L, "sec", t.tm.tm_sec);
    SetNumber(L, "wday", t.tm.tm_wday + 1);
    SetNumber(L, "yday", 0);
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "isdst");
    return 1;
  }
  // The text goes to a buffer on the stack: nothing here needs a destructor when pushing it
  // fails and the interpreter jumps out.
  char text[kMaxDateText];
  auto size = Strftime(spec, t, text);
  if (!size) return luaL_error(L, "date text longer than %d bytes", static_cast<int>(kMaxDateText));
  lua_pushlstring(L, text, *size);
  return 1;
}

const luaL_Reg kFunctions[] = {{"time", OsTime}, {"date", OsDate}, {nullptr, nullptr}};

void PushModule(lua_State* L) {
  lua_createtable(L, 0, 2);
  for (const luaL_Reg* f = kFunctions; f->name != nullptr; ++f) {
    lua_pushcfunction(L, f->func);
    lua_setfield(L, -2, f->name);
  }
}

// Pushes the loaded module "os", or nil.
void PushLoaded(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "os");
    lua_remove(L, -2);
  } else {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
}

}  // namespace

std::optional<size_t> Strftime(std::string_view format, const ZonedTime& time,
                               std::span<char> out) {
  Text text{out.data(), out.size()};
  for (size_t i = 0; i < format.size() && !text.full; ++i) {
    char c = format[i];
    if (c != '%') {
      text.Put(c);
      continue;
    }
    if (i + 1 == format.size()) {
      text.Put('%');
      break;
    }
    char letter = format[++i];
    if (letter == '%') {
      text.Put('%');
    } else if (!Directive(text, letter, time)) {
      text.Put('%');
      text.Put(letter);
    }
  }
  if (text.full) return std::nullopt;
  return text.size;
}

void UseSafeTimeFunctions(lua_State* L, int index) {
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  for (const luaL_Reg* f = kFunctions; f->name != nullptr; ++f) {
    lua_pushcfunction(L, f->func);
    lua_setfield(L, index, f->name);
  }
}

int OpenSafeOs(lua_State* L) {
  PushLoaded(L);
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  PushModule(L);
  lua_pushvalue(L, -1);
  lua_setglobal(L, "os");
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "os");
  }
  lua_pop(L, 1);
  return 1;
}

int SafeOsLoader(lua_State* L) {
  PushLoaded(L);
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  PushModule(L);
  return 1;
}

}  // namespace vuvedu::lua
