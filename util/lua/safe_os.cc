#include "util/lua/safe_os.h"

#include <cmath>
#include <ctime>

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

void Two(std::string& out, int value) {
  out += static_cast<char>('0' + (value / 10) % 10);
  out += static_cast<char>('0' + value % 10);
}

void Offset(std::string& out, long offset) {
  out += offset < 0 ? '-' : '+';
  long minutes = std::labs(offset) / 60;
  Two(out, static_cast<int>(minutes / 60 % 100));
  Two(out, static_cast<int>(minutes % 60));
}

void Zone(std::string& out, const ZonedTime& t) {
  // tzdata spells zones without an abbreviation as a numeric offset ("+03"); write those, and an
  // empty name, as the full offset.
  if (t.zone.empty() || t.zone[0] == '+' || t.zone[0] == '-') {
    Offset(out, t.offset_seconds);
  } else {
    out += t.zone;
  }
}

int Year(const std::tm& tm) { return tm.tm_year + 1900; }

void Four(std::string& out, int value) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  Two(out, value / 100);
  Two(out, value % 100);
}

// Appends the text of directive `letter`; false when the letter is not a directive.
bool Directive(std::string& out, char letter, const ZonedTime& t) {
  const std::tm& tm = t.tm;
  int wday = ((tm.tm_wday % 7) + 7) % 7;
  int mon = ((tm.tm_mon % 12) + 12) % 12;
  switch (letter) {
    case 'a':
      out.append(kWeekdays[wday], 3);
      return true;
    case 'A':
      out += kWeekdays[wday];
      return true;
    case 'b':
      out.append(kMonths[mon], 3);
      return true;
    case 'B':
      out += kMonths[mon];
      return true;
    case 'c':
      Two(out, tm.tm_mday);
      out += ' ';
      out.append(kMonths[mon], 3);
      out += ' ';
      Two(out, ((Year(tm) % 100) + 100) % 100);
      out += ' ';
      Two(out, tm.tm_hour);
      out += ':';
      Two(out, tm.tm_min);
      out += ' ';
      Zone(out, t);
      return true;
    case 'd':
      Two(out, tm.tm_mday);
      return true;
    case 'F':
      Four(out, Year(tm));
      out += '-';
      Two(out, mon + 1);
      out += '-';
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
      out += tm.tm_hour < 12 ? "AM" : "PM";
      return true;
    case 'P':
      out += tm.tm_hour < 12 ? "am" : "pm";
      return true;
    case 'S':
      Two(out, tm.tm_sec);
      return true;
    case 'w':
      out += static_cast<char>('0' + wday);
      return true;
    case 'x':
      Two(out, mon + 1);
      out += '/';
      Two(out, tm.tm_mday);
      out += '/';
      Two(out, ((Year(tm) % 100) + 100) % 100);
      return true;
    case 'X':
      Two(out, tm.tm_hour);
      out += ':';
      Two(out, tm.tm_min);
      out += ':';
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

ZonedTime Local(std::time_t when) {
  ZonedTime t;
  localtime_r(&when, &t.tm);
  t.offset_seconds = t.tm.tm_gmtoff;
  t.zone = t.tm.tm_zone != nullptr ? t.tm.tm_zone : "";
  return t;
}

ZonedTime Utc(std::time_t when) {
  ZonedTime t;
  gmtime_r(&when, &t.tm);
  t.zone = "UTC";
  return t;
}

// A numeric field of the table at index 1, truncated toward zero; other types give `def`.
int IntField(lua_State* L, const char* key, int def) {
  lua_getfield(L, 1, key);
  int value = def;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    double d = std::trunc(lua_tonumber(L, -1));
    value = d > 2e9 ? 2000000000 : d < -2e9 ? -2000000000 : static_cast<int>(d);
  }
  lua_pop(L, 1);
  return value;
}

int OsTime(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushnumber(L, static_cast<lua_Number>(std::time(nullptr)));
    return 1;
  }
  luaL_checktype(L, 1, LUA_TTABLE);
  std::tm tm{};
  tm.tm_sec = IntField(L, "sec", 0);
  tm.tm_min = IntField(L, "min", 0);
  tm.tm_hour = IntField(L, "hour", 12);
  tm.tm_mday = IntField(L, "day", -1);
  tm.tm_mon = IntField(L, "month", -1) - 1;
  tm.tm_year = IntField(L, "year", -1) - 1900;
  tm.tm_isdst = -1;  // the zone decides; the table's isdst has no effect
  lua_pushnumber(L, static_cast<lua_Number>(std::mktime(&tm)));
  return 1;
}

void SetNumber(lua_State* L, const char* key, int value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

int OsDate(lua_State* L) {
  size_t length = 0;
  const char* format = luaL_optlstring(L, 1, "%c", &length);
  std::time_t when =
      lua_isnoneornil(L, 2) ? std::time(nullptr) : static_cast<std::time_t>(luaL_checknumber(L, 2));
  bool utc = false;
  while (length > 0 && *format == '!') {
    utc = true;
    ++format;
    --length;
  }
  std::string_view fmt(format, length);
  if (fmt.starts_with("*t")) {
    const std::tm tm = (utc ? Utc(when) : Local(when)).tm;
    lua_createtable(L, 0, 9);
    SetNumber(L, "year", tm.tm_year + 1900);
    SetNumber(L, "month", tm.tm_mon + 1);
    SetNumber(L, "day", tm.tm_mday);
    SetNumber(L, "hour", tm.tm_hour);
    SetNumber(L, "min", tm.tm_min);
    SetNumber(L, "sec", tm.tm_sec);
    SetNumber(L, "wday", tm.tm_wday + 1);
    SetNumber(L, "yday", 0);
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "isdst");
    return 1;
  }
  // The texts are built before anything is pushed, so that no C++ object is alive when the
  // interpreter may raise an error.
  std::string text = Strftime(fmt, utc ? Utc(when) : Local(when));
  lua_pushlstring(L, text.data(), text.size());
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

std::string Strftime(std::string_view format, const ZonedTime& time) {
  std::string out;
  out.reserve(format.size() + 16);
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 == format.size()) {
      out += '%';
      break;
    }
    char letter = format[++i];
    if (letter == '%') {
      out += '%';
    } else if (!Directive(out, letter, time)) {
      out += '%';
      out += letter;
    }
  }
  return out;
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
