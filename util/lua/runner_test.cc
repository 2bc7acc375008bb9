/*
 * Runs small Lua scripts in the sandbox and checks the converted results, the error texts, the
 * limits on time, memory and size, and the separation between runs. Health takes a whole script
 * and yields a result or an error, while Eval takes an expression and yields its first value as
 * text. The boolean passed to either one selects the full library set instead of the reduced one,
 * and several tests loop over both. Because interpreter states are reused, some tests run a
 * harmful script first and then check that a later run is unaffected.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "pkg/apiclient/application/application.h"
#include "util/lua/lua.h"
#include "util/lua/lua_testing.h"

namespace vuvedu::lua {
namespace {

using namespace ::vuvedu::lua::testing;
using nlohmann::json;

// Pins how a script's return value maps to a health result. A text status outside the known set,
// or a table with a message but no status, becomes Unknown with a fixed message. An empty table, a
// numeric status and nil instead succeed with both fields empty.
TEST(LuaTest, HealthResultTypes) {
  struct Case {
    const char* script;
    const char* status;
    const char* message;
    // Null means the run must succeed, and only then are status and message compared.
    const char* error;
  };
  // The last group must fail with the exact text. Keys 1 and 3 without 2 make a sparse array, and
  // a table holding itself would never finish converting. Script errors carry the position prefix
  // "script:1:".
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
      // The assertion stops the test here, because reading the error of a result that holds a
      // value is not valid.
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().message(), c.error);
      // A failed result has no value, so the field checks below must not be reached.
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
    // Damages each place where a change could outlive the run: a new global, library tables, the
    // input object, the table of loaded modules and the globals table.
    std::string spoil =
        "leaked = 1; table.insert = nil; os.date = nil; obj.kind = nil; "
        "package.loaded.table = nil; _G.tostring = nil";
    // These need the string library. In the reduced set string is nil, so indexing it would make
    // the spoiling script itself fail.
    if (open_libs) spoil += "; string.upper = nil; getmetatable('').__index = {}";
    // Lua 5.1 accepts return only as the last statement of a block, so it is appended after the
    // optional part.
    spoil += "; return {status = 'Healthy'}";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Health(spoil, open_libs).has_value());
    // The pieces join in order: nil for the leaked global, function for table.insert and os.date,
    // Deployment for the untouched kind, and function for the module that require returns.
    EXPECT_EQ(Eval("type(leaked) .. type(table.insert) .. type(os.date) .. obj.kind .. "
                   "type(require('table').insert)",
                   open_libs),
              "nilfunctionfunctionDeploymentfunction");
    if (open_libs) {
      // A method call on text goes through the metatable shared by all strings of a state, so this
      // fails if either the removed upper or the replaced __index survived.
      EXPECT_EQ(Eval("('ab'):upper()", true), "AB");
    }
  }
}

// Eval shows only the first of several values, so pcall yields just its success flag and select(2,
// ...) is needed to see a message.
TEST(LuaTest, SandboxProbes) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Stock Lua 5.1 has four package loaders, and one must remain here. The escape \27 followed by
  // Lua is the signature of a precompiled chunk, which is tried both as one string and through a
  // reader function. The last reader delivers 'return ' and then '4' before nil ends the input, so
  // text chunks in pieces still load and give 4.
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
  // Uses real bytecode from string.dump rather than a bare signature, so the refusal also covers a
  // well-formed chunk.
  EXPECT_EQ(Eval("select(2, loadstring(string.dump(function() return 1 end)))", true),
            "binary chunks are not allowed");
  // Without the full set there is no string library at all.
  EXPECT_EQ(Eval("string", false), "nil");
  // The result is nil and not an indexing error, which shows that the reduced set does have an os
  // table.
  EXPECT_EQ(Eval("os.execute", false), "nil");
}

// Every way of running away ends with an error, within about the deadline.
TEST(LuaTest, Deadline) {
  struct Case {
    const char* script;
    bool open_libs;
    // Null accepts success or failure and leaves only the time check.
    const char* error;
  };
  // Each script strains a different limit. A pcall inside an endless loop catches the time error,
  // yet the outer loop must still end. Repeating an empty string 1e15 times produces no text but
  // could keep a library function busy without executing Lua instructions. In f the addition after
  // the call prevents a tail call, so the stack really grows.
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
    // Searches for a part of the message, since Lua may put a script position in front of it.
    EXPECT_NE(h.error().message().find(c.error), std::string::npos) << h.error().message();
  }
  // Runs go on after others were cut off.
  EXPECT_EQ(Eval("1 + 1"), "2");
}

// Runs on many threads at once share nothing.
TEST(LuaTest, ConcurrentRuns) {
  std::vector<std::thread> threads;
  // Threads only count mismatches here, and the count is atomic because all eight may increment it
  // at once.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while threads run. The counter is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([t, &wrong] {
      json obj = kDeployment;
      obj["metadata"]["name"] = "web-" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        // A marker left over from an earlier run would grow to "xx" instead of "x". Odd and even
        // rounds alternate between the library sets.
        auto h = VM{}.ExecuteHealthLua(
            obj,
            "marker = (marker or '') .. 'x'; return {status = 'Healthy', message = "
            "obj.metadata.name .. marker}",
            (i % 2) == 0);
        // A failed run is counted before its message is touched. Thread 3, for example, expects
        // "web-3x".
        if (!h || h->message != obj["metadata"]["name"].get<std::string>() + "x") ++wrong;
      }
    });
  }
  // Joining comes before the count is read, and destroying a thread that is still joinable would
  // terminate the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A chunk precompiled by the interpreter itself.
std::string Precompiled(const char* source) {
  // No libraries are opened, because the chunk is only compiled and never run.
  lua_State* L = luaL_newstate();
  std::string out;
  // On a syntax error nothing is dumped and the result stays empty, which the caller checks.
  if (luaL_loadstring(L, source) == 0) {
    // lua_dump hands over the function on top of the stack in pieces. The writer captures nothing,
    // so that it converts to a plain function pointer, and reaches the string through the user
    // data argument.
    lua_dump(
        L,
        [](lua_State*, const void* p, size_t n, void* ud) {
          // The explicit length keeps zero bytes, which bytecode contains. Returning 0 tells Lua
          // to go on.
          static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
          return 0;
        },
        &out);
  }
  lua_close(L);
  return out;
}

// The ways out of the sandbox's limits that a script could try: precompiled code, finalizers
// and message handlers that run without the instruction count, and state left for later runs.
TEST(LuaTest, EscapesAreClosed) {
  std::string bytecode = Precompiled("return {status = 'Degraded'}");
  // An empty string would be a valid empty script, and the checks below would then test something
  // else.
  ASSERT_FALSE(bytecode.empty());
  for (bool open_libs : {false, true}) {
    SCOPED_TRACE(open_libs);
    auto binary = Health(bytecode, open_libs);
    ASSERT_FALSE(binary.has_value());
    EXPECT_EQ(binary.error().message(), "binary chunks are not allowed");
    // In Lua 5.1 only userdata run a __gc finalizer, and newproxy is the base function that lets a
    // script create one.
    EXPECT_EQ(Eval("newproxy", open_libs), "nil");
  }
  struct Case {
    const char* script;
    const char* error;
  };
  // The handlers loop after a timeout and after an ordinary error. The last one returns normally,
  // so without special treatment xpcall would yield false and the script would finish with a
  // status despite having used up its time.
  const Case cases[] = {
      {"getmetatable(newproxy(true)).__gc = function() while true do end end",
       "attempt to call global 'newproxy'"},
      {"xpcall(function() while true do end end, function() while true do end end)",
       "script run exceeded its time limit of 1s"},
      {"xpcall(function() error('x') end, function() while true do end end)",
       "script run exceeded its time limit of 1s"},
      {"return {status = tostring(xpcall(function() while true do end end, function(m) "
       "return m end))}",
       "script run exceeded its time limit of 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto start = std::chrono::steady_clock::now();
    auto h = Health(c.script);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ASSERT_FALSE(h.has_value());
    EXPECT_NE(h.error().message().find(c.error), std::string::npos) << h.error().message();
  }
  // xpcall still hands the error to the handler and returns what it makes of it.
  EXPECT_EQ(Eval("select(2, xpcall(function() error('x', 0) end, function(m) return 'seen ' .. m "
                 "end))"),
            "seen x");
  // tostring uses only the first value, true, and select passes on the two results. The handler is
  // not called because nothing fails.
  EXPECT_EQ(Eval("table.concat({tostring(xpcall(function() return 1, 2 end, print)), "
                 "select(2, xpcall(function() return 1, 2 end, print))}, ',')"),
            "true,1,2");

  // A seed set by one run decides nothing in another: each run has a generator of its own.
  ASSERT_TRUE(Health("math.randomseed(42)", true).has_value());
  std::string next = Eval("math.random()", true);
  // This is the first number after seed 42. If the seed from the earlier run had carried over, the
  // unseeded draw above would equal it.
  std::string seeded = Eval("(function() math.randomseed(42) return math.random() end)()", true);
  EXPECT_NE(next, seeded);
  // Seeding twice with 7 must repeat all three call forms: a fraction, an integer from 1 to 3, and
  // an integer from 5 to 6.
  EXPECT_EQ(Eval("(function() math.randomseed(7) local a = {math.random(), math.random(3), "
                 "math.random(5, 6)} math.randomseed(7) local b = {math.random(), "
                 "math.random(3), math.random(5, 6)} return a[1] == b[1] and a[2] == b[2] and "
                 "a[3] == b[3] and a[2] >= 1 and a[2] <= 3 and a[3] >= 5 and a[3] <= 6 end)()",
                 true),
            "true");
  // An upper bound of 0 leaves the interval from 1 to 0, which holds nothing.
  EXPECT_NE(Eval("select(2, pcall(math.random, 0))", true).find("interval is empty"),
            std::string::npos);
}

// What a result costs to convert is bounded while converting: tables reached along many paths
// count each time.
TEST(LuaTest, ResultSizeIsBounded) {
  // The first script builds only 25 tables, but 24 doublings give 2^24 paths to the innermost one.
  // The others refer 100 times to a single 1 MiB string, about 100 MiB once written out, first as
  // an array and then under text keys.
  const char* scripts[] = {
      "local t = {} for i = 1, 24 do t = {t, t} end return t",
      "local s = ('x'):rep(2 ^ 20) local t = {} for i = 1, 100 do t[i] = s end return t",
      "local s = ('x'):rep(2 ^ 20) local t = {} for i = 1, 100 do t['k' .. i] = s end return "
      "t",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto start = std::chrono::steady_clock::now();
    auto h = Health(script, true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), "cannot encode a result larger than 16 MiB as JSON");
  }
  // A shared table that stays small is fine.
  auto shared =
      VM{}.ExecuteResourceAction(kDeployment,
                                 "local labels = {app = 'web'} obj.metadata.labels = labels "
                                 "obj.spec.template.metadata = {labels = labels} return obj",
                                 {});
  // The labels table is reached along two paths but never contains itself, so it must not be
  // mistaken for a self-nesting table.
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  EXPECT_EQ((*(*shared)[0].unstructured_obj)["spec"]["template"]["metadata"]["labels"]["app"],
            "web");
}

}  // namespace
}  // namespace vuvedu::lua
