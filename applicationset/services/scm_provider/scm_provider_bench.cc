// Listing 1,000 repositories of each hosting service through its loopback fake, over TLS. The
// CPU column is the listing thread's own time (client, TLS, decoding); Time is the wall time,
// the fake's answers included; "requests" is what one listing asked of the fake.
#include <benchmark/benchmark.h>

#include "applicationset/services/scm_provider/fake_hosts.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

namespace scm = ::vuvedu::platform::scm;
using fakescm::Host;

void BM_List1000(benchmark::State& state) {
  const auto host = static_cast<Host>(state.range(0));
  auto ca = fakecloud::TestCA::Make();
  fakescm::Data data;
  data.page_size = host == Host::kBitbucketCloud ? 100 : 1000;  // Gitea, Azure: one page
  for (int i = 0; i < 1000; ++i) {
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
  scm::ScopedEndpointOverride cloud(scm::Service::kBitbucketCloud, fake.api_url());
  SCMProviderServicePtr provider = ProviderForFake(host, fake, *ca);
  size_t requests = 0;
  for (auto _ : state) {
    fake.clear_requests();
    auto repos = provider->ListRepos({}, "https");
    if (!repos || repos->size() != 1000) {
      state.SkipWithError(repos ? "not 1,000 repositories" : repos.error().message().c_str());
      break;
    }
    requests = fake.requests().size();
  }
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_List1000)
    ->ArgName("host")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
