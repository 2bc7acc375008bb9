#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/lua/lua.h"
#include "util/lua/lua_testing.h"

namespace vuvedu::lua {
namespace {

using namespace ::vuvedu::lua::testing;
using nlohmann::json;

TEST(LuaTest, HealthResultTypes) {
  struct Case {
    const char* script;
    const char* status;
    const char* message;
    const char* error;
  };
  std::vector<Case> cases = {
      {"return {status = 'Healthy'}", "Healthy", "", nullptr},
      {"return {status = 'Degraded', message = obj.metadata.name}", "Degraded", "web", nullptr},
      {"return {status = 'Fine'}", "Unknown", "Lua returned an invalid health status", nullptr},
      {"return {message = 'no status'}", "Unknown", "Lua returned an invalid health status",
       nullptr},
      {"return {}", "", "", nullptr},
      {"return {status = 3}", "", "", nullptr},
      {"return nil", "", "", nullptr},
      {"return 'Healthy'", "", "", "expect table output from Lua script, not string"},
      {"return true", "", "", "expect table output from Lua script, not boolean"},
      {"return {status = print}", "", "", "cannot encode a value of type function as JSON"},
      {"local t = {}; t.self = t; return t", "", "", "cannot encode a self-nesting table"},
      {"return {[1] = 'a', [3] = 'b'}", "", "", "cannot encode a sparse array as JSON"},
      {"error('boom')", "", "", "script:1: boom"},
      {"return {", "", "", "script:1: unexpected symbol near '<eof>'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto h = Health(c.script);
    if (c.error != nullptr) {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->status, c.status);
    EXPECT_EQ(h->message, c.message);
  }
}

// Whatever a script does to its globals and libraries stays in its own run, although states
// are reused.
TEST(LuaTest, RunsDoNotSeeEachOther) {
  for (bool open_libs : {false, true}) {
    SCOPED_TRACE(open_libs);
    std::string spoil =
        "leaked = 1; table.insert = nil; os.date = nil; obj.kind = nil; "
        "package.loaded.table = nil; _G.tostring = nil";
    if (open_libs) spoil += "; string.upper = nil; getmetatable('').__index = {}";
    spoil += "; return {status = 'Healthy'}";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Health(spoil, open_libs).has_value());
    EXPECT_EQ(Eval("type(leaked) .. type(table.insert) .. type(os.date) .. obj.kind .. "
                   "type(require('table').insert)",
                   open_libs),
              "nilfunctionfunctionDeploymentfunction");
    if (open_libs) {
      EXPECT_EQ(Eval("('ab'):upper()", true), "AB");
    }
  }
}

TEST(LuaTest, SandboxProbes) {
  struct Case {
    const char* expr;
    const char* want;
  };
  std::vector<Case> cases = {
      {"package.loadlib", "nil"},
      {"#package.loaders", "1"},
      {"package.cpath .. package.path", ""},
      {"dofile", "nil"},
      {"loadfile", "nil"},
      {"io", "nil"},
      {"debug", "nil"},
      {"pcall(require, 'io')", "false"},
      {"pcall(require, 'debug')", "false"},
      {"pcall(require, 'socket.core')", "false"},
      {"require('os').date == os.date", "true"},
      {"require('table') == table", "true"},
      {"loadstring('return 1 + 1')()", "2"},
      {"select(2, loadstring('\\27Lua'))", "binary chunks are not allowed"},
      {"select(2, load((function() local sent = false; return function() "
       "if sent then return nil end; sent = true; return '\\27Lua' end end)()))",
       "binary chunks are not allowed"},
      {"load((function() local parts = {'return ', '4', nil}; local i = 0; return function() "
       "i = i + 1; return parts[i] end end)())()",
       "4"},
  };
  for (bool open_libs : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.expr) + (open_libs ? " (open libs)" : ""));
      EXPECT_EQ(Eval(c.expr, open_libs), c.want);
    }
  }
  // The full library set keeps the harmless parts of os and string, without the escapes.
  EXPECT_EQ(Eval("type(os.clock) .. type(os.execute) .. type(os.getenv) .. type(os.remove)", true),
            "functionnilnilnil");
  EXPECT_EQ(Eval("select(2, loadstring(string.dump(function() return 1 end)))", true),
            "binary chunks are not allowed");
  // Without the full set there is no string library at all.
  EXPECT_EQ(Eval("string", false), "nil");
  EXPECT_EQ(Eval("os.execute", false), "nil");
}

// Every way of running away ends with an error, within about the deadline.
TEST(LuaTest, Deadline) {
  struct Case {
    const char* script;
    bool open_libs;
    const char* error;
  };
  std::vector<Case> cases = {
      {"while true do end", false, "script run exceeded its time limit of 1s"},
      {"while true do pcall(function() while true do end end) end", false,
       "script run exceeded its time limit of 1s"},
      {"local co = coroutine.wrap(function() while true do end end); co()", true,
       "script run exceeded its time limit of 1s"},
      {"return string.rep('', 1e15)", true, nullptr},
      {"return string.rep('x', 1e12)", true, "resulting string too large"},
      {"local s = 'x'; while true do s = s .. s end", true, "not enough memory"},
      {"local function f(n) return 1 + f(n + 1) end; return f(1)", false, "stack overflow"},
      {"local t = {}; while true do t = {t} end", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto start = std::chrono::steady_clock::now();
    auto h = Health(c.script, c.open_libs);
    auto took = std::chrono::steady_clock::now() - start;
    // Generous: the point is that nothing hangs, also on a loaded machine with sanitizers
    // (under the thread sanitizer, doubling a string until memory runs out takes half a minute).
    EXPECT_LT(took, std::chrono::seconds(90));
    if (c.error == nullptr) continue;  // any outcome, but in time
    ASSERT_FALSE(h.has_value());
    EXPECT_NE(h.error().message().find(c.error), std::string::npos) << h.error().message();
  }
  // The pool still serves runs after states were thrown away.
  EXPECT_EQ(Eval("1 + 1"), "2");
}

// Runs on many threads at once share nothing but the pool.
TEST(LuaTest, ConcurrentRuns) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      json obj = kDeployment;
      obj["metadata"]["name"] = "web-" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        auto h = VM{}.ExecuteHealthLua(
            obj,
            "marker = (marker or '') .. 'x'; return {status = 'Healthy', message = "
            "obj.metadata.name .. marker}",
            (i % 2) == 0);
        if (!h || h->message != obj["metadata"]["name"].get<std::string>() + "x") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vuvedu::lua
