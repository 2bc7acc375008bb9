// Opening the ports, serving and shutting down.
#include <openssl/crypto.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "common/common.h"
#include "common/version.h"
#include "pkg/apiclient/client_options.h"
#include "server/extension/manager.h"
#include "server/grpc_sink.h"
#include "server/http_server.h"
#include "server/net.h"
#include "server/project/project.h"
#include "server/root_path.h"
#include "server/run_state.h"
#include "server/server.h"
#include "server/services.h"
#include "server/signals.h"
#include "util/cli/fatal.h"
#include "util/dex/config.h"
#include "util/dex/tls.h"
#include "util/gofmt/gofmt.h"
#include "util/grpc/dial.h"
#include "util/http/http.h"
#include "util/httpserver/httpserver.h"
#include "util/log/log.h"
#include "util/rbac/policy_loader.h"
#include "util/settings/cluster_informer.h"
#include "util/settings/settings.h"
#include "util/settingswatch/settings_watch.h"
#include "util/webhook/webhook.h"

namespace vuvedu::server {

namespace {

int MaxMessageSize() {
  static const int size = grpc::MaxMessageSizeFromEnv(200);
  return size;
}

bool SameToken(std::string_view given, const std::string& token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of the cookie `name` in the request's Cookie headers, or "".
std::string CookieValue(const http::Header& header, std::string_view name) {
  auto it = header.find("Cookie");
  if (it == header.end()) return "";
  for (const auto& line : it->second) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
    }
  }
  return "";
}

// The access token a query carries, and the query without it.
std::pair<std::optional<std::string>, std::string> TakeQueryToken(std::string_view query) {
  std::optional<std::string> token;
  std::string kept;
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view field = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    size_t eq = field.find('=');
    if (http::QueryUnescape(field.substr(0, eq)) == apiclient::kAccessTokenKey) {
      token = eq == std::string_view::npos ? "" : http::QueryUnescape(field.substr(eq + 1));
      continue;
    }
    if (!kept.empty()) kept += '&';
    kept += field;
  }
  return {token, kept};
}

void Refuse(httpserver::Response& response) {
  response.status = 401;
  response.body = "this server answers only the program that started it\n";
}

// Wraps `next` so that requests whose header kAccessTokenKey is not `token` are answered 401
// and go no further. An empty token lets every request through. With `cookie`, the token is
// also taken from the cookie of that name, which a request carrying it in its query is given
// (see VuveDUServerOpts::access_token_cookie); a request let in by its cookie goes on with the
// header set, so that the gRPC-web bridge and the gateway pass it on as call metadata.
httpserver::Handler RequireAccessToken(std::string token, httpserver::Handler next,
                                       bool cookie = false) {
  if (token.empty()) return next;
  return [token = std::move(token), next = std::move(next), cookie](
             const httpserver::Request& request, httpserver::Response& response) {
    if (SameToken(http::HeaderGet(request.header, apiclient::kAccessTokenKey), token)) {
      next(request, response);
      return;
    }
    if (!cookie) return Refuse(response);
    if (auto [given, rest] = TakeQueryToken(request.query); given) {
      if (!SameToken(*given, token)) return Refuse(response);
      // Only a path of this server: "//host" would send the browser elsewhere.
      std::string location = request.path;
      if (location.empty() || location[0] != '/' || location.starts_with("//") ||
          location.starts_with("/\\")) {
        location = "/";
      }
      if (!rest.empty()) location += "?" + rest;
      response.status = 303;
      response.header["Location"] = {location};
      response.header["Set-Cookie"] = {fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                   apiclient::kAccessTokenKey, token)};
      response.header["Cache-Control"] = {"no-store"};
      return;
    }
    if (!SameToken(CookieValue(request.header, apiclient::kAccessTokenKey), token)) {
      return Refuse(response);
    }
    httpserver::Request with_header = request;
    with_header.header[apiclient::kAccessTokenKey] = {token};
    next(with_header, response);
  };
}

// Runs `task` on a thread of its own that the server's destructor waits for.
void StartRunTask(const std::shared_ptr<RunState>& state, std::function<void()> task) {
  state->Begin();
  std::thread([state, task = std::move(task)]() mutable {
    task();
    // What the task holds (the service set, among others) goes before the server is told the
    // task ended: once it is, the server may be destroyed, and its informers with it.
    task = nullptr;
    state->End();
  }).detach();
}

// Runs `serve` as a task of the run and logs how it ended under `name`. What it holds (the
// servers, and through their handlers the services) goes before the server may be destroyed.
void StartServingTask(const std::shared_ptr<RunState>& state, std::string name,
                      std::function<errors::Status()> serve) {
  StartRunTask(state, [name = std::move(name), serve = std::move(serve)] {
    VuveDUServer::CheckServeErr(name, serve());
  });
}

// Serves `handler` on `io`, with the API's message size as the body limit, except for the
// paths of `path_limits`. Each request counts as work of the run (`state`): the shutdown
// stops waiting for a handler at its time limit, but the server is not destroyed under one
// that still runs, since routes and services use its parts.
std::shared_ptr<httpserver::Server> NewHTTPServer(
    const std::shared_ptr<RunState>& state, std::shared_ptr<IOThread> io,
    httpserver::Handler handler, std::map<std::string, std::size_t, std::less<>> path_limits = {}) {
  auto counted = [state, handler = std::move(handler)](const httpserver::Request& request,
                                                       httpserver::Response& response) {
    state->Begin();
    struct EndOnReturn {
      RunState& state;
      ~EndOnReturn() { state.End(); }
    } end_on_return{*state};
    handler(request, response);
  };
  return std::make_shared<httpserver::Server>(
      std::move(io), std::move(counted),
      httpserver::Options{.max_body_bytes = static_cast<std::size_t>(MaxMessageSize()),
                          .max_body_bytes_by_path = std::move(path_limits)});
}

// The webhook takes payloads up to its own limit, which the settings may set above the API's
// message size; the path is as requests send it, under the root path.
std::map<std::string, std::size_t, std::less<>> WebhookBodyLimit(const VuveDUServiceSet& set,
                                                                 std::string_view root_path) {
  if (!set.webhook_handler) return {};
  const std::int64_t limit = set.webhook_handler->max_payload_bytes();
  if (limit <= MaxMessageSize()) return {};
  while (root_path.starts_with('/')) root_path.remove_prefix(1);
  while (root_path.ends_with('/')) root_path.remove_suffix(1);
  std::string path = root_path.empty() ? "" : "/" + std::string(root_path);
  return {{path + "/api/webhook", static_cast<std::size_t>(limit)}};
}

}  // namespace

// What Run started, for the shutdown routine.
struct VuveDUServer::Serving {
  std::shared_ptr<IOThread> io;
  std::shared_ptr<grpc::Server> grpc;
  std::shared_ptr<ServeEnd> grpc_end;
  std::shared_ptr<httpserver::Server> http;   // the main server, or the redirect server with TLS
  std::shared_ptr<httpserver::Server> https;  // with TLS only
  std::shared_ptr<httpserver::Server> metrics;
  std::shared_ptr<Mux> tcpm;
  std::shared_ptr<Mux> tlsm;  // with TLS only
  // The time limit of the shutdown, once it began, and its length.
  std::optional<context::Context> limit;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};

  // The HTTP servers go without waiting for their handlers past the shutdown's limit: a
  // handler that never returns must not hold the end of the server (it was told to end, its
  // request's context is done).
  ~Serving() {
    const context::Context until =
        limit ? *limit : context::WithTimeout(context::Background(), timeout).first;
    for (const auto& server : {http, https, metrics}) {
      if (server) server->CloseWithin(until);
    }
    if (tlsm) tlsm->Close();
    if (tcpm) tcpm->Close();
    // The completions that closing queued (aborted accepts and reads) hold the servers, and
    // through them the I/O thread: they run before this lets go of it, so that the thread is
    // stopped and joined here rather than left to end by itself when its last holder goes.
    if (io) io->RunAndWait([] {});
  }
};

void VuveDUServer::CheckServeErr(std::string_view name, const errors::Status& status) {
  if (!status && !errors::Is(status.error(), ServerClosed())) {
    log::Error(gofmt::Sprintf("Error received from server %s: %v", name, status.error()));
  } else {
    log::Info(gofmt::Sprintf("Graceful shutdown of %s initiated", name));
  }
}

errors::Result<Listeners> VuveDUServer::Listen(std::unique_ptr<Listener> main) {
  Listeners out;
  if (main) {
    out.main = std::move(main);
  } else {
    auto opened = StartListener(opts_.listen_host, opts_.listen_port);
    if (!opened) return std::unexpected(opened.error());
    out.main = std::move(*opened);
  }
  auto metrics = StartListener(opts_.listen_host, opts_.metrics_port);
  if (!metrics) {
    out.main->Close();
    return std::unexpected(metrics.error());
  }
  out.metrics = std::move(*metrics);

  return out;
}

void VuveDUServer::Run(const context::Context& ctx, Listeners listeners) {
  run_state_->Begin();
  try {
    RunServing(ctx, listeners);
  } catch (const std::exception& e) {
    log::WithField("trace", std::string(e.what()))
        .Error(std::string("Recovered from panic: ") + e.what());
    terminate_requested_ = true;
    Shutdown();
  }
  StopInformers();
  run_state_->End();
}

std::shared_ptr<settingswatch::SettingsWatch> VuveDUServer::StartSettingsWatch() {
  auto read = settings_mgr_->GetSettings();
  if (read.settings) SetSettings(read.settings);
  auto current = Settings();
  settingswatch::Hooks hooks;
  hooks.insecure = opts_.insecure;
  // Dex is generated as it is served: without TLS when the server has no Dex TLS settings or
  // they switch TLS off.
  const bool dex_without_tls = !opts_.dex_tls_config || opts_.dex_tls_config->disable_tls;
  hooks.dex_config = [dex_without_tls](const ::vuvedu::settings::VuveDUSettings& s) {
    return dex::GenerateDexConfigYAML(s, dex_without_tls);
  };
  hooks.install = [this](std::shared_ptr<const ::vuvedu::settings::VuveDUSettings> next) {
    SetSettings(std::move(next));
  };
  // Called from the watch's task, which starts after the service set is made.
  hooks.update_extensions = [this](const ::vuvedu::settings::VuveDUSettings& next) {
    auto manager = service_set_ ? service_set_->extension_manager : nullptr;
    return manager ? manager->UpdateExtensionRegistry(next) : errors::Status();
  };
  hooks.restart = [restart = request_restart_, stop = stop_ch_] {
    // Before the signal: whoever sees the server go already knows why.
    restart();
    stop->TrySend(kGracefulRestartSignal);
  };
  auto watch = settingswatch::SettingsWatch::Start(*settings_mgr_, *current, std::move(hooks));
  cli::CheckError(watch);
  return std::move(*watch);
}

void VuveDUServer::RunServing(const context::Context& ctx, Listeners& listeners) {
  auto serving = std::make_shared<Serving>();
  serving->io = std::make_shared<IOThread>();
  serving->timeout = shutdown_timeout_;
  const std::string& token = opts_.access_token;

  // The metrics server; its routes hang on metrics_router().
  serving->metrics = NewHTTPServer(
      run_state_, serving->io,
      RequireAccessToken(
          token, [mux = metrics_router_](const httpserver::Request& req,
                                         httpserver::Response& res) { mux->Serve(req, res); }));

  // The settings watch subscribes before anything is built from the settings, and starts from
  // the record it reads then: a change made from here on is compared, not missed.
  std::shared_ptr<settingswatch::SettingsWatch> watch = StartSettingsWatch();

  // The services, then the gRPC server over them, and the HTTP routes beside it.
  service_set_ = NewServiceSet(*this, ctx);
  // Token lists in agreement before the first call is served; a failure ends the process.
  cli::CheckError(service_set_->project_service->NormalizeProjs());
  RegisterHTTPRoutes(*this);
  auto grpc_server = grpc::Server::Start(
      registry_, {.external_connections = true,
                  .max_send_message_size = MaxMessageSize(),
                  .max_receive_message_size = MaxMessageSize(),
                  .min_client_ping_interval = std::chrono::duration_cast<std::chrono::milliseconds>(
                      common::GetGRPCKeepAliveEnforcementMinimum()),
                  .connection_timeout = std::chrono::seconds(300)});
  if (!grpc_server) throw std::runtime_error(grpc_server.error().message());
  serving->grpc = std::move(*grpc_server);
  serving->grpc_end = std::make_shared<ServeEnd>();

  // The settings watch and the RBAC policy loader, until this run ends.
  auto [tasks_ctx, end_tasks] = context::WithCancel(ctx);
  struct EndTasks {
    context::CancelFunc cancel;
    ~EndTasks() { cancel(); }
  } end_tasks_on_return{end_tasks};
  StartRunTask(run_state_, [tasks_ctx, watch] {
    auto st = watch->Run(tasks_ctx);
    if (!st && !tasks_ctx.Done()) cli::CheckError(st);
  });
  // The loader's first reading is part of the start: the listeners are served only after it
  // (below), so that a config map that does not apply ends the process before any call, with
  // its own message, rather than under a call being served. The wait ends with the run too.
  auto [rbac_read, rbac_read_done] = context::WithCancel(tasks_ctx);
  StartRunTask(run_state_, [tasks_ctx, set = service_set_, rbac_read_done] {
    auto st =
        rbac::RunRBACPolicyLoader(tasks_ctx, *set->enforcer, *set->policy_enforcer, rbac_read_done);
    // A first reading that failed because the run already ended is no reason to stop.
    if (!st && !tasks_ctx.Done()) cli::CheckError(st);
    rbac_read_done();
  });

  // The HTTP servers and the multiplexers in front of them.
  const bool use_tls = UseTLS();
  healthz::Check health = [this](const httpserver::Request& r) {
    return HealthCheck(r.context, r.query);
  };
  httpserver::Handler main_handler = RequireAccessToken(
      token,
      WithRootPath([switcher = switcher_](const httpserver::Request& req,
                                          httpserver::Response& res) { switcher->Serve(req, res); },
                   opts_.root_path, health),
      opts_.access_token_cookie);
  serving->tcpm = std::make_shared<Mux>(serving->io);
  Sink grpc_sink = GRPCSink(serving->io, serving->grpc);
  if (use_tls) {
    serving->http = NewHTTPServer(
        run_state_, serving->io,
        RequireAccessToken(
            token, WithRootPath(RedirectToHTTPS(opts_.root_path), opts_.root_path, health)));
    serving->https = NewHTTPServer(run_state_, serving->io, main_handler,
                                   WebhookBodyLimit(*service_set_, opts_.root_path));
    serving->tlsm = std::make_shared<Mux>(serving->io);
    serving->tlsm->Route(Rule::kHTTP1, HTTPSink(serving->https));
    serving->tlsm->Route(Rule::kGRPC, grpc_sink);
    auto tls = NewServerTLSContext(
        [this]() -> std::shared_ptr<const tls::KeyPair> {
          auto current = Settings();
          return current ? current->certificate : nullptr;
        },
        opts_.tls_config_customizer);
    serving->tcpm->Route(Rule::kHTTP1, HTTPSink(serving->http));
    serving->tcpm->Route(Rule::kAny, TLSHandshakeSink(tls, serving->tlsm));
  } else {
    serving->http = NewHTTPServer(run_state_, serving->io, main_handler,
                                  WebhookBodyLimit(*service_set_, opts_.root_path));
    serving->tcpm->Route(Rule::kHTTP1, HTTPSink(serving->http));
    serving->tcpm->Route(Rule::kGRPC, grpc_sink);
  }

  auto current = Settings();
  log::Info(gofmt::Sprintf(
      "vuvedu %s serving on port %d (url: %s, tls: %v, namespace: %s, sso: %v)",
      common::GetVersion().String(), opts_.listen_port, current ? current->url : std::string(),
      use_tls, opts_.namespace_, current && current->IsSSOConfigured()));
  log::Info(gofmt::Sprintf("Enabled application namespace patterns: %s",
                           AllowedApplicationNamespacesAsString()));

  StartServingTask(run_state_, "grpcS", [end = serving->grpc_end] { return end->Wait(); });
  StartServingTask(run_state_, "httpS", [s = serving->http] { return s->Serve(); });
  if (use_tls) {
    StartServingTask(run_state_, "httpsS", [s = serving->https] { return s->Serve(); });
    StartServingTask(run_state_, "tlsm", [m = serving->tlsm] { return m->ServeHandedIn(); });
  }
  rbac_read.Wait();
  // The sockets are handed over here rather than on the serving threads: a stop that comes
  // before those threads run must still find them to close, or the ports would stay open after
  // the run reported its end.
  errors::Status main_listening = std::unexpected(errors::Error("no listener"));
  if (listeners.main) main_listening = serving->tcpm->Listen(listeners.main->Release());
  errors::Status metrics_listening;
  if (listeners.metrics) metrics_listening = serving->metrics->Listen(listeners.metrics->Release());
  StartServingTask(run_state_, "tcpm", [m = serving->tcpm, main_listening] {
    return main_listening ? m->ServeHandedIn() : main_listening;
  });
  StartServingTask(run_state_, "metrics", [s = serving->metrics, metrics_listening] {
    return metrics_listening ? s->Serve() : metrics_listening;
  });

  // The wait ends early only when the run's context ends: at its deadline, which is fatal, or
  // because the run is being stopped (a server run in-process is stopped that way, possibly
  // before its caches synced), and then the run goes straight to its shutdown below instead of
  // ending the process that stopped it.
  if (!kube::WaitForCacheSync(ctx, {proj_informer_.get(), &cluster_informer_->Informer()})) {
    auto why = ctx.Err();
    if (!why || errors::Is(*why, context::DeadlineExceeded())) {
      cli::Fatal(1, "Timed out waiting for project cache to sync");
    }
    log::Info("API Server stopped before its caches synced");
  }

  {
    std::lock_guard lock(shutdown_mu_);
    shutdown_ = [this, ctx, serving] { ShutdownServing(ctx, serving); };
  }
  NotifyStopSignals(stop_ch_);
  available_ = true;

  auto sig = stop_ch_->Recv(ctx);
  StopNotify(stop_ch_);
  if (sig) {
    log::Info(gofmt::Sprintf("API Server received signal: %s", sig->text));
    if (sig->text != kGracefulRestartSignal.text) terminate_requested_ = true;
  } else {
    log::Info(gofmt::Sprintf("API Server: %s", ctx.Err().value_or(context::Canceled())));
    terminate_requested_ = true;
  }
  Shutdown();
}

void VuveDUServer::ShutdownServing(const context::Context& run_ctx,
                                   std::shared_ptr<Serving> serving) {
  log::Info("API Server shutdown initiated. Shutting down servers...");
  available_ = false;
  const std::chrono::milliseconds timeout = shutdown_timeout_;
  auto [ctx, cancel] = context::WithTimeout(run_ctx, timeout);
  serving->limit = ctx;

  // Each step on a thread of its own; they count down as they end. A step that ends only
  // after the time limit (the gRPC step, once it cancelled the calls still running) did not
  // end in time, however soon after the limit this thread looks.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    int left = 0;
    bool late = false;
  };
  auto pending = std::make_shared<Pending>();
  auto step = [pending, ctx, state = run_state_](std::function<void()> work) {
    {
      std::lock_guard lock(pending->mu);
      ++pending->left;
    }
    StartRunTask(state, [pending, ctx, work = std::move(work)]() mutable {
      work();
      work = nullptr;
      std::lock_guard lock(pending->mu);
      --pending->left;
      if (ctx.Done()) pending->late = true;
      pending->cv.notify_all();
    });
  };
  auto shut_http = [ctx](std::shared_ptr<httpserver::Server> server, const char* what) {
    if (auto st = server->Shutdown(ctx); !st) {
      log::Error(gofmt::Sprintf("Error shutting down %s server: %s", what, st.error()));
    }
  };
  step([shut_http, s = serving->http] { shut_http(s, "http"); });
  if (serving->https) step([shut_http, s = serving->https] { shut_http(s, "https"); });
  step([s = serving, ctx] {
    // Calls still running at the time limit (open watch streams, log follows) are cancelled
    // then, at once when the limit has passed already (the run's context ended): the stop is
    // over within its limit, and the server can go.
    auto left = std::chrono::milliseconds(0);
    if (auto deadline = ctx.Deadline(); deadline && !ctx.Done()) {
      left = std::max(left, std::chrono::duration_cast<std::chrono::milliseconds>(
                                *deadline - context::Clock::now()));
    }
    s->grpc->Shutdown(left);
    s->grpc_end->Finish(std::unexpected(ServerClosed()));
  });
  step([shut_http, s = serving->metrics] { shut_http(s, "metrics"); });
  if (serving->tlsm) step([m = serving->tlsm] { m->Close(); });
  step([m = serving->tcpm] { m->Close(); });

  // Registered before the lock is taken: on an ended context the callback runs at once.
  auto handle = ctx.OnDone([pending] {
    std::lock_guard lock(pending->mu);
    pending->cv.notify_all();
  });
  bool all_ended = false;
  {
    std::unique_lock lock(pending->mu);
    pending->cv.wait(lock, [&] { return pending->left == 0 || ctx.Done(); });
    all_ended = pending->left == 0 && !pending->late;
  }
  ctx.RemoveOnDone(handle);
  if (all_ended) {
    log::Info("All servers were gracefully shutdown. Exiting...");
  } else {
    log::Warn("Graceful shutdown timeout. Exiting...");
    // The requests still running are told to end (their contexts end), without a wait: the
    // server's destruction waits for their handlers.
    for (const auto& server : {serving->http, serving->https, serving->metrics}) {
      if (server) server->CloseWithin(ctx);
    }
  }
  cancel();
}

}  // namespace vuvedu::server
