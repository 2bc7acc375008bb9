// The webhook's costs: matching one push against many applications, decoding a large push
// payload, and answering a request while every worker is busy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "platform/kube/indexer.h"
#include "test/webhookpayloads/payloads.h"
#include "util/log/log.h"
#include "util/settings/record.h"
#include "util/webhook/webhook.h"

namespace vuvedu::webhook {
namespace {

using json = nlohmann::json;

constexpr char kNamespace[] = "vorncd";

class FixedSource final : public SettingsSource {
 public:
  errors::Result<std::string> GetAppInstanceLabelKey() override {
    return std::string("app.kubernetes.io/instance");
  }
  errors::Result<std::string> GetInstallationID() override {
    if (block_) {
      std::unique_lock lock(mu_);
      ++busy_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    return std::string("");
  }
  errors::Result<std::string> GetTrackingMethod() override { return std::string("annotation"); }

  // Every event waits in the source until Open.
  void BlockEvents() { block_ = true; }
  void WaitBusy(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return busy_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  bool block_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
  bool open_ = false;
};

std::string RepoURL(int i) {
  return "https://git.example.com/team-" + std::to_string(i) + "/deploy";
}

// 10,000 applications of three sources each over 500 repositories; each repository is the
// first source of 20 applications and among the others of about 40 more. Every application
// names its refresh paths.
kube::Lister Applications(int count) {
  auto indexer = std::make_shared<kube::Indexer>(
      kube::Indexers{{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  const char* revisions[] = {"HEAD", "main", "release", ">= 1.0.0"};
  for (int i = 0; i < count; ++i) {
    json sources = json::array();
    for (int s = 0; s < 3; ++s) {
      const int repo = (i * (s + 1) + s * 37) % 500;
      sources.push_back({{"repoURL", s == 1 ? RepoURL(repo) + ".git" : RepoURL(repo)},
                         {"targetRevision", revisions[(i + s) % 4]},
                         {"path", "apps/app-" + std::to_string(i) + "/" + std::to_string(s)},
                         {"helm", {{"valueFiles", {"values.yaml"}}}}});
    }
    json app = {
        {"apiVersion", "dovivudu.re/v1alpha1"},
        {"kind", "Application"},
        {"metadata",
         {{"name", "app-" + std::to_string(i)},
          {"namespace", kNamespace},
          {"resourceVersion", std::to_string(i + 1)},
          {"annotations",
           {{"zuzure.redodire.re/manifest-generate-paths",
             ".;/shared/" + std::to_string(i % 10)}}}}},
        {"spec",
         {{"project", "default"},
          {"sources", sources},
          {"destination",
           {{"server", "https://kubernetes.default.svc"}, {"namespace", "default"}}}}},
        {"status", {{"sync", {{"status", "Synced"}}}, {"health", {{"status", "Healthy"}}}}}};
    indexer->Update(std::make_shared<const json>(std::move(app)));
  }
  return kube::Lister(indexer, {"dovivudu.re", "applications"});
}

// HandlePush for a push of "main" to one repository named by two web URLs, with 200 changed
// files that miss every application's refresh paths: the matching, the refresh-path checks and
// the carry-over attempts (the handler has no client and no cache, so no write is made).
void BM_HandlePushMatching(benchmark::State& state) {
  log::SetLevel(log::Level::kPanic);
  auto handler = NewHandler(kNamespace, {}, 0, nullptr, nullptr, Applications(10000),
                            std::make_shared<FixedSource>(), nullptr, nullptr, nullptr, 50 << 20);
  RevisionInfo info{.web_urls = {RepoURL(7), "ssh://git@git.example.com:7999/team-7/deploy.git"},
                    .revision = "main",
                    .commit_before = std::string(40, 'a'),
                    .commit_after = std::string(40, 'b'),
                    .touched_head = true};
  for (int f = 0; f < 200; ++f) {
    info.changed_files.push_back("services/svc-" + std::to_string(f) + "/values.yaml");
  }
  for (auto _ : state) handler->HandlePush(info);
  log::SetLevel(log::Level::kInfo);
}
BENCHMARK(BM_HandlePushMatching)->Unit(benchmark::kMillisecond);

std::string LargePush(std::size_t bytes) {
  testhooks::Push push{.web_url = RepoURL(7),
                       .ref = "refs/heads/main",
                       .before = std::string(40, 'a'),
                       .after = std::string(40, 'b')};
  std::string body;
  // Sized from a first, smaller payload: commits of one shape take the same room each.
  for (int n = 1000;; n = static_cast<int>(static_cast<double>(n) * bytes / body.size()) + 1) {
    push.commits.clear();
    for (int i = 0; i < n; ++i) {
      push.commits.push_back(
          {.id = std::string(40, static_cast<char>('0' + i % 10)),
           .message = "Change " + std::to_string(i) + " of the service's configuration\n\nDetails.",
           .added = {"apps/a-" + std::to_string(i) + "/values.yaml"},
           .modified = {"apps/b/kustomization.yaml",
                        "apps/c-" + std::to_string(i) + "/deploy.yaml"},
           .removed = {}});
    }
    body = testhooks::GitHubPush(push);
    if (body.size() >= bytes) return body;
  }
}

// A push of 40 MiB (commits with their file lists) decoded into its payload.
void BM_DecodeLargePush(benchmark::State& state) {
  const std::string body = LargePush(40u << 20);
  state.counters["MiB"] = static_cast<double>(body.size()) / (1 << 20);
  auto parser = gitwebhook::GitHubParser::New("");
  http::Header header{{"X-GitHub-Event", {"push"}}};
  for (auto _ : state) {
    auto payload = parser->Parse({.method = "POST", .header = header, .body = body}, {"push"});
    if (!payload) state.SkipWithError(payload.error().message().c_str());
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeLargePush)->Unit(benchmark::kMillisecond);

// Handler's answer to a signed push while all four workers hold events: the latency of each of
// 5,000 requests, reported as its 50th and 99th percentiles.
void BM_HandlerWhileWorkersAreBusy(benchmark::State& state) {
  log::SetLevel(log::Level::kPanic);
  auto record = std::make_shared<settings::VuveDUSettings>();
  record->webhook_github_secret = "s3cret";
  auto source = std::make_shared<FixedSource>();
  source->BlockEvents();
  auto handler = NewHandler(kNamespace, {}, 4, nullptr, record, Applications(100), source, nullptr,
                            nullptr, nullptr, 50 << 20);
  testhooks::Push push{.web_url = RepoURL(7),
                       .ref = "refs/heads/main",
                       .before = std::string(40, 'a'),
                       .after = std::string(40, 'b'),
                       .commits = {{.id = std::string(40, 'b'), .modified = {"apps/x.yaml"}}}};
  httpserver::Request request;
  request.method = "POST";
  request.path = request.target = "/api/webhook";
  request.body = testhooks::GitHubPush(push);
  request.header = {
      {"X-GitHub-Event", {"push"}},
      {"X-Hub-Signature-256", {"sha256=" + testhooks::HMAC("sha256", "s3cret", request.body)}}};
  for (int i = 0; i < 4; ++i) {
    httpserver::Response response;
    handler->Handler(request, response);
  }
  source->WaitBusy(4);
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < 5000; ++i) {
      httpserver::Response response;
      const auto start = std::chrono::steady_clock::now();
      handler->Handler(request, response);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (response.status != 200) state.SkipWithError("a request was refused");
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  source->Open();
  handler.reset();
  log::SetLevel(log::Level::kInfo);
}
BENCHMARK(BM_HandlerWhileWorkersAreBusy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::webhook
