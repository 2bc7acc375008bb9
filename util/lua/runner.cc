#include "util/lua/runner.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "util/log/log.h"
#include "util/lua/convert.h"
#include "util/lua/safe_os.h"
#include "util/lua/state.h"
#include "util/lua/strlib.h"

namespace vuvedu::lua {

namespace {

constexpr size_t kMemoryLimit = size_t{64} << 20;
constexpr size_t kMaxRepeatedString = size_t{16} << 20;
constexpr int kHookInstructions = 1000;

void* Allocate(void* ud, void* ptr, size_t old_size, size_t new_size) {
  auto* data = static_cast<StateData*>(ud);
  if (new_size == 0) {
    std::free(ptr);
    data->used -= old_size;
    return nullptr;
  }
  if (new_size > old_size && data->used + (new_size - old_size) > kMemoryLimit) {
    data->out_of_memory = true;
    return nullptr;
  }
  void* grown = std::realloc(ptr, new_size);
  if (grown != nullptr) data->used = data->used - old_size + new_size;
  return grown;
}

void DeadlineHook(lua_State* L, lua_Debug*) {
  if (!WithinDeadline(L)) RaiseDeadline(L);
}

// Loads a chunk of source text. Precompiled chunks are refused wherever a script enters (the
// run's own text, load, loadstring): the interpreter does not check them, and a crafted one
// can break out of any sandbox.
int LoadText(lua_State* L, const char* text, size_t length, const char* name) {
  if (length > 0 && text[0] == LUA_SIGNATURE[0]) {
    lua_pushliteral(L, "binary chunks are not allowed");
    return LUA_ERRSYNTAX;
  }
  return luaL_loadbuffer(L, text, length, name);
}

// load and loadstring: the chunk, or nil and the message.
int PushLoaded(lua_State* L, const char* text, size_t length, const char* name) {
  if (LoadText(L, text, length, name) != 0) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  return 1;
}

int SafeLoadString(lua_State* L) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  const char* name = luaL_optstring(L, 2, text);
  return PushLoaded(L, text, length, name);
}

int SafeLoad(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  const char* name = luaL_optstring(L, 2, "=(load)");
  lua_settop(L, 2);
  lua_pushliteral(L, "");
  for (;;) {
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    if (!lua_isstring(L, -1)) return luaL_error(L, "reader function must return a string");
    if (lua_objlen(L, -1) == 0) {
      lua_pop(L, 1);
      break;
    }
    lua_concat(L, 2);
  }
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  return PushLoaded(L, text, length, name);
}

// xpcall whose message handler runs as ordinary script code: after the failed call has
// unwound, with the instruction count and the deadline in force. The interpreter's own xpcall
// runs the handler inside its error machinery, where a handler called for an error raised by
// the deadline runs with no hook at all and can loop for ever. The handler sees the error value
// as usual; scripts have no debug library to look at the failed call's stack anyway.
int BoundedXpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushvalue(L, 1);
  int status = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (status == 0) {
    lua_pushboolean(L, 1);
    lua_replace(L, 2);
    return lua_gettop(L) - 1;
  }
  if (status == LUA_ERRRUN) {
    lua_pushvalue(L, 2);
    lua_insert(L, -2);
    lua_pcall(L, 1, 1, 0);  // the handler's result, or its own error
  }
  lua_pushboolean(L, 0);
  lua_insert(L, -2);
  return 2;
}

int BoundedRep(lua_State* L) {
  size_t length = 0;
  const char* s = luaL_checklstring(L, 1, &length);
  lua_Integer n = luaL_checkinteger(L, 2);
  if (n <= 0 || length == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  if (static_cast<double>(length) * static_cast<double>(n) > kMaxRepeatedString) {
    return luaL_error(L, "resulting string too large");
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  while (n-- > 0) luaL_addlstring(&b, s, length);
  luaL_pushresult(&b);
  return 1;
}

// print goes to the service log at debug level, never to standard output.
int LogPrint(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checkstack(L, n + 2, "print");
  lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(L, n + 1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    if (!lua_isstring(L, -1)) return luaL_error(L, "'tostring' must return a string to 'print'");
  }
  // Every call that may raise is done: only now is a C++ object built.
  std::string line = "lua:";
  for (int i = n + 2; i <= 2 * n + 1; ++i) {
    size_t length = 0;
    const char* text = lua_tolstring(L, i, &length);
    line += i == n + 2 ? " " : "\t";
    line.append(text, length);
  }
  log::Debug(line);
  return 0;
}

void SetNil(lua_State* L, int table, const char* key) {
  lua_pushnil(L);
  lua_setfield(L, table, key);
}

void CallOpener(lua_State* L, lua_CFunction opener, const char* name) {
  lua_pushcfunction(L, opener);
  lua_pushstring(L, name);
  lua_call(L, 1, 0);
}

// Builds the libraries of a new state and seals them (runs inside a protected call).
int Setup(lua_State* L) {
  bool open_libs = lua_toboolean(L, 1) != 0;
  lua_settop(L, 0);
  // The full set, less io and debug, which the sandbox would remove at once.
  if (open_libs) {
    CallOpener(L, luaopen_string, LUA_STRLIBNAME);
    CallOpener(L, luaopen_math, LUA_MATHLIBNAME);
    CallOpener(L, luaopen_os, LUA_OSLIBNAME);
  }
  CallOpener(L, luaopen_package, LUA_LOADLIBNAME);
  CallOpener(L, luaopen_base, "");
  CallOpener(L, luaopen_table, LUA_TABLIBNAME);
  CallOpener(L, OpenSafeOs, LUA_OSLIBNAME);

  lua_getglobal(L, LUA_LOADLIBNAME);
  int package = lua_gettop(L);
  lua_getfield(L, package, "preload");
  lua_pushcfunction(L, SafeOsLoader);
  lua_setfield(L, -2, LUA_OSLIBNAME);
  lua_pop(L, 1);
  // require finds only the libraries opened here and preloaded modules.
  lua_getfield(L, package, "loaders");
  lua_createtable(L, 1, 0);
  lua_rawgeti(L, -2, 1);
  lua_rawseti(L, -2, 1);
  lua_setfield(L, package, "loaders");
  lua_pop(L, 1);
  SetNil(L, package, "loadlib");
  lua_pushliteral(L, "");
  lua_setfield(L, package, "path");
  lua_pushliteral(L, "");
  lua_setfield(L, package, "cpath");

  SetNil(L, LUA_GLOBALSINDEX, "dofile");
  SetNil(L, LUA_GLOBALSINDEX, "loadfile");
  // newproxy makes userdata whose finalizer would run outside the deadline (the interpreter
  // runs finalizers without hooks), even while the state is closed.
  SetNil(L, LUA_GLOBALSINDEX, "newproxy");
  lua_register(L, "loadstring", SafeLoadString);
  lua_register(L, "load", SafeLoad);
  lua_register(L, "xpcall", BoundedXpcall);
  lua_register(L, "print", LogPrint);

  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  int loaded = lua_gettop(L);
  lua_getfield(L, loaded, LUA_OSLIBNAME);
  if (open_libs && lua_istable(L, -1)) {
    for (const char* fn :
         {"execute", "exit", "getenv", "remove", "rename", "tmpname", "setlocale"}) {
      SetNil(L, -2, fn);
    }
    UseSafeTimeFunctions(L, -1);
  }
  lua_pop(L, 1);
  lua_getfield(L, loaded, LUA_STRLIBNAME);
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, BoundedRep);
    lua_setfield(L, -2, "rep");
    InstallBoundedPatterns(L, -1);
  }
  lua_pop(L, 1);
  lua_getfield(L, loaded, LUA_MATHLIBNAME);
  if (lua_istable(L, -1)) InstallStateRandom(L, -1);
  lua_pop(L, 2);
  return 0;
}

struct Run {
  const nlohmann::json* obj;
  std::string_view script;
  const ActionParams* params;
  std::optional<std::string> error;
  ScriptResult result;
};

std::string TopMessage(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  return message != nullptr ? message : "(error object is not a string)";
}

int RunProtected(lua_State* L) {
  auto* run = static_cast<Run*>(lua_touserdata(L, 1));
  lua_settop(L, 0);

  lua_createtable(L, 0, static_cast<int>(run->params->size()));
  for (const auto& [name, value] : *run->params) {
    lua_pushlstring(L, name.data(), name.size());
    lua_pushlstring(L, value.data(), value.size());
    lua_rawset(L, -3);
  }
  lua_setglobal(L, "actionParams");
  PushJSON(L, *run->obj);
  lua_setglobal(L, "obj");

  if (LoadText(L, run->script.data(), run->script.size(), "=script") != 0) {
    run->error = TopMessage(L);
    return 0;
  }
  StateData* data = StateOf(L);
  data->deadline = ScriptClock::now() + kScriptTimeout;
  lua_sethook(L, DeadlineHook, LUA_MASKCOUNT, kHookInstructions);
  int status = lua_pcall(L, 0, 1, 0);
  lua_sethook(L, nullptr, 0, 0);
  if (data->expired) {
    run->error = kDeadlineMessage;
    return 0;
  }
  if (status != 0) {
    run->error = TopMessage(L);
    return 0;
  }
  run->result.type = lua_typename(L, lua_type(L, -1));
  if (lua_istable(L, -1)) run->result.table = ToJSON(L, -1);
  return 0;
}

int Panic(lua_State* L) {
  log::Error(std::string("unprotected error in a script interpreter: ") + TopMessage(L));
  std::abort();
}

// One interpreter state, closed with the object. Nothing of a run outlives it.
class State {
 public:
  explicit State(bool open_libs) {
    L_ = lua_newstate(Allocate, &data_);
    if (L_ == nullptr) return;
    lua_atpanic(L_, Panic);
    lua_pushcfunction(L_, Setup);
    lua_pushboolean(L_, open_libs);
    if (lua_pcall(L_, 1, 0, 0) != 0) {
      lua_close(L_);
      L_ = nullptr;
    }
  }
  ~State() {
    if (L_ != nullptr) lua_close(L_);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  lua_State* get() const { return L_; }

 private:
  StateData data_;
  lua_State* L_ = nullptr;
};

}  // namespace

StateData* StateOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<StateData*>(ud);
}

bool WithinDeadline(lua_State* L) {
  StateData* data = StateOf(L);
  if (!data->expired && ScriptClock::now() >= data->deadline) data->expired = true;
  return !data->expired;
}

int RaiseDeadline(lua_State* L) {
  StateData* data = StateOf(L);
  data->expired = true;
  // From now on every instruction fails, so that a script that catches the error with pcall
  // cannot carry on.
  lua_sethook(L, DeadlineHook, LUA_MASKCOUNT, 1);
  lua_pushstring(L, kDeadlineMessage);
  return lua_error(L);
}

errors::Result<ScriptResult> RunScript(const nlohmann::json& obj, std::string_view script,
                                       bool open_libs, const ActionParams& params) {
  State state(open_libs);
  if (state.get() == nullptr) return errors::Fail("not enough memory");
  Run run{&obj, script, &params, std::nullopt, {}};
  int status = lua_cpcall(state.get(), RunProtected, &run);
  if (status != 0 && !run.error) run.error = TopMessage(state.get());
  if (run.error) return errors::Fail(errors::Error(std::move(*run.error)));
  return std::move(run.result);
}

}  // namespace vuvedu::lua
