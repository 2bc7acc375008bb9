/*
 * Measures glob matching with the cache, with a fresh compilation on each iteration, and through a
 * list in regexp mode.
 */
#include <benchmark/benchmark.h>

#include "util/glob/glob.h"

namespace vuvedu::glob {
namespace {

// Matching through the process-wide cache: the pattern is compiled once.
void BM_MatchCached(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Match("team-{a,b}/**/app-*", "team-b/x/y/app-guestbook", "/"));
  }
}
BENCHMARK(BM_MatchCached);

// Calls Compile directly, so parsing and state building are paid for each time; the gap to
// BM_MatchCached is their cost.
void BM_CompileAndMatch(benchmark::State& state) {
  for (auto _ : state) {
    auto g = Glob::Compile("team-{a,b}/**/app-*", "/");
    benchmark::DoNotOptimize((*g)->Matches("team-b/x/y/app-guestbook"));
  }
}
BENCHMARK(BM_CompileAndMatch);

// The last entry is the one that matches, so each iteration tries the others first.
void BM_MatchStringInList(benchmark::State& state) {
  std::vector<std::string> list = {"https://github.com/org-a/*", "/^https://gitlab\\.com/.*$/",
                                   "https://github.com/org-b/*"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        MatchStringInList(list, "https://github.com/org-b/repo", kRegexp));
  }
}
BENCHMARK(BM_MatchStringInList);

}  // namespace
}  // namespace vuvedu::glob
