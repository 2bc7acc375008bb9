/*
 * Checks how Lua scripts run against Kubernetes objects held as JSON: their results, their
 * isolation, their time and memory limits, and the lookup that picks a script for an object. Most
 * sandbox tests go through Health and Eval, which run one script in a temporary VM and turn its
 * table back into a status and message. The lookup and action tests keep a VM of their own, fill
 * its resource_overrides where needed, fetch a script and then execute it. Lua states come from a
 * shared pool, so several tests deliberately damage or exhaust a state and then check that later
 * runs are unaffected. The time zone tests change the TZ variable of the whole process and restore
 * it on leaving scope.
 */
#include "util/lua/lua.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "pkg/apiclient/application/application.h"
#include "util/lua/safe_os.h"

namespace vuvedu::lua {
namespace {

using nlohmann::json;

// The empty matchLabels map is deliberate: an empty Lua table does not show whether it was a list
// or an object, and the action tests check that this one comes back as an object.
const json kDeployment = json::parse(R"({
  "apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "web", "namespace": "shop"},
  "spec": {"replicas": 1, "selector": {"matchLabels": {}}, "template": {"spec": {"containers": [{"name": "c"}]}}}
})");

// Runs a health script with the sandbox libraries only (or all) and returns its status.
errors::Result<HealthStatus> Health(std::string_view script, bool open_libs = false,
                                    const json& obj = kDeployment) {
  // The temporary VM has no overrides, so the outcome depends on the given script, object and
  // library set alone.
  return VM{}.ExecuteHealthLua(obj, script, open_libs);
}

// The message of a health script that returns {status = "Healthy", message = <expr>}.
std::string Eval(std::string_view expr, bool open_libs = false) {
  // The tostring call lets nil and booleans be compared as text, and it uses only its first
  // argument: an expression with several results, such as pcall(require, 'io'), shows just
  // "false". A failed run gives text starting with "error: ", so it shows up in a comparison.
  auto h = Health("return {status = 'Healthy', message = tostring(" + std::string(expr) + ")}",
                  open_libs);
  return h ? h->message : "error: " + h.error().message();
}

// A null error means that the run must succeed. A table with fields but no valid status becomes
// Unknown, while an empty table, nil or a numeric status succeeds with an empty status. Other
// return types, and tables that JSON cannot hold, are errors.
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
    // Errors are compared in full, so the "script:1:" position prefix is part of what is fixed
    // here. The continue matters: a failed result holds no value to read below.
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
  // Both library sets are tried, since each offers a script different things to damage.
  for (bool open_libs : {false, true}) {
    SCOPED_TRACE(open_libs);
    std::string spoil =
        "leaked = 1; table.insert = nil; os.date = nil; obj.kind = nil; "
        "package.loaded.table = nil; _G.tostring = nil";
    // The string library exists only in the full set, so these statements would fail in the
    // sandbox. Replacing __index on the string metatable breaks method calls on all strings of
    // that state.
    if (open_libs) spoil += "; string.upper = nil; getmetatable('').__index = {}";
    spoil += "; return {status = 'Healthy'}";
    // Several spoiling runs come first, so that the checks below have used states to meet in the
    // pool.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Health(spoil, open_libs).has_value());
    // The pieces are joined without separators: nil for the leaked global, function for
    // table.insert and os.date, Deployment for the restored kind, and function for the table
    // module obtained through require.
    EXPECT_EQ(Eval("type(leaked) .. type(table.insert) .. type(os.date) .. obj.kind .. "
                   "type(require('table').insert)",
                   open_libs),
              "nilfunctionfunctionDeploymentfunction");
    if (open_libs) {
      // This method call finds upper through the string metatable and not through the global
      // string table, so it fails if the replaced __index survives.
      EXPECT_EQ(Eval("('ab'):upper()", true), "AB");
    }
  }
}

TEST(LuaTest, SandboxProbes) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // A failed loadstring or load returns nil and a message, and select(2, ...) picks the message.
  // The text \27Lua is the signature that opens a precompiled chunk. The readers given to load
  // return one piece per call and nil at the end: the first sends the signature once, the second
  // sends "return " and "4", which must be joined before they compile to 4.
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
      // The same expectations hold for both sets: opening the full libraries must not bring back
      // file loading, io or debug.
      EXPECT_EQ(Eval(c.expr, open_libs), c.want);
    }
  }
  // The full library set keeps the harmless parts of os and string, without the escapes.
  EXPECT_EQ(Eval("type(os.clock) .. type(os.execute) .. type(os.getenv) .. type(os.remove)", true),
            "functionnilnilnil");
  // Here the chunk is real output of string.dump rather than a bare signature, and it is refused
  // with the same message.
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
  // A script cannot outlive the limit by catching the error with pcall or by looping inside a
  // coroutine. Other cases stop earlier for their own reason, such as a string that is too large,
  // memory or stack depth. Repeating an empty string 1e15 times builds nothing but could spend its
  // time inside one library call, so only its duration is checked.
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
    // The limit is 1s, so this leaves two seconds of slack for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(3));
    if (c.error == nullptr) continue;  // any outcome, but in time
    ASSERT_FALSE(h.has_value());
    // A substring is enough here, because Lua may put the script position in front of the message.
    EXPECT_NE(h.error().message().find(c.error), std::string::npos) << h.error().message();
  }
  // The pool still serves runs after states were thrown away.
  EXPECT_EQ(Eval("1 + 1"), "2");
}

// Runs on many threads at once share nothing but the pool.
TEST(LuaTest, ConcurrentRuns) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads with 50 runs each make 400 runs, alternating between the two library sets.
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while threads run. The counter is
    // captured by reference, which holds because the threads are joined before it goes out of
    // scope.
    threads.emplace_back([t, &wrong] {
      json obj = kDeployment;
      obj["metadata"]["name"] = "web-" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        auto h = VM{}.ExecuteHealthLua(
            obj,
            "marker = (marker or '') .. 'x'; return {status = 'Healthy', message = "
            "obj.metadata.name .. marker}",
            (i % 2) == 0);
        // In a clean state marker is nil, so thread 3 must read "web-3x". A marker left by an
        // earlier run would give "web-3xx", and an object mixed up between threads would give
        // another name. Failures are counted in an atomic and asserted once, after the joins.
        if (!h || h->message != obj["metadata"]["name"].get<std::string>() + "x") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Sets TZ for the lifetime of the object and then puts the previous value back. The environment
// belongs to the whole process, so no other thread may be using it meanwhile, and instances must
// be nested or follow one another.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    if (old != nullptr) old_ = old;
    // Remembered separately, since an unset TZ and an empty one mean different things to the C
    // library.
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
    // Makes the C library read the changed variable again.
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Each zone has its own block, so UTC is undone before Berlin is set.
TEST(LuaTest, SafeOsInUTCAndBerlin) {
  {
    TimeZone utc("UTC");
    // A leading "!" asks for UTC. The same line is repeated under Berlin, where it must give the
    // same text although local time is an hour ahead.
    EXPECT_EQ(Eval("os.date('!%Y-%m-%dT%XZ', 0)"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Eval("os.date('%c', 1709647629)"), "05 Mar 24 14:07 UTC");
    EXPECT_EQ(
        Eval("os.date('%a %A %b %B %d %F %H %I %m %M %p %P %S %w %x %X %y %Y %z %Z', 1709647629)"),
        "Tue Tuesday Mar March 05 2024-03-05 14 02 03 07 PM pm 09 2 03/05/24 14:07:09 24 2024 "
        "+0000 UTC");
    // A doubled percent sign prints one, while an unknown conversion and a lone percent sign at
    // the end are copied unchanged.
    EXPECT_EQ(Eval("os.date('%%d|%q|100%', 0)"), "%d|%q|100%");
    // The joined text reads as wday 5, a Thursday when Sunday is 1, then yday 0 and isdst false.
    EXPECT_EQ(
        Eval("os.date('*t', 0).wday .. os.date('*t', 0).yday .. tostring(os.date('*t', 0).isdst)"),
        "50false");
    // Without an hour, os.time assumes noon: midnight is 1704067200, and 12 hours add 43200.
    EXPECT_EQ(Eval("os.time({year = 2024, month = 1, day = 1})"), "1704110400");
    // Fields out of range are carried over, so month 13 of 2024 is January 2025.
    EXPECT_EQ(Eval("os.time({year = 2024, month = 13, day = 1}) == os.time({year = 2025, month = "
                   "1, day = 1})"),
              "true");
    EXPECT_EQ(Eval("math"), "nil");
    auto now = std::time(nullptr);
    auto got = std::stoll(Eval("os.time()"));
    // The clock is read twice, once here and once in the script, so a small difference is allowed.
    EXPECT_LE(std::llabs(got - now), 2);
  }
  {
    TimeZone berlin("Europe/Berlin");
    EXPECT_EQ(Eval("os.date('!%Y-%m-%dT%XZ', 0)"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Eval("os.date('%Y-%m-%d %H:%M %Z %z', 0)"), "1970-01-01 01:00 CET +0100");
    // This timestamp falls in July, so the offset is the summer one: 09:46 UTC is 11:46 in Berlin.
    EXPECT_EQ(Eval("os.date('%H %Z %z', 1720000000)"), "11 CEST +0200");
    // Noon in Berlin is 11:00 UTC in winter, hence 3600 less than the value under UTC.
    EXPECT_EQ(Eval("os.time({year = 2024, month = 1, day = 1})"), "1704106800");
    EXPECT_EQ(Eval("os.date('*t', 1704106800).hour"), "12");
    // Day 0 of March is the last day of February, the 29th in the leap year 2024.
    EXPECT_EQ(Eval("os.time({year = 2024, month = 3, day = 0, hour = 0})"),
              Eval("os.time({year = 2024, month = 2, day = 29, hour = 0})"));
  }
  EXPECT_NE(Eval("pcall(os.time, 'x')"), "true");
  auto bad = Health("os.date('%Y', 'soon')");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("bad argument #2 to 'date'"), std::string::npos)
      << bad.error().message();
}

// A zone name such as "+03" has no letters, so %Z prints the numeric offset in the form of %z. An
// empty name falls back in the same way.
TEST(LuaTest, StrftimeOfZoneWithoutAbbreviation) {
  ZonedTime t;
  // Years in tm count from 1900, so this is 2024.
  t.tm.tm_year = 124;
  t.tm.tm_mday = 1;
  t.offset_seconds = 3 * 3600;
  t.zone = "+03";
  EXPECT_EQ(Strftime("%Z|%z|%", t), "+0300|+0300|%");
  t.zone.clear();
  // The offset is -19800 seconds. The sign belongs to the whole offset and must appear once, with
  // hours and minutes printed as positive numbers: -0530.
  t.offset_seconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(Strftime("%Z", t), "-0530");
}

v1alpha1::ResourceOverride HealthOverride(std::string script) {
  v1alpha1::ResourceOverride o;
  o.health_lua = std::move(script);
  return o;
}

// The group is the part of api_version before the slash; "v1" alone stands for the core group,
// whose name is empty.
json Object(std::string_view api_version, std::string_view kind) {
  return json{{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", "x"}}}};
}

TEST(LuaTest, HealthScriptLookupOrder) {
  VM vm;
  vm.resource_overrides["apps/Deployment"] = v1alpha1::ResourceOverride{};  // no health script
  vm.resource_overrides["apps/*"] = HealthOverride("return {status = 'Healthy', message = 'apps'}");
  vm.resource_overrides["apps/StatefulSet"] = HealthOverride("return {status = 'Suspended'}");
  // The flag must travel with the script that was chosen: this override returns true, the wildcard
  // ones keep false, and the built-in scripts listed below expect true.
  vm.resource_overrides["apps/StatefulSet"].use_open_libs = true;
  // The star covers a group prefix here. It matches Cluster in cluster.x-k8s.io, while Machine in
  // the same group falls through to the built-in scripts.
  vm.resource_overrides["*.x-k8s.io/Cluster"] = HealthOverride("return {status = 'Degraded'}");

  struct Case {
    json obj;
    std::string contains;  // a piece of the script text; empty: no script
    bool use_open_libs;
  };
  std::vector<Case> cases = {
      {Object("apps/v1", "Deployment"), "'apps'", false},     // wildcard override
      {Object("apps/v1", "StatefulSet"), "Suspended", true},  // exact override
      {Object("cluster.x-k8s.io/v1beta1", "Cluster"), "Degraded", false},
      {Object("cluster.x-k8s.io/v1beta1", "Machine"), "SIG groups", true},  // built-in wildcard
      {Object("gateway.networking.k8s.io/v1", "HTTPRoute"), "per parent", true},  // group/_
      {Object("batch/v1", "CronJob"), "spec.suspend", true},                      // built-in exact
      {Object("v1", "ConfigMap"), "", false},
      {Object("x-k8s.io/v1", "Thing"), "", false},  // the suffix pattern needs a dot before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obj.dump());
    auto script = vm.GetHealthScript(c.obj);
    ASSERT_TRUE(script.has_value()) << script.error().message();
    if (c.contains.empty()) {
      // Finding no script is a success with empty text, not an error, so callers have to test the
      // text.
      EXPECT_EQ(script->text, "");
    } else {
      EXPECT_NE(script->text.find(c.contains), std::string::npos) << script->text;
    }
    EXPECT_EQ(script->use_open_libs, c.use_open_libs);
  }
  // The version is not part of the key, and an empty group leaves the kind alone, without a slash.
  EXPECT_EQ(GetConfigMapKey("", "v1", "ConfigMap"), "ConfigMap");
  EXPECT_EQ(GetConfigMapKey("apps", "v1", "Deployment"), "apps/Deployment");
}

TEST(LuaTest, BuiltInHealthScripts) {
  struct Case {
    const char* object;
    const char* status;
    const char* message;
  };
  std::vector<Case> cases = {
      {R"({"apiVersion":"batch/v1","kind":"CronJob","spec":{"suspend":true}})", "Suspended",
       "CronJob is suspended"},
      {R"({"apiVersion":"policy/v1","kind":"PodDisruptionBudget","status":{"currentHealthy":1,"desiredHealthy":2}})",
       "Degraded", "1 of 2 required pods are healthy"},
      {R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","status":{"conditions":[
           {"type":"Established","status":"True","message":"ok"}]}})",
       "Healthy", "ok"},
      {R"({"apiVersion":"dovivudu.re/v1alpha1","kind":"Application","status":{"health":{"status":"Degraded","message":"m"}}})",
       "Degraded", "m"},
      {R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1","kind":"Machine","status":{"conditions":[
           {"type":"Ready","status":"False","severity":"Error","message":"no capacity"}]}})",
       "Degraded", "no capacity"},
      {R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"HTTPRoute","status":{"parents":[
           {"conditions":[{"type":"Accepted","status":"True"},{"type":"ResolvedRefs","status":"True"}]}]}})",
       "Healthy", ""},
  };
  // With no overrides given, a script result here can come only from the built-in set.
  ResourceHealthOverrides overrides({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    auto result = engine::health::GetResourceHealth(json::parse(c.object), &overrides);
    ASSERT_FALSE(result.error) << result.error->message();
    ASSERT_TRUE(result.health);
    EXPECT_EQ(result.health->status, c.status);
    EXPECT_EQ(result.health->message, c.message);
  }
  // Kinds without a script fall through to the built-in checks, or to nothing.
  auto config_map = engine::health::GetResourceHealth(Object("v1", "ConfigMap"), &overrides);
  EXPECT_FALSE(config_map.health);
  // A failing override script makes the object Unknown.
  ResourceHealthOverrides broken({{"ConfigMap", HealthOverride("error('bad', 0)")}});
  // The error was raised with level 0, which leaves out the position, so the message is exactly
  // "bad" and not "script:1: bad".
  auto failed = engine::health::GetResourceHealth(Object("v1", "ConfigMap"), &broken);
  // Both fields are set on failure: the error for the caller and an Unknown health that carries
  // its message.
  ASSERT_TRUE(failed.health && failed.error);
  EXPECT_EQ(failed.health->status, "Unknown");
  EXPECT_EQ(failed.health->message, "bad");
}

// A set makes the comparison independent of order, as Lua does not define the order in which table
// keys are visited.
std::set<std::string> Names(const std::vector<v1alpha1::ResourceAction>& actions) {
  std::set<std::string> names;
  for (const auto& a : actions) names.insert(a.name);
  return names;
}

TEST(LuaTest, Discovery) {
  VM vm;
  auto scripts = vm.GetResourceActionDiscovery(kDeployment);
  ASSERT_TRUE(scripts.has_value());
  ASSERT_EQ(scripts->size(), 1u);
  auto actions = vm.ExecuteResourceActionDiscovery(kDeployment, *scripts);
  ASSERT_TRUE(actions.has_value()) << actions.error().message();
  EXPECT_EQ(Names(*actions), (std::set<std::string>{"pause", "restart", "resume", "scale"}));
  for (const auto& a : *actions) {
    EXPECT_FALSE(a.icon_class.empty());
    if (a.name == "resume") {
      // The fixture has no spec.paused, so there is nothing to resume, while pause stays
      // available.
      EXPECT_TRUE(a.disabled);
    }
    if (a.name == "pause") {
      EXPECT_FALSE(a.disabled);
    }
    if (a.name == "scale") {
      EXPECT_EQ(a.params, (std::vector<v1alpha1::ResourceActionParam>{{"replicas"}}));
    }
  }

  v1alpha1::ResourceOverride merged;
  // The value is YAML text, with the discovery script as an indented block. The merge flag keeps
  // the built-in script in the list next to this one, which is why two scripts are expected below.
  merged.actions =
      "discovery.lua: |\n  return {restart = {iconClass = 'mine'}, audit = {}}\n"
      "mergeBuiltinActions: true\n";
  vm.resource_overrides["apps/Deployment"] = merged;
  scripts = vm.GetResourceActionDiscovery(kDeployment);
  ASSERT_TRUE(scripts.has_value());
  ASSERT_EQ(scripts->size(), 2u);
  // The override offers restart and audit, the built-in script four actions including restart. The
  // shared name is merged, which leaves five.
  actions = vm.ExecuteResourceActionDiscovery(kDeployment, *scripts);
  ASSERT_TRUE(actions.has_value()) << actions.error().message();
  EXPECT_EQ(Names(*actions),
            (std::set<std::string>{"audit", "pause", "restart", "resume", "scale"}));
  for (const auto& a : *actions) {
    if (a.name == "restart") {
      // For a name found in both scripts, the override's definition wins over the built-in one.
      EXPECT_EQ(a.icon_class, "mine");
    }
  }

  EXPECT_EQ(vm.ExecuteResourceActionDiscovery(kDeployment, {"return {}"})->size(), 0u);
  // A script that finds no actions is fine, but an empty list of scripts is an error.
  EXPECT_EQ(vm.ExecuteResourceActionDiscovery(kDeployment, {}).error().message(),
            "no action discovery script provided");
  EXPECT_EQ(vm.ExecuteResourceActionDiscovery(kDeployment, {"return 1"}).error().message(),
            "expect table output from Lua script, not number");
  // A kind without discovery gives an empty list and no error, so a caller should check for that
  // before executing, given the error above.
  EXPECT_EQ(VM{}.GetResourceActionDiscovery(Object("v1", "ConfigMap"))->size(), 0u);
}

// Values are passed as text, even for numbers.
std::vector<apiclient::application::ResourceActionParameters> Params(
    std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<apiclient::application::ResourceActionParameters> out;
  for (auto [name, value] : list) out.push_back({name, value});
  return out;
}

TEST(LuaTest, BuiltInActions) {
  VM vm;
  auto scale = vm.GetResourceAction(kDeployment, "scale");
  ASSERT_TRUE(scale.has_value());
  auto scaled =
      vm.ExecuteResourceAction(kDeployment, scale->action_lua, Params({{"replicas", "3"}}));
  ASSERT_TRUE(scaled.has_value()) << scaled.error().message();
  ASSERT_EQ(scaled->size(), 1u);
  const json& patched = *(*scaled)[0].unstructured_obj;
  EXPECT_EQ((*scaled)[0].operation, K8SOperation::kPatch);
  // The parameter was the text "3", yet the patched field must be a JSON number, as it was in the
  // original object.
  EXPECT_EQ(patched["spec"]["replicas"], 3);
  // The empty selector map was an empty Lua table; it comes back as an object, not a list.
  EXPECT_EQ(patched["spec"]["selector"]["matchLabels"], json::object());
  EXPECT_EQ(vm.ExecuteResourceAction(kDeployment, scale->action_lua, Params({{"replicas", "-1"}}))
                .error()
                .message(),
            "invalid number of replicas: -1");

  auto restart = vm.GetResourceAction(kDeployment, "restart");
  ASSERT_TRUE(restart.has_value());
  auto restarted = vm.ExecuteResourceAction(kDeployment, restart->action_lua, {});
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  // The fixture has no template metadata, so the action has to create the path down to the
  // annotation. A missing annotation gives an empty string, which fails the length check.
  std::string stamp = (*restarted)[0]
                          .unstructured_obj->at("/spec/template/metadata/annotations"_json_pointer)
                          .value("kubectl.kubernetes.io/restartedAt", "");
  // Twenty characters is the length of a UTC timestamp such as 1970-01-01T00:00:00Z.
  EXPECT_EQ(stamp.size(), 20u) << stamp;

  for (const char* name : {"pause", "resume"}) {
    auto action = vm.GetResourceAction(kDeployment, name);
    ASSERT_TRUE(action.has_value());
    auto result = vm.ExecuteResourceAction(kDeployment, action->action_lua, {});
    ASSERT_TRUE(result.has_value());
    // Resuming must write an explicit false: at() throws if paused is absent.
    EXPECT_EQ((*result)[0].unstructured_obj->at("spec").at("paused"), std::string(name) == "pause");
  }
  auto missing = vm.GetResourceAction(kDeployment, "explode");
  ASSERT_FALSE(missing.has_value());
  // The error is matched by identity through errors::Is, so callers can tell an unknown action
  // from a failing one.
  EXPECT_TRUE(errors::Is(missing.error(), ErrScriptDoesNotExist()));
}

TEST(LuaTest, ActionsCreatePatchAndDelete) {
  VM vm;
  // The script returns one new object and one changed input object, so a single run covers both
  // operations. It also stores the Lua type of the parameter as a label, to show how parameters
  // arrive.
  const char* script = R"(
    local job = {apiVersion = "batch/v1", kind = "Job", metadata = {name = obj.metadata.name .. "-job"},
                 spec = {template = {metadata = {labels = {}}}}}
    obj.metadata.labels = {replicas = actionParams["replicas"], kind = type(actionParams["replicas"])}
    return {{operation = "create", resource = job}, {operation = "patch", resource = obj}}
  )";
  auto result = vm.ExecuteResourceAction(kDeployment, script, Params({{"replicas", "3"}}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->size(), 2u);
  // Results keep the order of the returned list, so the create comes before the patch.
  EXPECT_EQ((*result)[0].operation, K8SOperation::kCreate);
  // Objects to create are taken as made: the empty table stays a list.
  EXPECT_EQ((*result)[0].unstructured_obj->at("/spec/template/metadata/labels"_json_pointer),
            json::array());
  EXPECT_EQ((*result)[1].operation, K8SOperation::kPatch);
  const json& patched = *(*result)[1].unstructured_obj;
  EXPECT_EQ(patched["metadata"]["labels"], (json{{"replicas", "3"}, {"kind", "string"}}));
  // Only the patched object is compared with its source, which is how this empty table becomes an
  // object again.
  EXPECT_EQ(patched["spec"]["selector"]["matchLabels"], json::object());

  auto deleted =
      vm.ExecuteResourceAction(kDeployment, "return {{operation = 'delete', resource = obj}}", {});
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "unsupported operation: \"delete\"");
  // An empty table means that nothing is affected, whereas nil is an error. Health scripts differ:
  // there, nil is accepted.
  EXPECT_EQ(vm.ExecuteResourceAction(kDeployment, "return {}", {})->size(), 0u);
  EXPECT_EQ(vm.ExecuteResourceAction(kDeployment, "return nil", {}).error().message(),
            "expect table output from Lua script, not nil");

  auto decoded =
      UnmarshalToImpactedResources(R"([{"resource":{"kind":"Pod"},"operation":"create"}])");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)[0].operation, K8SOperation::kCreate);
  // A JSON null decodes to an empty list. Operation names are case-sensitive, so "Patch" is
  // refused below.
  EXPECT_EQ(UnmarshalToImpactedResources("null")->size(), 0u);
  EXPECT_EQ(
      UnmarshalToImpactedResources(R"([{"resource":{},"operation":"Patch"}])").error().message(),
      "unsupported operation: \"Patch\"");
}

TEST(LuaTest, CleanReturnedObj) {
  // The old object decides the types: an empty list in the new object becomes an object only where
  // the old one held an empty object at the same place.
  json old_obj = json::parse(R"({"a": {"b": {}, "c": [{"d": {}}, {"e": 1}], "keep": [], "s": {}},
                                 "list": [[{"x": {}}]]})");
  // Covers the cases that must stay as they are: e was a number before, keep was already a list, s
  // is no longer empty, and new and only have no old counterpart.
  json new_obj = json::parse(R"({"a": {"b": [], "c": [{"d": []}, {"e": []}], "keep": [], "s": [1],
                                       "new": []},
                                 "list": [[{"x": []}]], "only": []})");
  // The new object comes first and is changed in place. List elements are paired by index, also in
  // lists within lists, so d inside c and x inside list are both restored to objects.
  CleanReturnedObj(new_obj, old_obj);
  EXPECT_EQ(new_obj, json::parse(R"({"a": {"b": {}, "c": [{"d": {}}, {"e": []}], "keep": [],
                                          "s": [1], "new": []},
                                    "list": [[{"x": {}}]], "only": []})"));
}

}  // namespace
}  // namespace vuvedu::lua
