// Listing 1,000 repositories of each hosting service through its loopback fake, over TLS. One
// iteration is one listing. Counters: `requests` the fake served per listing; `caller_cpu_pct`
// the listing thread's CPU time against the wall time (TLS and libcurl included); `own_pct` the
// same without the time spent inside the HTTPS transport (the client and decoding).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "applicationset/services/scm_provider/aws_codecommit.h"
#include "applicationset/services/scm_provider/bench_timing.h"
#include "applicationset/services/scm_provider/fake_hosts.h"
#include "platform/scm/aws.h"
#include "test/env/scoped_env.h"
#include "test/fakescm/aws.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

namespace scm = ::vuvedu::platform::scm;
using fakescm::Host;

// Fills a fake of the host picked by the benchmark argument with 1,000 one-branch repositories and
// times provider construction and ListRepos together. The sums run over the iterations and become
// percentages once the loop ends.
void BM_List1000(benchmark::State& state) {
  const auto host = static_cast<Host>(state.range(0));
  auto ca = fakecloud::TestCA::Make();
  fakescm::Data data;
  data.page_size = host == Host::kBitbucketCloud ? 100 : 1000;  // Gitea, Azure: one page
  for (int i = 0; i < 1000; ++i) {
    // Adding i to a twelve-digit base keeps the last UUID group at twelve digits: i = 7 gives
    // 100000000007, i = 999 gives 100000000999.
    data.repos.push_back({.org = host == Host::kAzureDevOps ? "proj" : "team",
                          .name = "repo-" + std::to_string(i),
                          .id = i + 1,
                          .uuid = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i),
                          .default_branch = "main",
                          .branches = {{"main", "0123456789abcdef0123456789abcdef01234567"}},
                          .labels = {"team-a", "prod"},
                          .ssh_url = "ssh://git@git.example.com/team/repo-" + std::to_string(i),
                          .http_url = "https://git.example.com/team/repo-" + std::to_string(i)});
  }
  fakescm::Fake fake(*ca, host, data);
  if (!fake.Start()) {
    state.SkipWithError("the fake did not start");
    return;
  }
  // Declared after Start, since it takes the fake's URL, and kept in scope for the whole loop,
  // where the providers are made.
  scm::ScopedEndpointOverride cloud(scm::Service::kBitbucketCloud, fake.api_url());
  double wall_total = 0;
  double caller_total = 0;
  double inside_total = 0;
  size_t requests = 0;
  for (auto _ : state) {
    fake.clear_requests();
    // A new wrapper each time keeps one iteration's transport time out of the next one's sum.
    auto timed = std::make_shared<TimedTransport>(ca->Transport());
    // The wall clock starts before the CPU clock and is read after it, so the wall interval
    // encloses the CPU interval.
    const auto wall_start = std::chrono::steady_clock::now();
    const auto cpu_start = ThreadCPU();
    SCMProviderServicePtr provider = ProviderForFake(host, fake, *ca, timed);
    auto repos = provider->ListRepos({}, "https");
    const double caller = std::chrono::duration<double>(ThreadCPU() - cpu_start).count();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // Checked after both readings, so the check adds nothing to the totals; the break leaves the
    // failed iteration out of them.
    if (!repos || repos->size() != 1000) {
      state.SkipWithError(repos ? "not 1,000 repositories" : repos.error().message().c_str());
      break;
    }
    wall_total += wall;
    caller_total += caller;
    inside_total += std::chrono::duration<double>(timed->inside).count();
    requests = fake.requests().size();
  }
  state.counters["requests"] = static_cast<double>(requests);
  // Still zero when the first iteration failed, in which case the division is skipped.
  if (wall_total > 0) {
    // With 200 ms of wall time, 50 ms of caller CPU and 40 ms inside the transport, the two
    // counters are 25 and 5.
    state.counters["caller_cpu_pct"] = 100 * caller_total / wall_total;
    state.counters["own_pct"] = 100 * (caller_total - inside_total) / wall_total;
  }
}
// Runs the five host values 0 to 4, three listings each; the fixed count stops the library from
// choosing its own number of iterations.
BENCHMARK(BM_List1000)
    ->ArgName("host")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// AWS CodeCommit through the node fake (plain HTTP): ten ListRepositories pages of 100, then
// one GetRepository per repository, every request signed.
void BM_List1000AWSCodeCommit(benchmark::State& state) {
  if (!fakescm::HaveAWSPeer()) {
    state.SkipWithError(fakescm::kNoAWSPeer);
    return;
  }
  nlohmann::json repos = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "repo-" + std::to_string(i);
    repos.push_back({{"name", name}, {"id", "id-" + name}, {"defaultBranch", "main"}});
  }
  // mkdtemp replaces the six X's in place, which is why the path is a mutable string.
  std::string dir = (std::filesystem::temp_directory_path() / "vuvedu-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  // Declared before the fake, so it is destroyed after it and the folder outlasts the fake, also
  // on the early return below.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{dir};
  fakescm::AWSFake fake;
  if (!fake.Start({{"region", "eu-west-1"},
                   {"account", "123456789012"},
                   {"pageSize", 100},
                   {"keys", {{"AKIDBENCH", {{"secret", "bench-secret"}}}}},
                   {"repos", repos}},
                  dir)) {
    state.SkipWithError("the fake did not start");
    return;
  }
  scm::ScopedAWSEndpointOverride endpoint(fake.url());
  testenv::ScopedEnv id("AWS_ACCESS_KEY_ID", "AKIDBENCH");
  testenv::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "bench-secret");
  double wall_total = 0, caller_total = 0, inside_total = 0;
  size_t requests = 0, seen = 0;
  for (auto _ : state) {
    auto timed = std::make_shared<TimedTransport>(std::make_shared<http::CurlTransport>());
    // Must be in force before the provider is made; being declared earlier, it is also destroyed
    // later than the provider.
    scm::ScopedTransportOverride transport(timed);
    const auto wall_start = std::chrono::steady_clock::now();
    const auto cpu_start = ThreadCPU();
    auto provider = NewAWSCodeCommitProvider({}, {}, "", "eu-west-1", false);
    // A construction error is wrapped as a listing error, so the single check below covers both.
    auto listed = provider
                      ? (*provider)->ListRepos({}, "https")
                      : errors::Result<std::vector<Repository>>(std::unexpected(provider.error()));
    const double caller = std::chrono::duration<double>(ThreadCPU() - cpu_start).count();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!listed || listed->size() != 1000) {
      state.SkipWithError(listed ? "not 1,000 repositories" : listed.error().message().c_str());
      break;
    }
    wall_total += wall;
    caller_total += caller;
    inside_total += std::chrono::duration<double>(timed->inside).count();
    const size_t all = fake.Requests().size();
    // This fake's record is not cleared between iterations, so the difference is taken: ten pages
    // and 1,000 GetRepository calls make 1,010, and a second iteration gives 2,020 - 1,010.
    requests = all - seen;
    seen = all;
  }
  state.counters["requests"] = static_cast<double>(requests);
  if (wall_total > 0) {
    state.counters["caller_cpu_pct"] = 100 * caller_total / wall_total;
    state.counters["own_pct"] = 100 * (caller_total - inside_total) / wall_total;
  }
}
BENCHMARK(BM_List1000AWSCodeCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
