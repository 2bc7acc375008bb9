// What the GitHub API metrics transport adds to one request: the same canned answer (with the
// rate-limit headers GitHub sends) from a transport that does no I/O, alone and wrapped, over
// the 1,000 repository endpoints of a large organisation's listing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "applicationset/services/github_metrics.h"

namespace vuvedu::applicationset::services {
namespace {

class Canned final : public http::RoundTripper {
 public:
  Canned() {
    answer_.status = 200;
    answer_.header["Content-Type"] = {"application/json; charset=utf-8"};
    answer_.header["X-RateLimit-Limit"] = {"5000"};
    answer_.header["X-RateLimit-Remaining"] = {"4987"};
    answer_.header["X-RateLimit-Used"] = {"13"};
    answer_.header["X-RateLimit-Reset"] = {"4102444800"};
    answer_.header["X-RateLimit-Resource"] = {"core"};
    answer_.body = "[]";
  }
  errors::Result<http::Response> RoundTrip(http::Request&) override { return answer_; }

 private:
  http::Response answer_;
};

std::vector<http::Request> Requests() {
  std::vector<http::Request> out;
  for (int i = 1; i <= 1000; ++i) {
    out.push_back({.method = "GET",
                   .url = "https://ghe.example.com/api/v3/repos/acme/repo-" + std::to_string(i) +
                          "/branches?per_page=100&page=1"});
  }
  return out;
}

void BM_RoundTrip(benchmark::State& state) {
  const bool with_metrics = state.range(0) != 0;
  http::RoundTripperPtr transport = std::make_shared<Canned>();
  if (with_metrics) {
    transport = NewGitHubMetricsTransport(transport, MetricsContext{"team", "previews"},
                                          NewGitHubMetrics());
  }
  auto requests = Requests();
  size_t i = 0;
  for (auto _ : state) {
    auto response = transport->RoundTrip(requests[i]);
    benchmark::DoNotOptimize(response);
    if (++i == requests.size()) i = 0;
  }
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->ArgNames({"metrics"});

}  // namespace
}  // namespace vuvedu::applicationset::services
