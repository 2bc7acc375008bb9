/*
 * Logs a command-line user in through a browser and returns the ID token and any refresh token.
 * RunFlow binds a loopback server, builds the authorisation URL, hands it to the launcher and then
 * blocks on a condition variable. Each callback request goes to CallbackHandler::Handle, which
 * checks it against this attempt's state and nonce and gives back a page and, when the attempt is
 * over, an outcome. The first outcome wakes RunFlow, as does the end of the context. The launcher
 * is shared by the whole process under launcher_mu.
 */
#include "cmd/vuvedu/commands/sso.h"

#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/vuvedu/commands/callback_server.h"
#include "platform/template/escape.h"
#include "util/base64/base64.h"
#include "util/cli/fatal.h"
#include "util/gofmt/gofmt.h"
#include "util/jwt/jwt.h"
#include "util/log/log.h"
#include "util/rand/rand.h"

extern char** environ;

namespace vuvedu::commands::sso {

namespace {

constexpr std::string_view kSuccessPage =
    R"(<div style="height:100px; width:100%!; display:flex; flex-direction: column; justify-content: center; align-items:center; background-color:#2ecc71; color:white; font-size:22"><div>Authentication successful!</div></div>
<p style="margin-top:20px; font-size:18; text-align:center">Authentication was successful, you can now return to CLI. This page will close automatically</p>
<script>window.onload=function(){setTimeout(this.close, 4000)}</script>
)";

// Browsers do not send the part after '#' to a server, so the implicit flow's result would be
// lost. This page moves it into the query, which loads the callback again:
// /auth/callback#state=S&id_token=T becomes /auth/callback?state=S&id_token=T.
constexpr std::string_view kFragmentForwarder =
    "<script>window.location.search = window.location.hash.substring(1)</script>";

// Form values as the text of a Go url.Values printed with %q: map["code":["x"] "state":["y"]].
std::string QuoteForm(const std::map<std::string, std::string>& form) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : form) {
    if (!first) out += ' ';
    first = false;
    out += gofmt::Sprintf("%q:[%q]", k, v);
  }
  return out + "]";
}

// Runs $BROWSER (else xdg-open) with the URL; the child is reaped on a thread of its own so that
// a browser that stays in the foreground does not hold the login up.
errors::Status SpawnBrowser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  // An empty $BROWSER counts as unset. The value is taken whole as a program name and no shell is
  // involved, so it cannot carry arguments, and the '&' signs in the URL need no quoting.
  std::string program = browser != nullptr && *browser != '\0' ? browser : "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return errors::Fail("exec: {:?}: {}", program, std::strerror(rc));
  // The thread holds copies of pid and program because it outlives this call.
  std::thread([pid, program] {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // status is the raw wait status, not the exit code: on Linux an exit code of 1 is logged as
      // 256.
      log::Warnf("%s did not open the authentication URL (status %d)", program, status);
    }
  }).detach();
  return {};
}

std::mutex launcher_mu;
// The returned reference must be used only while launcher_mu is held.
BrowserLauncher& Launcher() {
  static BrowserLauncher launcher;
  return launcher;
}

errors::Status OpenURL(const std::string& url) {
  // The launcher is copied under the lock and called without it, so a slow launcher does not block
  // SetBrowserLauncher and one that calls it does not deadlock.
  BrowserLauncher launcher;
  {
    std::lock_guard lock(launcher_mu);
    launcher = Launcher();
  }
  return launcher ? launcher(url) : SpawnBrowser(url);
}

}  // namespace

void SetBrowserLauncher(BrowserLauncher launcher) {
  std::lock_guard lock(launcher_mu);
  Launcher() = std::move(launcher);
}

std::string ClaimsRequestParameter(
    const std::map<std::string, apiclient::settings::Claim>& claims) {
  // With a claim "groups" marked essential and a claim "email" without settings the result is
  // {"id_token":{"email":null,"groups":{"essential":true}}}.
  nlohmann::json id_token = nlohmann::json::object();
  for (const auto& [name, claim] : claims) {
    nlohmann::json c = nlohmann::json::object();
    if (claim.essential) c["essential"] = true;
    if (!claim.value.empty()) c["value"] = claim.value;
    if (!claim.values.empty()) c["values"] = claim.values;
    // OpenID Connect uses null for a claim that is requested without further conditions.
    id_token[name] = c.empty() ? nlohmann::json(nullptr) : c;
  }
  return nlohmann::json{{"id_token", id_token}}.dump();
}

CallbackHandler::CallbackHandler(context::Context ctx, std::string state, std::string nonce,
                                 std::string verifier, oidc::OAuth2Config config,
                                 http::RoundTripperPtr http_client)
    : ctx_(std::move(ctx)),
      state_(std::move(state)),
      nonce_(std::move(nonce)),
      verifier_(std::move(verifier)),
      config_(std::move(config)),
      http_client_(std::move(http_client)) {}

// The body is escaped because the message can hold text from the request or the provider; the
// outcome keeps the plain text for the terminal.
CallbackReply CallbackHandler::Fail(const std::string& message) {
  return {.status = 400, .body = tmpl::HTMLEscape(message), .outcome = message};
}

CallbackReply CallbackHandler::Handle(const std::map<std::string, std::string>& form) {
  // The lock is held through the token exchange too, so a second request waits until the first is
  // decided.
  std::lock_guard lock(mu_);
  auto value = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  if (std::string err = value("error"); !err.empty()) {
    return Fail(err + ": " + value("error_description"));
  }
  // Two requests are enough for either flow: the implicit one needs an empty request, answered
  // with the forwarder page and no outcome, and then the forwarded result. Empty requests count as
  // well, so a page with nothing to forward is refused on its third load instead of looping.
  if (++requests_ > 2) return Fail("Unable to complete login flow: too many redirects");
  if (form.empty()) return {.status = 200, .body = std::string(kFragmentForwarder)};
  if (value("state") != state_) return Fail("Unknown state nonce");
  if (std::string id_token = value("id_token"); !id_token.empty()) {
    auto claims = jwt::ParseUnverified(id_token);
    if (!claims) return Fail("failed to parse the ID token: " + claims.error().message());
    // In the code flow nonce_ is empty, and the first test then refuses any ID token that arrives
    // directly in the form. In the implicit flow the token must carry the nonce drawn for this
    // attempt.
    if (nonce_.empty() || jwt::StringField(*claims, "nonce") != nonce_) {
      return Fail("the ID token's nonce does not match the login request");
    }
    tokens_.id_token = std::move(id_token);
  } else {
    std::string code = value("code");
    if (code.empty()) return Fail(gofmt::Sprintf("no code in request: %s", QuoteForm(form)));
    auto token =
        oidc::ExchangeCode(ctx_, *http_client_, config_, code, {{"code_verifier", verifier_}});
    if (!token) return Fail(token.error().message());
    auto id = token->extra.find("id_token");
    // The ID token is an extra member of the OAuth2 response, so a successful exchange can still
    // lack it.
    if (id == token->extra.end() || !id->is_string()) return Fail("no id_token in token response");
    tokens_.id_token = id->get<std::string>();
    tokens_.refresh_token = token->refresh_token;
  }
  return {.status = 200, .body = std::string(kSuccessPage), .outcome = std::string()};
}

Tokens CallbackHandler::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

std::expected<Tokens, FlowFailure> RunFlow(const context::Context& ctx, FlowOptions options,
                                           std::chrono::milliseconds url_delay) {
  auto fail = [](int status, std::string message) {
    return std::unexpected(FlowFailure{status, std::move(message)});
  };
  const std::string host = options.ipv6 ? "[::1]" : "127.0.0.1";
  // The listener is bound first, so that a browser that answers at once finds it; port 0 lets
  // the system pick one.
  std::shared_ptr<CallbackHandler> handler;
  // mu guards outcome, which is unset while the login is open, empty on success and otherwise the
  // error text. These locals are declared before the server because its callbacks refer to them,
  // and locals are destroyed in reverse order.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> outcome;
  auto settle = [&](std::string text) {
    std::lock_guard lock(mu);
    if (!outcome) outcome = std::move(text);  // only the first outcome counts
    cv.notify_all();
  };
  auto server = CallbackServer::Listen(
      host, options.port, [&handler, &settle](const CallbackRequest& req) -> CallbackResponse {
        CallbackReply reply = handler->Handle(req.form);
        // This runs before the response is handed back, so RunFlow can wake while the page is
        // still to be sent.
        if (reply.outcome) settle(*reply.outcome);
        return {reply.status, std::move(reply.body)};
      });
  if (!server) return fail(1, "Temporary HTTP server failed: " + server.error().message());
  const int port = (*server)->port();
  options.config.redirect_url =
      (options.callback_url.empty() ? gofmt::Sprintf("http://%s:%d", host, port)
                                    : options.callback_url) +
      std::string(kCallbackPath);

  auto document = oidc::ParseConfig(options.provider);
  if (!document) return fail(cli::kErrorGeneric, document.error().message());
  log::Debug("OIDC Configuration:");
  log::Debugf("  supported_scopes: %v", document->scopes_supported);
  log::Debugf("  response_types_supported: %v", document->response_types_supported);

  auto state = rand::String(24);
  if (!state) return fail(cli::kErrorGeneric, state.error().message());
  auto pkce = oidc::NewPKCE();
  if (!pkce) return fail(cli::kErrorGeneric, pkce.error().message());

  const std::string grant_type = oidc::InferGrantType(*document);
  std::vector<oidc::Param> auth_options{{"access_type", "offline"}};
  if (options.oidc_settings && !options.oidc_settings->id_token_claims.empty()) {
    std::string claims = ClaimsRequestParameter(options.oidc_settings->id_token_claims);
    log::Infof("RequestedClaims: %s\n", claims);
    auth_options.emplace_back("claims", claims);
  }
  std::string url;
  std::string nonce;
  // Only the code flow has an exchange in which the verifier can be presented, so only its URL
  // carries the challenge.
  if (grant_type == oidc::kGrantTypeAuthorizationCode) {
    auth_options.emplace_back("code_challenge", pkce->challenge);
    auth_options.emplace_back("code_challenge_method", "S256");
    url = oidc::AuthCodeURL(options.config, *state, auth_options);
  } else {
    auto drawn = oidc::NewNonce();
    if (!drawn) return fail(cli::kErrorGeneric, drawn.error().message());
    nonce = *drawn;
    url = oidc::ImplicitFlowURL(options.config, *state, auth_options, nonce);
  }

  // Requests are served only after Serve below, when the handler is in place.
  handler = std::make_shared<CallbackHandler>(ctx, *state, nonce, pkce->verifier, options.config,
                                              options.http_client);

  std::cout << gofmt::Sprintf("Performing %s flow login: %s\n", grant_type, url) << std::flush;
  std::this_thread::sleep_for(url_delay);
  if (options.launch_browser) {
    std::cout << "Opening system default browser for authentication\n" << std::flush;
    if (auto st = OpenURL(url); !st) return fail(cli::kErrorGeneric, st.error().message());
  } else {
    std::cout << gofmt::Sprintf(
                     "To authenticate, copy-and-paste the following URL into your preferred "
                     "browser: %s\n",
                     url)
              << std::flush;
  }

  log::Debugf("Listen: %s", (*server)->address());
  (*server)->Serve(
      [&settle](const std::string& err) { settle("Temporary HTTP server failed: " + err); });
  // Taking mu before notifying closes the gap between the predicate's check and the sleep; without
  // it a cancellation in that gap could be missed and the wait would go on.
  auto on_done = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::string result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outcome.has_value() || ctx.Done(); });
    // An outcome that has arrived wins over a context that ended at the same time.
    result = outcome.value_or(ctx.Err() ? ctx.Err()->message() : "login cancelled");
  }
  ctx.RemoveOnDone(on_done);
  if (!result.empty()) {
    (*server)->Shutdown(std::chrono::seconds(1));
    return fail(1, result);
  }
  std::cout << "Authentication successful\n" << std::flush;
  (*server)->Shutdown(std::chrono::seconds(1));
  // settle runs after Handle has returned, so the tokens were stored before the wait ended.
  return handler->tokens();
}

Tokens OAuth2Login(const context::Context& ctx, FlowOptions options) {
  auto tokens = RunFlow(ctx, std::move(options));
  if (!tokens) {
    if (tokens.error().status == cli::kErrorGeneric) {
      cli::CheckError(errors::Error(tokens.error().message));
    }
    cli::Fatal(tokens.error().status, tokens.error().message);
  }
  return *tokens;
}

}  // namespace vuvedu::commands::sso
