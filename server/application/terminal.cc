/*
 * Serves a shell in a pod's container over a websocket. The handler first checks the request's
 * parameters, the caller's rights, the application and the pod, and answers refusals as plain
 * HTTP; then it upgrades the connection. From there three threads share one session: the handler's
 * thread runs a shell and sends its output, a reader passes the client's input to the current
 * shell, and a third sends pings. The token and the rights are checked again around each message
 * read, so a terminal ends when its rights are withdrawn. At the end the socket is closed before
 * the threads are joined.
 */
#include "server/application/terminal.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/kube/dynamic.h"
#include "platform/kube/exec.h"
#include "platform/kube/names.h"
#include "platform/kube/status.h"
#include "server/application/application.h"
#include "server/application/internal.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/httpserver/websocket.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/security/security.h"
#include "util/session/session.h"
#include "util/settings/record.h"
#include "util/vorn/names.h"

namespace vuvedu::server::application {

namespace {
// Named apart from the other units of the service, which share one unity unit with this one.
namespace terminal {

using nlohmann::json;

// The ASCII control character that Ctrl-D sends; a shell on a terminal takes it as the end of its
// input.
constexpr char kEndOfTransmission[] = "\x04";
constexpr auto kKeepaliveInterval = std::chrono::seconds(5);
constexpr char kReconnectMessage[] = "\nReconnect because the token was refreshed...\n";
constexpr char kPermissionDeniedMessage[] = "Permission denied";
constexpr int kReconnectCode = 1;

// Adds to the body instead of replacing it, and ends the text with a newline.
void Answer(httpserver::Response& w, int status, std::string_view text) {
  w.status = status;
  w.body += std::string(text) + "\n";
}

// Wraps text for the client as JSON. Shell output is arbitrary bytes and a chunk may end in the
// middle of a UTF-8 character; the `replace` handler turns such bytes into U+FFFD, where the
// default one would throw.
std::string TerminalMessage(std::string_view operation, std::string_view data, uint16_t rows = 0,
                            uint16_t cols = 0) {
  // The keys in this order, always all four.
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["operation"] = operation;
  m["data"] = data;
  m["rows"] = rows;
  m["cols"] = cols;
  return m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Lower(std::string text) {
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What one read of the client hands to the shell's input.
struct Input {
  std::string data;
  std::optional<errors::Error> err;  // input ends
};

// One open terminal: the websocket and the caller it belongs to.
class TerminalSession {
 public:
  TerminalSession(context::Context ctx, std::unique_ptr<httpserver::WebSocket> ws,
                  std::string token, std::string rbac_name, const TerminalOptions& opts,
                  log::Entry entry)
      : ctx_(std::move(ctx)),
        ws_(std::move(ws)),
        token_(std::move(token)),
        rbac_name_(std::move(rbac_name)),
        opts_(opts),
        entry_(std::move(entry)) {}

  // The next input for the shell: text typed, nothing (a resize, handed to `resize`, or input
  // held back from a stale token), or the end of input with the end-of-transmission byte.
  Input Read(const std::function<void(uint16_t width, uint16_t height)>& resize) {
    // Checked before waiting for a message, so that a withdrawn right ends the terminal without
    // another message from the client.
    if (auto denied = Recheck()) return *denied;
    std::string raw;
    {
      std::lock_guard lock(read_mu_);
      auto message = ws_->Read();
      if (!message) {
        const int code = ws_->CloseCode();
        // 1000, 1001, 1005 and 1006 are the usual ways for a websocket to end: normal, going away,
        // no status and abnormal. The code affects only the wording of the log; the input ends in
        // each case.
        if (code != 0 && code != 1001 && code != 1006 && code != 1000 && code != 1005) {
          entry_.Errorf("unexpected closer error: %v", message.error().message());
        } else {
          entry_.Errorf("read message error: %v", message.error().message());
        }
        return {kEndOfTransmission, message.error()};
      }
      raw = std::move(message->data);
    }
    // The rights are checked again now that the message is here, so that input typed after a
    // right was withdrawn never reaches the shell.
    if (auto denied = Recheck()) return *denied;
    // The message is dropped, a resize included, but no error is set, so the reader goes on until
    // the client leaves to reconnect.
    if (stale_token_) return {};
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // object and so takes the same path as a JSON array or number.
    auto parsed = json::parse(raw, nullptr, false);
    if (!parsed.is_object()) {
      errors::Error err("invalid terminal message");
      entry_.Errorf("read parse message err: %v", err.message());
      return {kEndOfTransmission, err};
    }
    const std::string operation = jsonread::String(parsed, "operation");
    if (operation == "stdin") return {jsonread::String(parsed, "data"), std::nullopt};
    if (operation == "resize") {
      // Reads one side of the window size. A missing, negative or fractional value gives 0, and a
      // large one is capped, so 70000 becomes 65535 instead of wrapping round to 4464.
      auto dimension = [&](const char* key) -> uint16_t {
        auto it = parsed.find(key);
        if (it == parsed.end() || !it->is_number_unsigned()) return 0;
        return static_cast<uint16_t>(std::min<uint64_t>(it->get<uint64_t>(), 65535));
      };
      // Columns go first because the callback takes width before height.
      resize(dimension("cols"), dimension("rows"));
      return {};
    }
    return {kEndOfTransmission,
            errors::Error(gofmt::Sprintf("unknown message type %s", operation))};
  }

  // The shell's output (and error output) to the client.
  errors::Status Write(std::string_view data) {
    std::lock_guard lock(write_mu_);
    auto st = ws_->WriteText(TerminalMessage("stdout", data));
    if (!st) entry_.Errorf("write message err: %v", st.error().message());
    return st;
  }

  // Pings every interval until the session is done or a ping fails.
  void Keepalive() {
    // Waits on the condition variable instead of sleeping, so Done ends the wait at once and the
    // handler need not sit out the interval before joining this thread.
    std::unique_lock lock(done_mu_);
    while (!done_) {
      if (done_cv_.wait_for(lock, kKeepaliveInterval, [this] { return done_; })) break;
      // Released during the ping: a slow write would otherwise hold up Done, which needs the same
      // mutex.
      lock.unlock();
      errors::Status st;
      {
        std::lock_guard write(write_mu_);
        st = ws_->Ping("ping");
      }
      if (!st) {
        entry_.Errorf("ping message err: %v", st.error().message());
        entry_.Errorf("ping error: %v", st.error().message());
        return;
      }
      lock.lock();
    }
  }

  void Done() {
    {
      // The flag is set under the mutex; otherwise the notification could fall between the check
      // of the flag and the wait, and be missed.
      std::lock_guard lock(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
  }
  void Close() { ws_->Close(); }

 private:
  // The token and rights checks before a message is passed on: nothing when they pass.
  std::optional<Input> Recheck() {
    if (opts_.disable_auth) return std::nullopt;
    if (!stale_token_) {
      auto verified = opts_.session_manager->VerifyToken(ctx_, token_);
      // A token that fails verification and one that has been renewed are treated alike: both make
      // the client reconnect, first with a text to show and then with a code message.
      if (verified.err || !verified.new_token.empty()) {
        // Sent once: the client is to reconnect with the new token, and what it sends until
        // then is not passed on.
        stale_token_ = true;
        // This runs on the reader's thread while the shell's output and the pings are written from
        // two others. Both messages go out under one lock, so no output comes between them.
        std::lock_guard lock(write_mu_);
        auto st = ws_->WriteText(TerminalMessage("stdout", kReconnectMessage));
        if (st) st = ws_->WriteText(json{{"Code", kReconnectCode}}.dump());
        if (!st) {
          entry_.Errorf("write message err: %v", st.error().message());
          return Input{kEndOfTransmission, st.error()};
        }
        return std::nullopt;
      }
    }
    // The same two rights that ServeHTTP asks for before the upgrade: reading the application,
    // then creating an exec. The second is asked only if the first is granted.
    auto allowed =
        opts_.service->rbac().EnforceErr(ctx_, kResourceApplications, kActionGet, rbac_name_);
    if (allowed)
      allowed = opts_.service->rbac().EnforceErr(ctx_, kResourceExec, kActionCreate, rbac_name_);
    if (allowed) return std::nullopt;
    {
      std::lock_guard lock(write_mu_);
      if (auto st = ws_->WriteText(TerminalMessage("stdout", kPermissionDeniedMessage)); !st) {
        entry_.Errorf("permission denied message err: %v", st.error().message());
      }
    }
    // The input ends even if the notice could not be sent.
    return Input{kEndOfTransmission, servicekit::ErrPermissionDenied()};
  }

  context::Context ctx_;
  std::unique_ptr<httpserver::WebSocket> ws_;
  std::string token_;
  std::string rbac_name_;
  // A reference, so the options must outlive the session; they belong to the handler whose
  // ServeHTTP holds the session on its stack.
  const TerminalOptions& opts_;
  log::Entry entry_;
  std::mutex read_mu_;
  // Held around each write to the websocket, since output, pings and the notices of Recheck come
  // from three different threads.
  std::mutex write_mu_;
  bool stale_token_ = false;  // the reading thread only
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// The shells of one terminal, one exec at a time, with one reader of the client for all of
// them: input goes to the exec that runs, and the end of input ends the terminal.
class ShellRunner {
 public:
  ShellRunner(TerminalSession& session, std::shared_ptr<kube::RestClient> rest, std::string ns,
              std::string pod, std::string container, const context::Context& request_ctx,
              log::Entry entry)
      : session_(session),
        rest_(std::move(rest)),
        ns_(std::move(ns)),
        pod_(std::move(pod)),
        container_(std::move(container)),
        entry_(std::move(entry)) {
    // A context of its own lets the runner end its shells without touching the request's context.
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // The server's shutdown (and the end of the connection) ends the terminal too.
    request_ctx.OnDone([cancel] { cancel(); });
  }

  // Cancels before joining, as the reader's loop stops only on the context or on the end of input.
  // The caller must close the session first, because a reader waiting for a client message does
  // not see the cancellation.
  ~ShellRunner() {
    cancel_();
    if (reader_.joinable()) reader_.join();
  }

  // Starts reading the client.
  void StartInput() {
    reader_ = std::thread([this] {
      while (!ctx_.Done()) {
        {
          // Nothing is read while no shell runs (before the first one starts, and between one
          // that failed and the next), so that no input is lost meanwhile.
          std::unique_lock lock(mu_);
          if (!exec_) {
            // The wait has a limit because cancelling does not signal this condition: after at
            // most about 100 ms the loop looks at the context again. A spurious wake-up is
            // harmless, as exec_ is tested afresh.
            running_.wait_for(lock, std::chrono::milliseconds(100));
            continue;
          }
        }
        // Called without mu_, since it can wait for a long time and Run needs the mutex to start
        // or finish a shell. That is also why the callback may take mu_ itself.
        Input in = session_.Read([this](uint16_t width, uint16_t height) {
          std::lock_guard lock(mu_);
          // Kept even when no shell is running, so that the next one can start with this size.
          size_ = {width, height};
          if (exec_) (void)exec_->Resize(width, height);
        });
        {
          // The shell may have ended or been replaced while Read was waiting, so exec_ is looked
          // up again. When the input has ended, this also hands the shell its end-of-transmission
          // byte before the context is cancelled.
          std::lock_guard lock(mu_);
          if (exec_ && !in.data.empty()) (void)exec_->WriteStdin(in.data);
        }
        if (in.err) {
          // The input has ended: so does the terminal, whatever its shell is doing.
          cancel_();
          return;
        }
      }
    });
  }

  // One exec of `shell`, for as long as it runs.
  errors::Status Run(const std::string& shell) {
    if (ctx_.Done()) return errors::Fail("the terminal has ended");
    // Only the value "false", in any case, turns this executor off; an unset variable or any other
    // value lets the exec go ahead.
    if (const char* ws = std::getenv("KUBECTL_REMOTE_COMMAND_WEBSOCKETS");
        ws != nullptr && Lower(ws) == "false") {
      return errors::Fail(
          "remote command over SPDY is not supported: the websocket executor "
          "is turned off by KUBECTL_REMOTE_COMMAND_WEBSOCKETS");
    }
    auto exec = kube::ExecSession::Start(ctx_, *rest_, ns_, pod_,
                                         {.container = container_,
                                          .command = {shell},
                                          .stdin = true,
                                          .stdout = true,
                                          .stderr = true,
                                          .tty = true});
    if (!exec) return std::unexpected(exec.error());
    // Run keeps its own reference, so it can read output without holding mu_, while the reader
    // reaches the same exec through exec_.
    std::shared_ptr<kube::ExecSession> current = std::move(*exec);
    {
      std::lock_guard lock(mu_);
      exec_ = current;
      // A shell started after a failed one gets the window size the client last sent.
      if (size_) (void)exec_->Resize(size_->first, size_->second);
    }
    // Wakes the reader, which may be waiting for a first shell or for one to follow a failed one.
    running_.notify_all();
    errors::Status result;
    while (true) {
      auto out = current->Read(ctx_);
      if (!out) {
        result = std::unexpected(out.error());
        break;
      }
      // An empty value is the end of the output, not an error; the exit code then decides the
      // result.
      if (!*out) {
        auto code = current->Wait(ctx_);
        if (!code) {
          result = std::unexpected(code.error());
        } else if (*code != 0) {
          result = errors::Fail("command terminated with exit code {}", *code);
        }
        break;
      }
      // Without a client there is no point in another shell: cancelling makes ended() true, which
      // stops the caller's loop over the candidates.
      if (!session_.Write((*out)->data)) {
        result = errors::Fail("the terminal's client is gone");
        cancel_();
        break;
      }
    }
    // Each way out of the loop comes through here, so the reader finds no shell and stops taking
    // input until another one starts.
    std::lock_guard lock(mu_);
    exec_.reset();
    return result;
  }

  bool ended() const { return ctx_.Done(); }

 private:
  TerminalSession& session_;
  std::shared_ptr<kube::RestClient> rest_;
  std::string ns_, pod_, container_;
  log::Entry entry_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  // Guards exec_ and size_, which the reader and the thread in Run both use.
  std::mutex mu_;
  std::shared_ptr<kube::ExecSession> exec_;
  std::condition_variable running_;
  std::optional<std::pair<uint16_t, uint16_t>> size_;  // width, height
  std::thread reader_;
};

// Looks for the container by name in one status list. `decided` becomes true once the name is
// found, whatever its state, so the caller can tell "listed but not running" from "not listed
// here". A missing list leaves it untouched.
bool IsRunning(const json& statuses, const std::string& container, bool* decided) {
  if (!statuses.is_array()) return false;
  for (const auto& s : statuses) {
    if (jsonread::String(s, "name") != container) continue;
    *decided = true;
    const json* running = jsonread::Find(s, {"state", "running"});
    return running != nullptr && !running->is_null();
  }
  return false;
}

// Has to be owned by a shared_ptr, because the route below calls shared_from_this, which throws
// otherwise.
class Handler final : public TerminalHandler, public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(TerminalOptions options) : o_(std::move(options)) {}

  TerminalRoute WithFeatureFlagMiddleware(SettingsSource settings) override {
    // The route holds a reference to the handler, so it stays valid after the caller drops its
    // own. The settings are asked for on each request, so the feature can be switched without
    // building the route again.
    return [self = shared_from_this(), settings = std::move(settings)](
               const context::Context& ctx, const httpserver::Request& r, httpserver::Response& w) {
      auto current = settings();
      if (!current) {
        log::Errorf("error executing WithFeatureFlagMiddleware: error getting settings: %s",
                    current.error().message());
        Answer(w, 400, "Failed to get settings");
        return;
      }
      // With the feature off, or without settings, the answer is an empty 404, as if the route did
      // not exist.
      if (!*current || !(*current)->exec_enabled) {
        w.status = 404;
        w.body.clear();
        return;
      }
      self->ServeHTTP(ctx, r, w);
    };
  }

  void ServeHTTP(const context::Context& ctx, const httpserver::Request& r,
                 httpserver::Response& w) override {
    std::map<std::string, std::string> q;
    // try_emplace keeps the first value met for a repeated parameter and ignores later ones.
    // Parameters that are absent become empty strings when they are looked up below.
    for (auto& [k, v] : http::ParseQuery(r.query)) q.try_emplace(k, v);
    const std::string pod = q["pod"], container = q["container"], app_name = q["appName"],
                      project = q["projectName"], pod_ns = q["namespace"],
                      app_ns = q["appNamespace"], shell = q["shell"];
    // `appNamespace` and `shell` are not demanded here; without a shell the allowed ones are tried
    // in turn.
    if (pod.empty() || container.empty() || app_name.empty() || project.empty() || pod_ns.empty()) {
      Answer(w, 400, "Missing required parameters");
      return;
    }
    const std::pair<bool, const char*> checks[] = {
        {vorn::IsValidPodName(pod), "Pod name is not valid"},
        {vorn::IsValidContainerName(container), "Container name is not valid"},
        {vorn::IsValidAppName(app_name), "App name is not valid"},
        {vorn::IsValidProjectName(project), "Project name is not valid"},
        {vorn::IsValidNamespaceName(pod_ns), "Namespace name is not valid"},
        {vorn::IsValidNamespaceName(app_ns), "App namespace name is not valid"},
    };
    // The first failing check in the order of the list gives the message.
    for (const auto& [valid, message] : checks) {
      if (!valid) {
        Answer(w, 400, message);
        return;
      }
    }
    const Server& svc = *o_.service;
    const std::string& server_ns = svc.options().ns;
    if (!svc.IsNamespaceEnabled(app_ns)) {
      Answer(w, 403, security::NamespaceNotPermittedError(app_ns).message());
      return;
    }
    // Built from the project the request names, before the application is loaded, so callers
    // without rights are refused without learning whether it exists. The session uses the same
    // name for its later checks.
    const std::string rbac_name = security::RBACName(server_ns, project, app_ns, app_name);
    for (const auto& [resource, action] :
         {std::pair{kResourceApplications, kActionGet}, std::pair{kResourceExec, kActionCreate}}) {
      if (auto st = svc.rbac().EnforceErr(ctx, resource, action, rbac_name); !st) {
        Answer(w, 401, st.error().message());
        return;
      }
    }
    log::Entry entry = log::WithFields({{"application", app_name},
                                        {"userName", session::Username(ctx)},
                                        {"container", container},
                                        {"podName", pod},
                                        {"namespace", pod_ns},
                                        {"project", project},
                                        {"appNamespace", app_ns}});

    auto object = svc.options().app_lister->Namespace(app_ns).Get(ctx, app_name);
    if (!object) {
      if (kube::IsNotFound(object.error())) {
        Answer(w, 404, "App not found");
      } else {
        entry.Errorf("Error when getting app %q when launching a terminal: %s", app_name,
                     object.error().message());
        Answer(w, 500, "Cannot get app");
      }
      return;
    }
    auto app = DecodeApplication(**object);
    if (!app) {
      entry.Errorf("Error when getting app %q when launching a terminal: %s", app_name,
                   app.error().message());
      Answer(w, 500, "Cannot get app");
      return;
    }
    // The rights were checked for the project in the request. Without this comparison, rights in
    // one project would open terminals in the applications of another.
    if (app->spec.project != project) {
      entry.Warnf("The wrong project (%q) was specified for the app %q when launching a terminal",
                  project, app_name);
      Answer(w, 400, "The wrong project was specified for the app");
      return;
    }
    auto config = svc.GetApplicationClusterConfig(ctx, *app);
    if (!config) {
      Answer(w, 400, "Cannot get raw cluster config");
      return;
    }
    auto rest = kube::RestClient::New(*config);
    auto client = kube::DynamicClient::New(*config);
    if (!rest || !client) {
      Answer(w, 400, "Cannot initialize kubeclient");
      return;
    }
    auto tree = svc.GetAppResources(ctx, *app);
    if (!tree) {
      Answer(w, 500, tree.error().message());
      return;
    }
    // The pod must be a node of the application's own resource tree, matched by kind, name and
    // namespace; otherwise rights on an application would reach any pod of its cluster. The empty
    // group is the core API group, and a node without a uid does not count.
    const bool in_tree = std::ranges::any_of(tree->nodes, [&](const v1alpha1::ResourceNode& n) {
      const auto& ref = n.resource_ref;
      return ref.kind == "Pod" && ref.group.empty() && !ref.uid.empty() && ref.name == pod &&
             ref.namespace_ == pod_ns;
    });
    if (!in_tree) {
      Answer(w, 400, "Pod doesn't belong to specified app");
      return;
    }
    // The tree shows only that the pod belongs to the application; the state of its containers is
    // read from the live object.
    auto live = (*client)->Resource(kube::kPods).Namespace(pod_ns).Get(ctx, pod);
    if (!live) {
      entry.Errorf("error retrieving pod: %s", live.error().message());
      Answer(w, 400, "Cannot find pod");
      return;
    }
    bool decided = false;
    bool running =
        IsRunning(jsonread::Member(*live, {"status", "containerStatuses"}), container, &decided);
    // Init containers are consulted only if the name is not among the regular ones. A regular
    // container that is listed as terminated is already decided, and is refused.
    if (!decided) {
      running = IsRunning(jsonread::Member(*live, {"status", "initContainerStatuses"}), container,
                          &decided);
    }
    if (!running) {
      entry.Warn("terminal container not running");
      Answer(w, 400, "container find running");
      return;
    }
    entry.Info("terminal session starting");

    std::string token;
    std::vector<http::Cookie> cookies;
    if (auto it = r.header.find("Cookie"); it != r.header.end()) {
      // A request may carry several Cookie headers, so the cookies of all of them are gathered
      // before the token is put together.
      for (const auto& line : it->second) {
        for (auto& c : http::ParseCookieHeader(line)) cookies.push_back(std::move(c));
      }
    }
    auto joined = http::JoinCookies(http::kAuthCookieName, cookies);
    if (!joined) {
      Answer(w, 400, "Failed to start terminal session");
      return;
    }
    // Everything that can be refused up front has been by now, since after the upgrade there is no
    // ordinary HTTP answer to give.
    auto ws = httpserver::UpgradeWebSocket(r, w, {.handshake_timeout = std::chrono::seconds(2)});
    if (!ws) {
      // Keeps a status that the failed upgrade has set; if it is still 200, the answer becomes 400
      // so that the failure does not look like a success.
      Answer(w, w.status == 200 ? 400 : w.status, "Failed to start terminal session");
      return;
    }
    TerminalSession session(ctx, std::move(*ws), *joined, rbac_name, o_, entry);
    std::thread keepalive([&session] { session.Keepalive(); });
    // Stays as it is when the list of allowed shells is empty, as the loop below then never runs.
    errors::Status result = errors::Fail("no shell is allowed");
    {
      // Declared after the session, which it refers to, and in a block of its own, so that its
      // reader is joined while the session still exists.
      ShellRunner runner(session, *rest, pod_ns, pod, container, r.context, entry);
      runner.StartInput();
      // A shell on the list is the only one tried; any other name, or none, means trying the whole
      // list in order. With "bash" and "sh" allowed, asking for "sh" gives just "sh", and asking
      // for "zsh" gives "bash" and then "sh".
      const bool asked = std::ranges::find(o_.allowed_shells, shell) != o_.allowed_shells.end();
      std::vector<std::string> shells = asked ? std::vector<std::string>{shell} : o_.allowed_shells;
      for (const auto& candidate : shells) {
        result = runner.Run(candidate);
        // Stops at the first shell that ends well, or once the terminal itself has ended, since
        // further shells would have no client.
        if (result || runner.ended()) break;
        entry.Debugf("shell %s could not be run: %s", candidate, result.error().message());
      }
      // Comes before the runner is destroyed: its destructor joins the reader, which may still be
      // waiting for a message from the client.
      session.Close();
    }
    // Needed before the join, because the ping thread otherwise runs until a ping fails.
    session.Done();
    keepalive.join();
    if (!result) Answer(w, 400, "Failed to exec container");
  }

 private:
  TerminalOptions o_;
};

}  // namespace terminal
}  // namespace

std::shared_ptr<TerminalHandler> NewTerminalHandler(TerminalOptions options) {
  // Made as a shared_ptr from the start, as WithFeatureFlagMiddleware requires.
  return std::make_shared<terminal::Handler>(std::move(options));
}

}  // namespace vuvedu::server::application
