// One listing of an organisation of 1,000 repositories with 10 branches each (10,000 branch
// records) through the fake GitHub over HTTPS, with a repository-level and a branch-level
// filter, without and with the API metrics. One iteration is the whole listing.
//
// Counters: `requests` the fake served per listing (10 pages of repositories and one branch
// page per repository: 1,010); `caller_cpu_pct` the listing thread's CPU time against the wall
// time (the client's side of TLS and libcurl included); `own_pct` the same without the time
// spent inside the HTTPS transport (what is left: the client, decoding, filters, metrics).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

#include "applicationset/services/github_metrics.h"
#include "applicationset/services/scm_provider/github.h"
#include "applicationset/services/scm_provider/listing.h"
#include "platform/scm/scm.h"
#include "test/fakecloud/fakecloud.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

std::chrono::nanoseconds ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Adds up the listing thread's CPU time spent inside the wrapped transport.
class TimedTransport final : public http::RoundTripper {
 public:
  explicit TimedTransport(http::RoundTripperPtr inner) : inner_(std::move(inner)) {}
  errors::Result<http::Response> RoundTrip(http::Request& request) override {
    const auto start = ThreadCPU();
    auto response = inner_->RoundTrip(request);
    inside += ThreadCPU() - start;
    return response;
  }
  std::chrono::nanoseconds inside{0};

 private:
  http::RoundTripperPtr inner_;
};

void BM_ListThousandRepositories(benchmark::State& state) {
  const bool with_metrics = state.range(0) != 0;
  auto ca = fakecloud::TestCA::Make();
  if (!ca) {
    state.SkipWithError("no test CA");
    return;
  }
  fakecloud::GitHub::Options options;
  auto& repos = options.orgs["acme"];
  for (int i = 1; i <= 1000; ++i) {
    fakecloud::GitHub::Repo repo{.id = i,
                                 .name = "repo-" + std::to_string(i),
                                 .topics = {"team-" + std::to_string(i % 7), "deploy"}};
    for (int b = 0; b < 10; ++b) {
      repo.branches.push_back({b == 0 ? "main" : "feature-" + std::to_string(b),
                               std::string(40, static_cast<char>('a' + b))});
    }
    repos.push_back(std::move(repo));
  }
  options.personal_tokens = {"ghp_bench"};
  fakecloud::GitHub fake(*ca, std::move(options));
  if (!fake.Start()) {
    state.SkipWithError("the fake did not start");
    return;
  }
  using F = application::v1alpha1::SCMProviderGeneratorFilter;
  const std::vector<F> filters = {F{.repository_match = "^repo-[0-9]+$", .label_match = "deploy"},
                                  F{.branch_match = "^(main|feature-[0-9]+)$"}};

  double wall_total = 0;
  double caller_total = 0;
  double inside_total = 0;
  size_t served = 0;
  for (auto _ : state) {
    const size_t before = fake.GetStats().requests.size();
    auto timed = std::make_shared<TimedTransport>(ca->Transport());
    http::RoundTripperPtr transport = timed;
    if (with_metrics) {
      transport =
          NewGitHubMetricsTransport(timed, MetricsContext{"bench", "acme"}, NewGitHubMetrics());
    }
    const auto wall_start = std::chrono::steady_clock::now();
    const auto cpu_start = ThreadCPU();
    auto provider = NewGithubProvider("acme", "ghp_bench", fake.api_url(), true, transport);
    if (!provider) {
      state.SkipWithError(provider.error().message().c_str());
      break;
    }
    auto listed = ListRepos(context::Background(), **provider, filters, "https");
    const double caller = std::chrono::duration<double>(ThreadCPU() - cpu_start).count();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!listed || listed->size() != 10000) {
      state.SkipWithError(listed ? "the listing did not give 10,000 records"
                                 : listed.error().message().c_str());
      break;
    }
    wall_total += wall;
    caller_total += caller;
    inside_total += std::chrono::duration<double>(timed->inside).count();
    served = fake.GetStats().requests.size() - before;
  }
  state.counters["requests"] = static_cast<double>(served);
  if (wall_total > 0) {
    state.counters["caller_cpu_pct"] = 100 * caller_total / wall_total;
    state.counters["own_pct"] = 100 * (caller_total - inside_total) / wall_total;
  }
}
BENCHMARK(BM_ListThousandRepositories)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"metrics"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
