// The token cookie as every request that carries one meets it: parsed from the Cookie header
// and joined. A client chooses the part count, so a forged count must cost no more than an
// honest one.
#include <benchmark/benchmark.h>

#include <string>

#include "util/http/http.h"

namespace vuvedu::http {
namespace {

void JoinHeader(benchmark::State& state, const std::string& header) {
  for (auto _ : state) {
    auto joined = JoinCookies(kAuthCookieName, ParseCookieHeader(header));
    benchmark::DoNotOptimize(joined);
  }
}

// The largest count a signed 64-bit number holds, with one part: refused.
void BM_JoinCookiesHugeCount(benchmark::State& state) {
  JoinHeader(state, "vuvedu.token=9223372036854775807:a.b");
}
BENCHMARK(BM_JoinCookiesHugeCount);

// A count within the limit whose second part is missing: refused at that part.
void BM_JoinCookiesMissingPart(benchmark::State& state) {
  JoinHeader(state, "vuvedu.token=20:a.b");
}
BENCHMARK(BM_JoinCookiesMissingPart);

// An honest token in three parts of about 4 KB, beside other cookies.
void BM_JoinCookiesThreeParts(benchmark::State& state) {
  const std::string part(4000, 'x');
  JoinHeader(state, "theme=dark; vuvedu.token=3:" + part + "; vuvedu.token-1=" + part +
                        "; vuvedu.token-2=" + part);
}
BENCHMARK(BM_JoinCookiesThreeParts);

}  // namespace
}  // namespace vuvedu::http
