#include "cmd/vuvedu/commands/headless/headless.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/vuvedu/commands/initialize/initialize.h"
#include "pkg/apiclient/version/version.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "platform/cli/flag.h"
#include "platform/kube/status.h"
#include "platform/redis/client.h"
#include "platform/redisserver/server.h"
#include "server/cache/cache.h"
#include "server/server.h"
#include "server/signals.h"
#include "util/base64/base64.h"
#include "util/cache/appstate/appstate.h"
#include "util/cli/fatal.h"
#include "util/cli/interrupt.h"
#include "util/cli/kubectl_flags.h"
#include "util/config/flags.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/kube/portforwarder.h"
#include "util/localconfig/localconfig.h"
#include "util/log/log.h"
#include "util/rand/rand.h"
#include "util/settings/cluster_informer.h"
#include "util/unanswered/unanswered.h"

namespace vuvedu::headless {

namespace cachepkg = ::vuvedu::cache;
namespace redis = ::vuvedu::platform::redis;

namespace {

constexpr int kRedisPort = 6379;
constexpr int kRepoServerPort = 8081;
constexpr int kProbeTries = 5;
constexpr auto kProbePause = std::chrono::seconds(1);
constexpr auto kAppStateCacheExpiration = std::chrono::hours(1);
// How long a shutdown waits for the server's run to end.
constexpr auto kShutdownWait = std::chrono::seconds(30);

// The process's access token: every in-process server of this run requires it, and only this
// process's clients send it.
const std::string& ProcessAccessToken() {
  static const std::string token = [] {
    auto hex = rand::RandHex(64);
    if (!hex) ::vuvedu::cli::Fatal(1, "cannot make an access token: ", hex.error());
    return *hex;
  }();
  return token;
}

// Set once a server's run has returned.
struct RunEnded {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

// A server started in this process. One started for a command's clients (no port, address or
// connection of its own) serves every later client of the command on the same kube context.
struct StartedServer {
  std::shared_ptr<server::VuveDUServer> srv;
  std::shared_ptr<RunEnded> run;
  bool shared = false;
  std::string kube_context;
  std::string addr;
};

// The servers started in this process; they run until it ends.
std::mutex servers_mu;
std::vector<StartedServer>& Servers() {
  static auto* servers = new std::vector<StartedServer>();
  return *servers;
}

// The running server that a command's clients on `kube_context` share, if any.
std::optional<StartedServer> SharedServer(std::string_view kube_context) {
  std::lock_guard lock(servers_mu);
  for (const auto& started : Servers()) {
    if (!started.shared || started.kube_context != kube_context) continue;
    std::lock_guard ended_lock(started.run->mu);
    if (!started.run->ended) return started;
  }
  return std::nullopt;
}

// Points a client's options at the server started here at `addr`.
void PointAt(apiclient::ClientOptions& opts, const server::VuveDUServer& srv,
             const std::string& addr) {
  opts.server_addr = addr;
  opts.plain_text = true;
  opts.core_access_token = ProcessAccessToken();
  opts.core_server_end = apiclient::CoreServerEnd{.stopped = srv.Restarting(),
                                                  .message = std::string(kServerStoppedMessage)};
}

// Once the in-process server runs, SIGINT and SIGTERM only stop it, and its graceful stop waits
// for the calls that run: the command ends on them itself (util/cli/interrupt.h).
void EndCommandOnStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto signals = std::make_shared<server::StopChannel>(2);
    server::NotifyStopSignals(signals);
    std::thread([signals] {
      while (auto sig = signals->Recv(context::Background())) {
        if (sig->number != 0) ::vuvedu::cli::EndOnSignal(sig->number);
      }
    }).detach();
  });
}

void SayOnStandardError(const std::string& line) { std::cerr << line << std::endl; }

// The silence after which one request to a cluster fails: the connection's own, else the
// transport's default.
std::chrono::nanoseconds RequestSilenceLimit(const kube::RestConfig& rest) {
  return rest.idle_timeout.count() > 0 ? std::chrono::nanoseconds(rest.idle_timeout)
                                       : std::chrono::nanoseconds(http::kIdleTimeout);
}

// Writes the line a wait has to say once it has lasted a few seconds (a short bound's half at
// most), unless it ended before.
class WaitNotice {
 public:
  WaitNotice(std::string line, std::chrono::nanoseconds bound)
      : thread_([line = std::move(line),
                 after = std::min<std::chrono::nanoseconds>(std::chrono::seconds(3), bound / 2),
                 this](std::stop_token stop) {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, stop, after, [] { return false; }) && !stop.stop_requested()) {
            SayOnStandardError(line);
          }
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// How a wait of the start for one of the server's caches ends: at `bound`, saying where and what
// it waits for after a few seconds.
kube::FirstListWait StartCacheWait(const unanswered::Wait& wait, std::chrono::nanoseconds bound,
                                   std::string resource) {
  return {.resource = std::move(resource),
          .limit = bound,
          .waiting =
              [wait, ends = unanswered::GivingUpAfter(bound)](const errors::Error* last) {
                SayOnStandardError(unanswered::WaitingLine(wait, last, ends));
              },
          .gave_up =
              [wait](const errors::Error* last, std::chrono::nanoseconds waited) {
                return unanswered::GaveUp(wait, waited, last);
              }};
}

}  // namespace

errors::Result<bool> CoreModeRequested(const apiclient::ClientOptions& opts) {
  if (opts.core) return true;
  auto local = localconfig::ReadLocalConfig(opts.config_path);
  if (!local)
    return std::unexpected(errors::Error::Wrap("error reading local config", local.error()));
  if (!*local) return false;
  auto ctx = (*local)->ResolveContext(opts.context);
  if (!ctx) return std::unexpected(errors::Error::Wrap("error resolving context", ctx.error()));
  return ctx->server.core;
}

PortForwardFunc DefaultPortForward() {
  return [](int target_port, const std::string& ns, const std::string& kube_context,
            const std::vector<std::string>& selectors) {
    kube::ConfigOverrides overrides;
    overrides.current_context = kube_context;
    return util::kube::PortForward(target_port, ns, overrides, selectors);
  };
}

PortForwardFunc ConfigPortForward(
    std::shared_ptr<::vuvedu::cli::DeferredClientConfig> client_config) {
  return [client_config = std::move(client_config)](
             int target_port, const std::string& ns, const std::string&,
             const std::vector<std::string>& selectors) -> errors::Result<int> {
    auto rest = client_config->ClientConfig();
    if (!rest) return std::unexpected(rest.error());
    std::string in = ns;
    if (in.empty()) {
      auto own = client_config->Namespace();
      if (!own) return std::unexpected(own.error());
      in = std::move(*own);
    }
    return util::kube::PortForwardWithConfig(target_port, in, *rest, selectors);
  };
}

errors::Status SetOptionalRedisPasswordFromKubeConfig(const context::Context& ctx,
                                                      kube::DynamicClient& client,
                                                      const std::string& ns,
                                                      redis::Options& options) {
  constexpr char kSecret[] = "vuvedu-redis";
  constexpr char kKey[] = "auth";
  auto secret = client.Resource(kube::kSecrets).Namespace(ns).Get(ctx, kSecret);
  if (!secret) {
    return std::unexpected(
        gofmt::Errorf("failed to get secret %s/%s: %w", ns, kSecret, secret.error()));
  }
  const nlohmann::json* data = nullptr;
  if (auto it = secret->find("data"); it != secret->end() && it->is_object()) data = &*it;
  if (data == nullptr || !data->contains(kKey) || !(*data)[kKey].is_string()) {
    return std::unexpected(
        errors::Error(gofmt::Sprintf("secret %s/%s does not contain key %s", ns, kSecret, kKey)));
  }
  auto password = base64::Decode((*data)[kKey].get<std::string>());
  if (!password) {
    return std::unexpected(
        errors::Error(gofmt::Sprintf("secret %s/%s does not contain key %s", ns, kSecret, kKey)));
  }
  options.password = std::move(*password);
  return {};
}

// --- The cache forwarder ---------------------------------------------------------------------

errors::Status ForwardCacheClient::DoLazy() {
  std::call_once(init_, [this] {
    auto port = o_.port_forward(kRedisPort, o_.ns, o_.kube_context,
                                {"app.kubernetes.io/name=" + o_.redis_ha_proxy_name,
                                 "app.kubernetes.io/name=" + o_.redis_name});
    if (!port) {
      err_ = port.error();
      return;
    }
    redis::Options options;
    address_ = fmt::format("localhost:{}", *port);
    options.addr = address_;
    options.password = o_.redis_password;
    // A Redis that takes a command through the forward and never replies (the cluster under
    // the forward went silent) is given up as every wait nothing answers is.
    options.reply_timeout = std::chrono::ceil<std::chrono::milliseconds>(unanswered::Limit());
    client_ = cachepkg::NewRedisCache(std::make_shared<redis::Client>(options),
                                      kAppStateCacheExpiration, o_.compression);
  });
  if (err_) return std::unexpected(*err_);
  return {};
}

errors::Status ForwardCacheClient::Explained(errors::Status status) const {
  if (status || !errors::Is(status.error(), redis::ErrNoReply())) return status;
  return std::unexpected(errors::Error::Wrap(
      gofmt::Sprintf("the cache at %s (the Redis of namespace %q, through a port forward over "
                     "%s) does not answer",
                     address_, o_.ns, o_.cluster),
      status.error()));
}

errors::Status ForwardCacheClient::Delete(const std::string& key) {
  if (auto st = DoLazy(); !st) return st;
  return Explained(client_->Delete(key));
}

errors::Status ForwardCacheClient::Get(const std::string& key, const cachepkg::Target& target) {
  if (auto st = DoLazy(); !st) return st;
  return Explained(client_->Get(key, target));
}

errors::Status ForwardCacheClient::NotifyUpdated(const std::string& key) {
  if (auto st = DoLazy(); !st) return st;
  return Explained(client_->NotifyUpdated(key));
}

errors::Status ForwardCacheClient::OnUpdated(const context::Context& ctx, const std::string& key,
                                             const std::function<errors::Status()>& callback) {
  if (auto st = DoLazy(); !st) return st;
  return Explained(client_->OnUpdated(ctx, key, callback));
}

errors::Status ForwardCacheClient::Rename(const std::string& old_key, const std::string& new_key,
                                          cachepkg::Duration expiration) {
  if (auto st = DoLazy(); !st) return st;
  return Explained(client_->Rename(old_key, new_key, expiration));
}

errors::Status ForwardCacheClient::Set(const cachepkg::Item& item) {
  if (auto st = DoLazy(); !st) return st;
  return Explained(client_->Set(item));
}

std::vector<errors::Status> ForwardCacheClient::GetMany(
    const std::vector<std::string>& keys, const std::vector<cachepkg::Target>& targets) {
  if (auto st = DoLazy(); !st) return std::vector<errors::Status>(keys.size(), st);
  auto statuses = client_->GetMany(keys, targets);
  for (auto& st : statuses) st = Explained(std::move(st));
  return statuses;
}

// --- The repository-server forwarder ---------------------------------------------------------

errors::Result<
    std::pair<std::unique_ptr<io::Closer>, reposerver::apiclient::RepoServerServiceClient>>
ForwardRepoClientset::NewRepoServerClient() {
  std::call_once(init_, [this] {
    std::string name = o_.repo_server_name;
    kube::ListOptions list;
    list.label_selector = "app.kubernetes.io/component=repo-server";
    auto services = o_.kube_clientset->Resource(kube::kServices)
                        .Namespace(o_.ns)
                        .List(context::Background(), list);
    if (!services) {
      err_ = services.error();
      return;
    }
    if (auto items = services->find("items");
        items != services->end() && items->is_array() && !items->empty()) {
      auto labels = kube::LabelsOf(items->front());
      if (auto it = labels.find("app.kubernetes.io/name");
          it != labels.end() && !it->second.empty()) {
        name = it->second;
      }
    }
    auto port = o_.port_forward(kRepoServerPort, o_.ns, o_.kube_context,
                                {"app.kubernetes.io/name=" + name});
    if (!port) {
      err_ = port.error();
      return;
    }
    // What a call's failure comes from while the cluster leaves the forward unanswered.
    const unanswered::Wait wait{
        .what = "the repository server",
        .where = "the cluster at " + o_.kube_clientset->rest()->config().host};
    auto explain = [port = *port, wait](const errors::Error& failure) {
      auto silence = util::kube::ForwardUnanswered(port);
      if (!silence) return failure;
      return unanswered::GaveUp(wait, std::chrono::steady_clock::now() - silence->since,
                                &silence->error);
    };
    repo_clientset_ = reposerver::apiclient::NewRepoServerClientset(
        fmt::format("localhost:{}", *port), 60,
        reposerver::apiclient::TLSConfiguration{.disable_tls = false, .strict_validation = false},
        std::move(explain));
  });
  if (err_) return std::unexpected(*err_);
  return repo_clientset_->NewRepoServerClient();
}

// --- Starting the server ---------------------------------------------------------------------

errors::Result<kube::RestConfig> CoreRestConfig(
    std::shared_ptr<::vuvedu::cli::DeferredClientConfig>& client_config,
    std::string_view kube_context) {
  // The server's clients and both forwards act on the cluster of the same kube context.
  if (!client_config) {
    platform::cli::FlagSet scratch("core");
    auto values = ::vuvedu::cli::BindKubectlFlags(scratch);
    values->overrides.current_context = std::string(kube_context);
    client_config = std::make_shared<::vuvedu::cli::DeferredClientConfig>(values);
  }
  auto rest = client_config->ClientConfig();
  if (!rest) return std::unexpected(rest.error());
  // The user's own cluster is read at the service's client rate, as the clusters it manages
  // are: the library's default (5 a second, bursts of 10) would pace every command that makes
  // more than ten requests.
  const auto& tunables = application::v1alpha1::GetClientTunables();
  rest->qps = tunables.qps;
  rest->burst = tunables.burst;
  // A request the cluster sends nothing for fails no later than a wait that nothing answers
  // ends.
  const auto limit = unanswered::Limit();
  if (limit < RequestSilenceLimit(*rest)) {
    rest->idle_timeout =
        std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(limit));
  }
  return rest;
}

errors::Status TestAPI(const context::Context& ctx, const apiclient::ClientOptions& opts) {
  auto client = apiclient::NewClient(opts);
  if (!client)
    return std::unexpected(errors::Error::Wrap("failed to create API client", client.error()));
  auto conn = (*client)->NewVersionClient();
  if (!conn) {
    return std::unexpected(errors::Error::Wrap("failed to create version client", conn.error()));
  }
  auto version = conn->Call(ctx, apiclient::version::kVersion, grpc::Empty{});
  conn->Close();
  if (!version)
    return std::unexpected(errors::Error::Wrap("failed to get version", version.error()));
  return {};
}

errors::Result<std::function<void()>> MaybeStartLocalServer(
    const context::Context& ctx, apiclient::ClientOptions& opts, std::string_view kube_context,
    const int* port, const std::string* address,
    std::shared_ptr<::vuvedu::cli::DeferredClientConfig> client_config,
    std::optional<std::chrono::nanoseconds> start_limit, bool browser_access, bool keep_log_level) {
  // 1. Whether core mode applies at all.
  auto core = CoreModeRequested(opts);
  if (!core) return std::unexpected(core.error());
  if (!*core) return std::function<void()>();

  // 2. The process-wide state: quiet logs (but for a level the user named, and the warnings
  // about what the user gave), and in-cluster clusters reached through the local kubeconfig.
  if (!keep_log_level) ::vuvedu::cli::SetLogLevel("error");
  log::Default().SetShowInputWarnings(true);
  ::setenv("VUVEDU_FAKE_IN_CLUSTER", "true", 1);

  // 3. Address and port.
  const std::string host = address != nullptr ? *address : "localhost";
  int listen_port = port != nullptr ? *port : 0;
  // A port the system chooses stays held from here until the server takes the socket over,
  // so that no other process can take it while the server is being built.
  std::unique_ptr<server::Listener> chosen;
  if (listen_port == 0) {
    auto probe = server::StartListener(host, 0);
    if (!probe) {
      return std::unexpected(gofmt::Errorf("failed to listen on %q: %w",
                                           server::JoinHostPort(host, 0), probe.error()));
    }
    listen_port = (*probe)->Port();
    chosen = std::move(*probe);
  }

  // 4. The cluster connection: the kubeconfig's context unless a connection is given whole. A
  // connection given whole reaches the cluster's Redis and repository server too, so that the
  // forwards open where the server reads.
  const bool own_connection = client_config != nullptr;
  auto rest = CoreRestConfig(client_config, kube_context);
  if (!rest)
    return std::unexpected(errors::Error::Wrap("error creating client config", rest.error()));
  // Without a connection of its own, the forwards go through the server's: the kube context's,
  // with the same bound of a request the cluster sends nothing for.
  PortForwardFunc port_forward =
      own_connection ? ConfigPortForward(client_config)
                     : PortForwardFunc([rest = *rest](int target_port, const std::string& ns,
                                                      const std::string&,
                                                      const std::vector<std::string>& selectors) {
                         return util::kube::PortForwardWithConfig(target_port, ns, rest, selectors);
                       });

  // 5. The clients.
  auto app_clientset = kube::DynamicClient::New(*rest);
  if (!app_clientset) {
    return std::unexpected(
        errors::Error::Wrap("error creating app clientset", app_clientset.error()));
  }
  auto kube_clientset = kube::DynamicClient::New(*rest);
  if (!kube_clientset) {
    return std::unexpected(
        errors::Error::Wrap("error creating kubernetes clientset", kube_clientset.error()));
  }
  auto dynamic_clientset = kube::DynamicClient::New(*rest);
  if (!dynamic_clientset) {
    return std::unexpected(errors::Error::Wrap("error creating kubernetes dynamic clientset",
                                               dynamic_clientset.error()));
  }

  // 6. The control-plane namespace.
  auto ns = client_config->Namespace();
  if (!ns) return std::unexpected(errors::Error::Wrap("error getting namespace", ns.error()));

  // Every wait of the start on the cluster ends at this bound, and says so after a few seconds.
  const std::chrono::nanoseconds bound = start_limit.value_or(unanswered::Limit());
  const std::string cluster = "the cluster at " + rest->host;

  // 7. The in-memory Redis, with the cluster's Redis password when there is one.
  auto memory_redis = platform::redisserver::Server::Start({});
  if (!memory_redis) {
    return std::unexpected(
        errors::Error::Wrap("failed to start the in-memory Redis server", memory_redis.error()));
  }
  redis::Options redis_options;
  redis_options.addr = (*memory_redis)->Addr();
  // The first request to the cluster. One that gets no answer at all ends the start: the next
  // steps would each wait as long again for a cluster that says nothing.
  {
    const unanswered::Wait wait{.what = "the start of the in-process API server", .where = cluster};
    const auto limit = std::min(bound, RequestSilenceLimit(*rest));
    const auto asked = context::Clock::now();
    auto [lookup_ctx, end_lookup] = context::WithTimeout(ctx, limit);
    errors::Status looked_up;
    {
      WaitNotice notice(unanswered::WaitingLine(wait, nullptr, unanswered::GivingUpAfter(limit)),
                        limit);
      looked_up =
          SetOptionalRedisPasswordFromKubeConfig(lookup_ctx, **kube_clientset, *ns, redis_options);
    }
    const bool unanswered =
        !looked_up && !ctx.Done() &&
        (lookup_ctx.Done() || errors::CodeOf(looked_up.error()) == errors::Code::kDeadlineExceeded);
    end_lookup();
    if (unanswered) {
      ::vuvedu::cli::CheckError(
          unanswered::GaveUp(wait, context::Clock::now() - asked, &looked_up.error()));
    }
    if (!looked_up) {
      log::Warn(gofmt::Sprintf("Failed to fetch & set redis password for namespace %s: %v", *ns,
                               looked_up.error()));
    }
  }
  // The in-memory server takes the same password, or one of its own: no other process on the
  // machine gets at the session state.
  std::string memory_password = redis_options.password;
  if (memory_password.empty()) {
    auto random = rand::RandHex(32);
    if (!random) return std::unexpected(random.error());
    memory_password = *random;
  }
  (*memory_redis)->RequirePassword(memory_password);

  // 8. The application state cache, through the forward to the cluster's Redis.
  auto compression = cachepkg::CompressionTypeFromString(
      opts.redis_compression.empty() ? "gzip" : opts.redis_compression);
  if (!compression) return std::unexpected(compression.error());
  auto forward_cache = std::make_shared<ForwardCacheClient>(
      ForwardCacheClient::Options{.ns = *ns,
                                  .kube_context = std::string(kube_context),
                                  .compression = *compression,
                                  .redis_ha_proxy_name = opts.redis_ha_proxy_name,
                                  .redis_name = opts.redis_name,
                                  .redis_password = redis_options.password,
                                  .cluster = cluster,
                                  .port_forward = port_forward});
  auto app_state =
      cachepkg::appstate::NewCache(cachepkg::NewCache(forward_cache), kAppStateCacheExpiration);
  auto server_cache =
      server::cache::NewCache(app_state, cachepkg::Duration(0), cachepkg::Duration(0));

  // 9. The session store's client.
  redis::Options session_options;
  session_options.addr = (*memory_redis)->Addr();
  session_options.password = memory_password;
  auto redis_client = std::make_shared<redis::Client>(session_options);

  // 10. The repository server, through its forward.
  auto repo_clientset = std::make_shared<ForwardRepoClientset>(
      ForwardRepoClientset::Options{.ns = *ns,
                                    .kube_context = std::string(kube_context),
                                    .repo_server_name = opts.repo_server_name,
                                    .kube_clientset = *kube_clientset,
                                    .port_forward = port_forward});

  // 11-12. The server.
  server::VuveDUServerOpts server_opts;
  server_opts.disable_auth = true;
  server_opts.insecure = true;
  server_opts.namespace_ = *ns;
  server_opts.listen_host = host;
  server_opts.listen_port = listen_port;
  server_opts.app_clientset = *app_clientset;
  server_opts.kube_clientset = *kube_clientset;
  server_opts.dynamic_clientset = *dynamic_clientset;
  server_opts.repo_clientset = repo_clientset;
  server_opts.cache = server_cache;
  server_opts.redis_client = redis_client;
  server_opts.access_token = ProcessAccessToken();
  server_opts.access_token_cookie = browser_access;
  server_opts.settings_sync_limit = bound;
  // A dashboard's browser ends its own requests, as any server's client does.
  if (!browser_access) {
    server_opts.caller_reports_failures = true;
    server_opts.unanswered_wait_limit = unanswered::Limit();
    server_opts.unanswered_wait_notice = SayOnStandardError;
  }
  // The server and everything it starts (its settings caches, informers, settings watch and
  // RBAC loader) run under a context of their own, which ends when the server's run does: a
  // shutdown, or a stop for a restart, leaves nothing of it reading the cluster.
  auto [run_ctx, end_run] = context::WithCancel(ctx);
  auto built = server::BuildServer(run_ctx, server_opts, {});
  if (!built) {
    // No settings in the namespace: most often the kubeconfig's namespace is not the one the
    // service is installed in.
    if (kube::IsNotFound(built.error())) {
      std::string context_name(kube_context);
      if (context_name.empty()) {
        if (auto raw = client_config->RawConfig()) context_name = raw->current_context;
      }
      ::vuvedu::cli::CheckError(errors::Error(gofmt::Sprintf(
          "%s: core mode reads the Vorn CD settings from namespace %q, the namespace of kube "
          "context %q; choose another context with --kube-context, or set the namespace of "
          "this one (kubectl config set-context %s --namespace=...)",
          built.error().message(), *ns, context_name, context_name)));
    }
    ::vuvedu::cli::CheckError(built.error());
  }
  std::shared_ptr<server::VuveDUServer> srv = std::move(*built);
  srv->Init(run_ctx);
  auto listeners = srv->Listen(std::move(chosen));
  if (!listeners)
    return std::unexpected(errors::Error::Wrap("failed to listen", listeners.error()));
  const std::string server_addr = gofmt::Sprintf("%s:%d", host, listen_port);
  auto run_ended = std::make_shared<RunEnded>();
  {
    std::lock_guard lock(servers_mu);
    Servers().push_back({.srv = srv,
                         .run = run_ended,
                         .shared = port == nullptr && address == nullptr && !own_connection,
                         .kube_context = std::string(kube_context),
                         .addr = server_addr});
  }
  // The in-memory Redis lives as long as the server that uses it. The shutdown returns once
  // the server's run has.
  std::shared_ptr<platform::redisserver::Server> memory(std::move(*memory_redis));
  std::thread([srv, run_ctx, end_run, memory, run_ended,
               listeners = std::make_shared<server::Listeners>(std::move(*listeners))]() mutable {
    srv->Run(run_ctx, std::move(*listeners));
    end_run();
    std::lock_guard lock(run_ended->mu);
    run_ended->ended = true;
    run_ended->cv.notify_all();
  }).detach();

  // 13. The options now point at it.
  PointAt(opts, *srv, server_addr);

  // 14. Wait for the project cache, and for the cluster cache, which the server's run waits for
  // before it serves as available. The application caches fill when a call first reads them.
  const std::pair<kube::SharedIndexInformer*, const char*> caches[] = {
      {&srv->ProjectInformer(), "projects"}, {&srv->ClusterInformer().Informer(), "clusters"}};
  for (const auto& [informer, kind] : caches) {
    const unanswered::Wait wait{.what = gofmt::Sprintf("the list of %s in namespace %q", kind, *ns),
                                .where = cluster};
    if (auto synced = informer->WaitForFirstList(ctx, StartCacheWait(wait, bound, kind)); !synced) {
      ::vuvedu::cli::Fatal(
          1, errors::Error::Wrap("Timed out waiting for project cache to sync", synced.error()));
    }
  }

  // 15. Probe until it answers.
  std::function<void()> shutdown = [end_run, run_ended] {
    end_run();
    std::unique_lock lock(run_ended->mu);
    run_ended->cv.wait_for(lock, kShutdownWait, [&] { return run_ended->ended; });
  };
  errors::Status probe;
  for (int attempt = 0; attempt < kProbeTries; ++attempt) {
    probe = TestAPI(ctx, opts);
    if (probe) return shutdown;
    ctx.WaitFor(kProbePause);
  }
  return std::unexpected(errors::Error::Wrap("all retries failed", probe.error()));
}

std::vector<std::shared_ptr<server::VuveDUServer>> LocalServers() {
  std::lock_guard lock(servers_mu);
  std::vector<std::shared_ptr<server::VuveDUServer>> out;
  for (const auto& started : Servers()) out.push_back(started.srv);
  return out;
}

namespace {

// The Kubernetes client of the server started here that `client` calls, if any.
std::shared_ptr<kube::DynamicClient> LocalServerCluster(const apiclient::Client& client) {
  std::lock_guard lock(servers_mu);
  for (const auto& started : Servers()) {
    if (started.addr == client.server_addr()) return started.srv->opts().kube_clientset;
  }
  return nullptr;
}

}  // namespace

std::string ServerDescription(const apiclient::Client& client) {
  if (auto cluster = LocalServerCluster(client)) {
    return "the cluster at " + cluster->rest()->config().host;
  }
  return "the API server at " + client.server_addr();
}

std::function<errors::Status(const context::Context&)> ClusterProbe(
    const apiclient::Client& client) {
  auto cluster = LocalServerCluster(client);
  if (!cluster) return nullptr;
  return [cluster](const context::Context& ctx) -> errors::Status {
    auto answer = cluster->rest()->Get().AbsPath("/version").DoRaw(ctx);
    if (!answer) return std::unexpected(answer.error());
    return {};
  };
}

namespace {

// Whether the user named the log level: the `loglevel` flag on the command line or in
// VUVEDU_OPTS.
bool LogLevelNamed(const cli::Command& cmd) {
  const cli::Flag* level = cmd.Flags().Lookup("loglevel");
  return (level != nullptr && level->changed) || !config::GetFlag("loglevel", "").empty();
}

}  // namespace

std::shared_ptr<apiclient::Client> NewClientOrDie(apiclient::ClientOptions& opts,
                                                  const cli::Command& cmd) {
  // The kube context: the command's own flag, else the global one, else the current context.
  std::string kube_context = initialize::RetrieveContextIfChanged(cmd.Flags().Lookup("context"));
  if (kube_context.empty()) kube_context = opts.kube_overrides.current_context;
  std::optional<std::chrono::nanoseconds> sync_limit;
  if (auto text = initialize::RetrieveContextIfChanged(cmd.Flags().Lookup("request-timeout"));
      !text.empty()) {
    auto timeout = ::vuvedu::cli::ParseRequestTimeout(text);
    if (!timeout) ::vuvedu::cli::Fatal(1, timeout.error());
    if (timeout->count() > 0) sync_limit = *timeout;
  }
  auto core = CoreModeRequested(opts);
  if (core && *core) EndCommandOnStopSignals();
  // A command's later clients (`app get` reads the project through a second one) use the server
  // its first one started: one more server would list and watch everything again.
  std::optional<StartedServer> shared = core && *core ? SharedServer(kube_context) : std::nullopt;
  if (shared) {
    PointAt(opts, *shared->srv, shared->addr);
  } else if (auto started =
                 MaybeStartLocalServer(cmd.Context(), opts, kube_context, nullptr, nullptr, nullptr,
                                       sync_limit, false, LogLevelNamed(cmd));
             !started) {
    ::vuvedu::cli::Fatal(1, started.error());
  }
  auto client = apiclient::NewClient(opts, {.port_forward = util::kube::PortForward});
  if (!client) ::vuvedu::cli::Fatal(1, client.error());
  return *client;
}

}  // namespace vuvedu::headless
