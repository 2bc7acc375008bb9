// What the settings watch costs for a change that needs no restart: a server with Dex (three
// connectors), OIDC off, a TLS certificate and proxy extensions, given 100 new records in a row
// that differ from the starting one only in a key outside the watch's table (the banner).
#include <benchmark/benchmark.h>

#include "test/fakekube/server.h"
#include "util/dex/config.h"
#include "util/log/log.h"
#include "util/settings/settings.h"
#include "util/settingswatch/settings_watch.h"
#include "util/tls/tls.h"

namespace vuvedu::settingswatch {
namespace {

using settings::VuveDUSettings;

constexpr int kChanges = 100;

VuveDUSettings Starting() {
  VuveDUSettings s;
  s.url = "https://cd.example.com";
  s.additional_urls = {"https://cd.example.net"};
  s.server_signature = std::string(32, 's');
  s.dex_config =
      "connectors:\n"
      "- type: github\n  id: github\n  name: GitHub\n  config:\n"
      "    clientID: cd\n    clientSecret: $dex.github.clientSecret\n    orgs:\n"
      "    - name: example\n      teams: [platform, apps]\n"
      "- type: oidc\n  id: corp\n  name: Corp\n  config:\n"
      "    issuer: https://idp.example.com\n    clientID: cd\n    clientSecret: s3cret\n"
      "    scopes: [openid, profile, email, groups]\n"
      "- type: ldap\n  id: ldap\n  name: LDAP\n  config:\n"
      "    host: ldap.example.com:636\n    bindDN: cn=admin,dc=example,dc=com\n"
      "    userSearch:\n      baseDN: ou=people,dc=example,dc=com\n      username: uid\n";
  s.secrets = {{"dex.github.clientSecret", "gh-client-secret"}};
  s.webhook_github_secret = "gh";
  s.extension_config = {{"metrics", "services:\n- url: http://metrics:8080\n"}};
  auto pair = tls::GenerateX509KeyPair({.hosts = {"localhost"}, .organization = "Vorn CD"});
  if (pair) s.certificate = std::make_shared<const tls::KeyPair>(std::move(*pair));
  return s;
}

void BM_ChangeWithoutRestart(benchmark::State& state) {
  log::SetLevel(log::Level::kWarn);
  fakekube::Server cluster;
  settings::SettingsManager manager(context::Background(), cluster.Client(), "vorncd");
  const VuveDUSettings start = Starting();
  auto watch = SettingsWatch::Start(
      manager, start,
      {.dex_config = [](const VuveDUSettings& s) { return dex::GenerateDexConfigYAML(s, true); },
       .install = [](std::shared_ptr<const VuveDUSettings>) {}});
  if (!watch) {
    state.SkipWithError(watch.error().message().c_str());
    return;
  }
  std::vector<std::shared_ptr<const VuveDUSettings>> records;
  for (int i = 0; i < kChanges; ++i) {
    auto next = std::make_shared<VuveDUSettings>(start);
    next->ui_banner_content = "banner " + std::to_string(i);
    records.push_back(std::move(next));
  }
  for (auto _ : state) {
    for (const auto& record : records) {
      auto restarted = (*watch)->Handle(record);
      if (!restarted || *restarted) {
        state.SkipWithError("the change asked for a restart or failed");
        return;
      }
    }
  }
  // Seconds per change, shown with an SI prefix ("340u": 340 microseconds).
  state.counters["per_change"] = benchmark::Counter(
      kChanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChangeWithoutRestart)->Unit(benchmark::kMillisecond);

// The part of it that the Dex configuration takes.
void BM_GenerateDexConfig(benchmark::State& state) {
  log::SetLevel(log::Level::kWarn);
  const VuveDUSettings start = Starting();
  for (auto _ : state) {
    auto yaml = dex::GenerateDexConfigYAML(start, true);
    benchmark::DoNotOptimize(yaml);
  }
}
BENCHMARK(BM_GenerateDexConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vuvedu::settingswatch
