#include "util/lua/runner.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "util/cpu/cpu.h"
#include "util/log/log.h"
#include "util/lua/convert.h"
#include "util/lua/safe_os.h"

namespace vuvedu::lua {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMemoryLimit = size_t{64} << 20;
constexpr size_t kMaxRepeatedString = size_t{16} << 20;
constexpr int kHookInstructions = 1000;
constexpr const char* kDeadlineMessage = "script run exceeded its time limit of 1s";
constexpr const char* kPristineKey = "vuvedu.pristine";

// Per-state bookkeeping, reachable from inside the interpreter as the allocator's user data.
struct StateData {
  size_t used = 0;
  bool out_of_memory = false;
  Clock::time_point deadline = Clock::time_point::max();
  bool expired = false;
};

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

StateData* Data(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<StateData*>(ud);
}

void DeadlineHook(lua_State* L, lua_Debug*) {
  StateData* data = Data(L);
  if (!data->expired && Clock::now() < data->deadline) return;
  data->expired = true;
  // From now on every instruction fails, so that a script that catches the error with pcall
  // cannot carry on.
  lua_sethook(L, DeadlineHook, LUA_MASKCOUNT, 1);
  lua_pushstring(L, kDeadlineMessage);
  lua_error(L);
}

// loadstring that refuses precompiled chunks (which can break out of any sandbox).
int LoadText(lua_State* L, const char* text, size_t length, const char* name) {
  if (length > 0 && text[0] == LUA_SIGNATURE[0]) {
    lua_pushnil(L);
    lua_pushliteral(L, "binary chunks are not allowed");
    return 2;
  }
  if (luaL_loadbuffer(L, text, length, name) != 0) {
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
  return LoadText(L, text, length, name);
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
  return LoadText(L, text, length, name);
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
  if (open_libs) luaL_openlibs(L);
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
  lua_register(L, "loadstring", SafeLoadString);
  lua_register(L, "load", SafeLoad);
  lua_register(L, "print", LogPrint);

  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  int loaded = lua_gettop(L);
  for (const char* lib : {LUA_IOLIBNAME, LUA_DBLIBNAME}) {
    SetNil(L, LUA_GLOBALSINDEX, lib);
    SetNil(L, loaded, lib);
  }
  lua_getfield(L, loaded, LUA_OSLIBNAME);
  if (lua_istable(L, -1)) {
    for (const char* fn :
         {"execute", "exit", "getenv", "remove", "rename", "tmpname", "setlocale"}) {
      SetNil(L, -2, fn);
    }
  }
  lua_pop(L, 1);
  lua_getfield(L, loaded, LUA_STRLIBNAME);
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, BoundedRep);
    lua_setfield(L, -2, "rep");
  }
  lua_pop(L, 2);
  return 0;
}

// Pushes a copy of the table at `src`: nested tables are copied too, each once (`map` remembers
// the copies), functions and other values are shared.
void DeepCopy(lua_State* L, int src, int map) {
  luaL_checkstack(L, 6, "copying tables");
  lua_pushvalue(L, src);
  lua_rawget(L, map);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  int dst = lua_gettop(L);
  lua_pushvalue(L, src);
  lua_pushvalue(L, dst);
  lua_rawset(L, map);
  lua_pushnil(L);
  while (lua_next(L, src) != 0) {
    if (lua_type(L, -1) == LUA_TTABLE) {
      int value = lua_gettop(L);
      DeepCopy(L, value, map);
      lua_replace(L, value);
    }
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, dst);
  }
}

// Keeps a private copy of the sealed globals (runs inside a protected call).
int TakeSnapshot(lua_State* L) {
  lua_newtable(L);
  int map = lua_gettop(L);
  DeepCopy(L, LUA_GLOBALSINDEX, map);
  lua_setfield(L, LUA_REGISTRYINDEX, kPristineKey);
  lua_pop(L, 1);
  return 0;
}

// Gives the state fresh globals and library tables copied from the snapshot, and points the
// interpreter's own references (loaded modules, require's environment, the string metatable)
// at them.
void Reset(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kPristineKey);
  int pristine = lua_gettop(L);
  lua_newtable(L);
  int map = lua_gettop(L);
  DeepCopy(L, pristine, map);
  int env = lua_gettop(L);
  lua_pushvalue(L, env);
  lua_replace(L, LUA_GLOBALSINDEX);

  lua_getfield(L, env, LUA_LOADLIBNAME);
  int package = lua_gettop(L);
  lua_getfield(L, package, "loaded");
  lua_setfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, env, "require");
  lua_pushvalue(L, package);
  lua_setfenv(L, -2);
  lua_pop(L, 1);
  lua_getfield(L, package, "loaders");
  lua_rawgeti(L, -1, 1);
  lua_pushvalue(L, package);
  lua_setfenv(L, -2);
  lua_pop(L, 2);

  lua_getfield(L, env, LUA_STRLIBNAME);
  if (lua_istable(L, -1)) {
    lua_createtable(L, 0, 1);
    lua_insert(L, -2);
    lua_setfield(L, -2, "__index");
    lua_pushliteral(L, "");
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
  }
  lua_settop(L, pristine - 1);

  lua_gc(L, LUA_GCRESTART, 0);
  lua_gc(L, LUA_GCSETPAUSE, 200);
  lua_gc(L, LUA_GCSETSTEPMUL, 200);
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
  Reset(L);

  lua_createtable(L, 0, static_cast<int>(run->params->size()));
  for (const auto& [name, value] : *run->params) {
    lua_pushlstring(L, name.data(), name.size());
    lua_pushlstring(L, value.data(), value.size());
    lua_rawset(L, -3);
  }
  lua_setglobal(L, "actionParams");
  PushJSON(L, *run->obj);
  lua_setglobal(L, "obj");

  if (luaL_loadbuffer(L, run->script.data(), run->script.size(), "=script") != 0) {
    run->error = TopMessage(L);
    return 0;
  }
  StateData* data = Data(L);
  data->deadline = Clock::now() + kScriptTimeout;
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

struct State {
  StateData data;
  lua_State* L = nullptr;
  bool open_libs = false;

  ~State() {
    if (L != nullptr) lua_close(L);
  }
};

int Panic(lua_State* L) {
  log::Error(std::string("unprotected error in a script interpreter: ") + TopMessage(L));
  std::abort();
}

std::unique_ptr<State> NewState(bool open_libs) {
  auto state = std::make_unique<State>();
  state->open_libs = open_libs;
  state->L = lua_newstate(Allocate, &state->data);
  if (state->L == nullptr) return nullptr;
  lua_atpanic(state->L, Panic);
  lua_pushcfunction(state->L, Setup);
  lua_pushboolean(state->L, open_libs);
  if (lua_pcall(state->L, 1, 0, 0) != 0) {
    // Opening the standard libraries cannot fail but for lack of memory.
    log::Error("failed to open the script libraries: " + TopMessage(state->L));
    std::abort();
  }
  if (lua_cpcall(state->L, TakeSnapshot, nullptr) != 0) return nullptr;
  return state;
}

class StatePool {
 public:
  std::unique_ptr<State> Acquire(bool open_libs) {
    {
      std::lock_guard lock(mu_);
      auto& idle = idle_[open_libs ? 1 : 0];
      if (!idle.empty()) {
        auto state = std::move(idle.back());
        idle.pop_back();
        return state;
      }
    }
    return NewState(open_libs);
  }

  void Release(std::unique_ptr<State> state) {
    std::lock_guard lock(mu_);
    auto& idle = idle_[state->open_libs ? 1 : 0];
    if (idle.size() < kMaxIdle) idle.push_back(std::move(state));
  }

 private:
  static inline const size_t kMaxIdle = std::max<size_t>(4, 2 * cpu::UsableProcessors());
  std::mutex mu_;
  std::vector<std::unique_ptr<State>> idle_[2];
};

StatePool& Pool() {
  static StatePool* pool = new StatePool();
  return *pool;
}

}  // namespace

errors::Result<ScriptResult> RunScript(const nlohmann::json& obj, std::string_view script,
                                       bool open_libs, const ActionParams& params) {
  auto state = Pool().Acquire(open_libs);
  if (!state) return errors::Fail("not enough memory");
  Run run{&obj, script, &params, std::nullopt, {}};
  int status = lua_cpcall(state->L, RunProtected, &run);
  if (status != 0 && !run.error) run.error = TopMessage(state->L);
  lua_settop(state->L, 0);
  bool healthy = status == 0 && !state->data.expired && !state->data.out_of_memory;
  if (healthy) {
    Pool().Release(std::move(state));
  }
  if (run.error) return errors::Fail(errors::Error(std::move(*run.error)));
  return std::move(run.result);
}

}  // namespace vuvedu::lua
