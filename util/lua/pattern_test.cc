/*
 * Tests Lua patterns at two levels: through scripts run in the interpreter, and directly on
 * PatternMatcher. The script tests loop over tables of cases and compare results, error texts and
 * the limits that end runaway patterns. The last test calls Match with its own callbacks, to see
 * that long matches ask whether to go on and that a stopped matcher stays stopped.
 */
#include "util/lua/pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/lua/lua_testing.h"

namespace vuvedu::lua {
namespace {

using namespace ::vuvedu::lua::testing;

// The string library's find, match, gmatch and gsub as scripts see them, with the results
// Lua 5.1's own matcher gives.
TEST(LuaPatternTest, StringFunctionsMatchAsLuaDoes) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Calls with several results are joined by table.concat, so "5,7" is a start and an inclusive
  // end. A negative start counts from the end: -2 in "hello" is position 4. An empty match ends
  // one before it starts, hence "6,5", and "abc" has four of them, one before each letter and one
  // at the end.
  const Case cases[] = {
      {"table.concat({('hello world'):find('o w')}, ',')", "5,7"},
      {"table.concat({('hello world'):find('o', 6)}, ',')", "8,8"},
      {"table.concat({('hello'):find('l', -2)}, ',')", "4,4"},
      {"table.concat({string.find('abc', 'b', -10)}, ',')", "2,2"},
      {"('hello'):find('xyz')", "nil"},
      {"table.concat({('hello'):find('', 10)}, ',')", "6,5"},
      {"table.concat({('a.b'):find('.', 1, true)}, ',')", "2,2"},
      {"table.concat({('a+b'):find('+', 1, true)}, ',')", "2,2"},
      {"table.concat({('hello'):find('l+')}, ',')", "3,4"},
      {"table.concat({('key = value'):match('(%w+)%s*=%s*(%w+)')}, ',')", "key,value"},
      {"('  trim  '):match('^%s*(.-)%s*$')", "trim"},
      {"table.concat({('hello'):match('()ll()')}, ',')", "3,5"},
      {"string.match('  x', '^%s*()')", "3"},
      {"('f(a(b)c)d'):match('%b()')", "(a(b)c)"},
      {"('aaa'):match('^(a-)a$')", "aa"},
      {"('a.b.c'):match('^(.-)%.') .. ('a.b.c'):match('^(.*)%.')", "aa.b"},
      {"('[x]'):match('[]x[]+')", "[x]"},
      {"table.concat({('abba'):match('(a)(b)%2%1')}, ',')", "a,b"},
      {"table.concat({('2024-01-05'):match('^(%d%d%d%d)-(%d%d)-(%d%d)$')}, ',')", "2024,01,05"},
      {"tostring(('x'):match('[^%a]')) .. ('x1'):match('[^%a]')", "nil1"},
      {"('one two'):match('%s(%S+)$')", "two"},
      {"('a-b'):match('[a%-]+')", "a-"},
      {"('Zebra9'):match('[A-Z][a-z]+%d')", "Zebra9"},
      {"('$a$'):match('%$(%a)%$') .. ('a$b'):match('a$b')", "aa$b"},
      {"table.concat({('\\0x'):find('%z')}, ',')", "1,1"},
      {"('tab\\there'):match('%c') == '\\t'", "true"},
      {"(('THE (quick) fox'):gsub('%f[%a]%a+', function(w) return w:lower() end))",
       "the (quick) fox"},
      {"table.concat({('abc'):gsub('', '-')}, ',')", "-a-b-c-,4"},
      {"(('hello'):gsub('', 'x', 2))", "xhxello"},
      {"(('hello world'):gsub('o', {o = '0'}))", "hell0 w0rld"},
      {"(('hello'):gsub('l', '%0%0', 1))", "helllo"},
      {"(('abc'):gsub('%w', '%1'))", "abc"},
      {"(('x = 1'):gsub('(%w+) = (%w+)', '%2 = %1'))", "1 = x"},
      {"(('a,b,,c'):gsub(',', ';', 2))", "a;b;,c"},
      {"(('aaa'):gsub('^a', 'b'))", "baa"},
      {"(('hello'):gsub('l+', function() end))", "hello"},
      {"(('%d'):gsub('%%', 'pct'))", "pctd"},
      {"(function() local t = {} for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do "
       "t[#t + 1] = k .. v end return table.concat(t, ',') end)()",
       "a1,b2"},
      {"(function() local n = 0 for _ in ('abc'):gmatch('') do n = n + 1 end return n end)()", "4"},
      {"(function() local n = 0 for _ in ('a b c'):gfind('%a') do n = n + 1 end return n end)()",
       "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Eval(c.expr, true), c.want);
  }
}

TEST(LuaPatternTest, MalformedPatternsFail) {
  struct Case {
    const char* call;
    const char* error;
  };
  // Each call is an argument list for pcall: the function, then its arguments. The 40 brackets
  // pass the limit of 32 captures at the 33rd, well before the depth limit of 200 could report a
  // different error.
  const Case cases[] = {
      {"string.find, 'a', '%'", "malformed pattern"},
      {"string.find, 'a', '[a'", "malformed pattern"},
      {"string.find, 'x', '[%a'", "malformed pattern"},
      {"string.find, 'x', '%f'", "malformed pattern"},
      {"string.find, 'x', '%b'", "malformed pattern"},
      {"string.match, 'a', '(a'", "unfinished capture"},
      {"string.match, 'a', 'a)'", "invalid pattern capture"},
      {"string.find, 'x', '%1'", "invalid capture index"},
      {"string.gsub, 'abc', '(a)', '%2'", "invalid capture index"},
      {"string.gsub, 'abc', 'a', true", "string/function/table expected"},
      {"string.gsub, 'abc', '.', {a = 1, b = true}", "invalid replacement value (a boolean)"},
      {"string.match, 'x', ('('):rep(40)", "too many captures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // select(2, ...) drops pcall's status and leaves the message. Should a call succeed, its first
    // result stands there instead and the search for the error text fails.
    std::string got = Eval("select(2, pcall(" + std::string(c.call) + "))", true);
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
  }
}

// Patterns that backtrack without end or nest without end stop within the run's limits
// instead of hanging the run or exhausting the native stack.
TEST(LuaPatternTest, RunawayPatternsStop) {
  struct Case {
    const char* script;
    const char* error;
  };
  // No "b" or "y" follows the 60 letters, so every split of them among 30 runs is tried; that
  // nests only some 30 levels, which leaves the time limit to end it. The pcall loop catches the
  // error and must still end. The "a?" pattern takes a level per accepted letter and meets the
  // depth limit after 200.
  const Case cases[] = {
      {"return {status = tostring(string.find(('a'):rep(60), ('a*'):rep(30) .. 'b'))}",
       "script run exceeded its time limit of 1s"},
      {"return {status = tostring(string.match(('a'):rep(60), ('a-'):rep(30) .. 'b'))}",
       "script run exceeded its time limit of 1s"},
      {"for _ in ('x'):rep(60):gmatch(('x*'):rep(30) .. 'y') do end",
       "script run exceeded its time limit of 1s"},
      {"while true do pcall(string.gsub, ('a'):rep(60), ('a*'):rep(30) .. 'b', '') end",
       "script run exceeded its time limit of 1s"},
      {"return {status = tostring(string.find(('a'):rep(1000), ('a?'):rep(1e6)))}",
       "pattern too complex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto start = std::chrono::steady_clock::now();
    auto h = Health(c.script, true);
    // The run's own limit is 1 s; the wide bound only tells a stop from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // Must be fatal, since h.error() below is read only when there is no value.
    ASSERT_FALSE(h.has_value());
    EXPECT_NE(h.error().message().find(c.error), std::string::npos) << h.error().message();
  }
}

// The matcher alone: its step check sees long matches, and it keeps working after a match that
// needed no check.
TEST(LuaPatternTest, MatcherAsksToGoOn) {
  int asked = 0;
  // Captures nothing, so that it converts to the plain function pointer KeepGoing; the counter
  // travels through arg.
  auto count = [](void* arg) {
    ++*static_cast<int*>(arg);
    return true;
  };
  std::string subject(100000, 'a');
  PatternMatcher m(subject, "a*b", count, &asked);
  size_t end = 0;
  EXPECT_EQ(m.Match(0, 0, &end), MatchOutcome::kNoMatch);
  // The run of 100000 letters takes a step each, and backing off takes 100001 more tries, so about
  // 200000 steps give some 195 checks.
  EXPECT_GT(asked, 50);
  // The same matcher again, from the last "a": a handful of steps, with steps_ running on from the
  // first match.
  EXPECT_EQ(m.Match(subject.size() - 1, 0, &end), MatchOutcome::kNoMatch);

  auto stop = [](void*) { return false; };
  PatternMatcher stopped(subject, "a*b", stop, nullptr);
  // The first check comes at step 1024, while the run of "a" is still being counted.
  EXPECT_EQ(stopped.Match(0, 0, &end), MatchOutcome::kStopped);
  // Answered from the stopped state at once, without matching or asking again.
  EXPECT_EQ(stopped.Match(0, 0, &end), MatchOutcome::kStopped);
}

}  // namespace
}  // namespace vuvedu::lua
