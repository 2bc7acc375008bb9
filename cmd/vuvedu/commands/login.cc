// `login` and `relogin`: signing in by password or by single sign-on and recording the result
// in the local configuration file.
#include "cmd/vuvedu/commands/login.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/sso.h"
#include "pkg/apiclient/session/session.h"
#include "pkg/apiclient/settings/settings.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/cli/terminal_text.h"
#include "util/gofmt/gofmt.h"
#include "util/grpc/dial.h"
#include "util/jwt/jwt.h"
#include "util/localconfig/localconfig.h"
#include "util/process/exit.h"

namespace vuvedu::commands {
namespace {

namespace settingssvc = ::vuvedu::apiclient::settings;
namespace sessionsvc = ::vuvedu::apiclient::session;

// The flags of the single sign-on step, shared by `login` and `relogin`.
struct SSOFlags {
  std::string callback;
  // Repeated as the flag default in AddSSOFlags; the two must agree, as must the defaults of the
  // other fields.
  int port = 8085;
  bool launch_browser = true;
  bool ipv6 = false;
};

// Fetches the server's settings and OAuth2 configuration and runs the SSO flow.
sso::Tokens SSOLogin(const context::Context& ctx, const apiclient::Client& client,
                     apiclient::ServiceClient& settings_client, const SSOFlags& flags) {
  // Each failed step ends the program inside CheckError, so the dereferences that follow a check
  // are valid and the caller sees only a completed flow.
  auto http_client = client.HTTPClient();
  cli::CheckError(http_client);
  // The settings must be fetched first: they are the input for the OIDC configuration and also
  // travel into the flow options.
  auto settings = settings_client.Call(ctx, settingssvc::kGet, settingssvc::SettingsQuery{});
  cli::CheckError(settings);
  auto setup = client.OIDCConfig(ctx, *settings, *http_client);
  cli::CheckError(setup);
  // Designated initializers must follow the order in which FlowOptions declares its fields.
  sso::FlowOptions options{.callback_url = flags.callback,
                           .port = flags.port,
                           .launch_browser = flags.launch_browser,
                           .ipv6 = flags.ipv6,
                           .oidc_settings = settings->oidc_config,
                           .config = setup->config,
                           .provider = setup->provider,
                           .http_client = *http_client};
  return sso::OAuth2Login(ctx, std::move(options));
}

// The flags are bound to the fields of the passed struct, so the caller must keep it alive as long
// as the command. Both callers do so through a shared pointer captured by the run handler.
void AddSSOFlags(pcli::Command& cmd, SSOFlags& flags, std::string_view callback_help,
                 std::string_view browser_help) {
  cmd.Flags().IntVar(&flags.port, "sso-port", 8085, "Port to run local OAuth2 login application");
  cmd.Flags().StringVar(&flags.callback, "callback", "", std::string(callback_help));
  cmd.Flags().BoolVar(&flags.ipv6, "ipv6", false,
                      "Use IPv6 for the callback address (only when SSO is enabled)");
  cmd.Flags().BoolVar(&flags.launch_browser, "sso-launch-browser", true, std::string(browser_help));
}

// The TLS questions of `login`: a certificate that does not verify, a server without TLS.
void ProbeTLS(const std::string& server, apiclient::ClientOptions& opts) {
  // The probe may take up to 30 seconds. A probe that fails outright ends the login, unlike a bad
  // certificate or missing TLS, which lead to a question.
  auto probe = grpc::TestTLS(server, std::chrono::seconds(30));
  cli::CheckError(probe);
  if (probe->tls) {
    // With --insecure already given there is nothing left to ask. The same holds below for
    // --plaintext on a server without TLS.
    if (probe->insecure_err && !opts.insecure) {
      if (!cli::AskToProceed(gofmt::Sprintf(
              "WARNING: server certificate had error: %s. Proceed insecurely (y/n)? ",
              probe->insecure_err->message()))) {
        // Refusing leaves with status 1 before any credentials are asked for and before the
        // configuration file is touched.
        process::Exit(1);
      }
      // The answer is written into the shared options, from where it reaches both this login's
      // client and the stored server entry, so it is kept for later commands.
      opts.insecure = true;
    }
  } else if (!opts.plain_text) {
    if (!cli::AskToProceed("WARNING: server is not configured with TLS. Proceed (y/n)? ")) {
      process::Exit(1);
    }
    opts.plain_text = true;
  }
}

// Builds the name under which the login is stored. Slashes are stripped from both ends of the root
// path but kept inside it: "cd.example.com" with "/vuvedu/" gives "cd.example.com/vuvedu", and
// with "/" just "cd.example.com".
std::string ContextName(const std::string& flag, const std::string& server,
                        std::string_view root_path) {
  // An explicit --name is taken as it is, without the server or the root path.
  if (!flag.empty()) return flag;
  while (root_path.starts_with('/')) root_path.remove_prefix(1);
  while (root_path.ends_with('/')) root_path.remove_suffix(1);
  if (root_path.empty()) return server;
  return server + "/" + std::string(root_path);
}

}  // namespace

std::string UserDisplayName(const nlohmann::json& claims) {
  // An empty claim counts as a missing one, so the search moves on to the next candidate.
  if (auto email = jwt::StringField(claims, "email"); !email.empty()) return email;
  if (auto name = jwt::StringField(claims, "name"); !name.empty()) return name;
  return jwt::GetUserIdentifier(claims);
}

std::string PasswordLogin(const context::Context& ctx, const apiclient::Client& client,
                          std::string_view username, std::string_view password) {
  // Values given by flag are passed in, so the user is asked only for what is missing.
  auto [user, pass] = cli::PromptCredentials(username, password);
  auto session = client.NewSessionClientOrDie();
  auto created = session.Call(ctx, sessionsvc::kCreate,
                              sessionsvc::SessionCreateRequest{.username = user, .password = pass});
  cli::CheckError(created);
  // Reached only after a successful call, since a failed one has already ended the program.
  session.Close();
  return created->token;
}

std::unique_ptr<pcli::Command> NewLoginCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string name;
    std::string username;
    std::string password;
    bool sso = false;
    bool skip_test_tls = false;
    SSOFlags sso_flags;
  };
  // The flags and the run handler both refer to this struct after the function has returned, so it
  // lives on the heap and the handler's captured copy of the pointer keeps it alive.
  auto flags = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "login SERVER";
  cmd->short_description = "Log in to Vorn CD";
  cmd->long_description = "Log in to Vorn CD";
  cmd->example = cli::Examples(R"(
# Login to Vorn CD using a username and password
vuvedu login cd.example.com

# Login to Vorn CD using SSO
vuvedu login cd.example.com --sso

# Login to Vorn CD using SSO with the callback server on IPv6
vuvedu login cd.example.com --sso --ipv6

# Configure direct access using Kubernetes API server
vuvedu login cd.example.com --core)");
  cmd->run = [opts, flags](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto ctx = c.Context();
    std::string server;
    // Port forwarding is tested first, then core, then the argument. The first two store a fixed
    // word as the server's name and ignore any SERVER argument. With both flags set the name is
    // "port-forward", while core still skips the sign-in below.
    if (opts->port_forward) {
      server = "port-forward";
    } else if (opts->core) {
      server = "kubernetes";
    } else if (args.size() == 1) {
      server = args[0];
    } else {
      // Without either mode exactly one server is needed; none or several print the help and end
      // with status 1.
      c.Help();
      process::Exit(1);
    }
    // The fixed names are not addresses that could be dialled, so both special modes go without
    // the probe.
    if (!opts->port_forward && !opts->core && !flags->skip_test_tls) ProbeTLS(server, *opts);

    // Must be built after ProbeTLS, because it copies plain_text and insecure, which the probe may
    // have switched on.
    apiclient::ClientOptions login_opts{
        .server_addr = server,
        .plain_text = opts->plain_text,
        .insecure = opts->insecure,
        .client_cert_file = opts->client_cert_file,
        .client_cert_key_file = opts->client_cert_key_file,
        .grpc_web = opts->grpc_web,
        .grpc_web_root_path = opts->grpc_web_root_path,
        .port_forward = opts->port_forward,
        .port_forward_namespace = opts->port_forward_namespace,
        .headers = opts->headers,
        .kube_overrides = opts->kube_overrides,
        .server_name = opts->server_name,
    };
    const std::string context_name = ContextName(flags->name, server, opts->grpc_web_root_path);

    // Both stay empty for core, and the refresh token also stays empty for a password login. They
    // are stored all the same, so tokens from an earlier login under this name do not linger.
    std::string auth_token;
    std::string refresh_token;
    // Kept open until the command ends, for SSO or not: a server whose settings cannot be
    // reached ends the login before any credentials are asked for.
    std::optional<apiclient::ServiceClient> settings_client;
    // Core mode talks to Kubernetes directly, so there is no API server to sign in to. Port
    // forwarding does sign in, through the forwarded connection.
    if (!opts->core) {
      auto client = headless::NewClientOrDie(login_opts, c);
      settings_client.emplace(client->NewSettingsClientOrDie());
      if (flags->sso) {
        auto tokens = SSOLogin(ctx, *client, *settings_client, flags->sso_flags);
        auth_token = std::move(tokens.id_token);
        refresh_token = std::move(tokens.refresh_token);
      } else {
        auth_token = PasswordLogin(ctx, *client, flags->username, flags->password);
      }
      // The signature is not checked, and the claims serve only to show a name. A token that
      // cannot be parsed still ends the login here, before anything is stored.
      auto claims = jwt::ParseUnverified(auth_token);
      cli::CheckError(claims);
      // The claims are the server's text, not checked: nothing in them may act on a terminal.
      std::cout << gofmt::Sprintf("'%s' logged in successfully\n",
                                  cli::StripControlCharacters(UserDisplayName(*claims)));
    }

    // The only write, made after every step that can fail, so an aborted login leaves the file
    // alone. All changes happen inside one callback.
    cli::CheckError(localconfig::UpdateLocalConfig(
        opts->config_path, [&](localconfig::LocalConfig& config) -> errors::Status {
          // Uses the options as they stand after the TLS questions, not as they were typed.
          config.UpsertServer({.server = server,
                               .insecure = opts->insecure,
                               .grpc_web = opts->grpc_web,
                               .grpc_web_root_path = opts->grpc_web_root_path,
                               .plain_text = opts->plain_text,
                               .core = opts->core});
          // The user entry bears the context's name, not the account's. For server cd.example.com
          // with root path "vuvedu", the server entry is "cd.example.com" while user and context
          // are both "cd.example.com/vuvedu". Relogin relies on this shared name.
          config.UpsertUser(
              {.name = context_name, .auth_token = auth_token, .refresh_token = refresh_token});
          config.UpsertContext(context_name, server, context_name);
          // A login also switches to its context, whichever one was current before.
          config.current_context = context_name;
          return {};
        }));
    std::cout << gofmt::Sprintf("Context '%s' updated\n", context_name);
    return {};
  };
  auto& f = cmd->Flags();
  f.StringVar(&flags->name, "name", "", "Name to use for the context");
  f.StringVar(&flags->username, "username", "", "The username of an account to authenticate");
  f.StringVar(&flags->password, "password", "", "The password of an account to authenticate");
  f.BoolVar(&flags->sso, "sso", false, "Perform SSO login");
  AddSSOFlags(*cmd, flags->sso_flags, "Scheme, Host and Port for the callback URL",
              "Automatically launch the system default browser when performing SSO login");
  // Skipping the probe also skips its questions, so a server without TLS or with a bad certificate
  // then needs --plaintext or --insecure given explicitly.
  f.BoolVar(&flags->skip_test_tls, "skip-test-tls", false,
            "Skip testing whether the server is configured with TLS (this can help when the "
            "command hangs for no apparent reason)");
  return cmd;
}

std::unique_ptr<pcli::Command> NewReloginCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string password;
    SSOFlags sso_flags;
  };
  // Shared with the run handler for the same lifetime reason as in login.
  auto flags = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "relogin";
  cmd->short_description = "Refresh an expired authenticate token";
  cmd->long_description = "Refresh an expired authenticate token";
  cmd->example = cli::Examples(R"(
# Reinitiates the login with previous contexts
vuvedu relogin

# Reinitiates the login with the SSO callback server on IPv6
vuvedu relogin --ipv6

# Reinitiates the login of a local account with its password
vuvedu relogin --password YOUR_PASSWORD

# A context made by an SSO login is renewed by SSO: the browser opens again)");
  cmd->run = [opts, flags](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Relogin takes no server or context name; it works on the current context alone.
    if (!args.empty()) {
      c.Help();
      process::Exit(1);
    }
    auto ctx = c.Context();
    auto read = localconfig::ReadLocalConfig(opts->config_path);
    cli::CheckError(read);
    // The read has two layers: the outer one reports a failure, the inner one is empty when there
    // is no configuration. Fatal must not return, because the next line dereferences the inner
    // value.
    if (!*read) cli::Fatal(1, "No context found. Login using `vuvedu login`");
    localconfig::LocalConfig config = std::move(**read);
    // The empty name selects the file's current context.
    auto current = config.ResolveContext("");
    cli::CheckError(current);

    // The address and the TLS switches come from the stored server entry, so no probe or question
    // is needed; the certificates, gRPC-web settings and headers come from this run's flags.
    apiclient::ClientOptions relogin_opts{
        .server_addr = current->server.server,
        .plain_text = current->server.plain_text,
        .insecure = current->server.insecure,
        .client_cert_file = opts->client_cert_file,
        .client_cert_key_file = opts->client_cert_key_file,
        .grpc_web = opts->grpc_web,
        .grpc_web_root_path = opts->grpc_web_root_path,
        .headers = opts->headers,
    };
    auto client = headless::NewClientOrDie(relogin_opts, c);
    // The stored token decides how to renew, so one whose claims cannot be read ends the command
    // here.
    auto claims = current->user.Claims();
    cli::CheckError(claims);

    std::string auth_token;
    std::string refresh_token;
    std::optional<apiclient::ServiceClient> settings_client;
    // Tokens issued by the server itself belong to local accounts and are renewed by password. Any
    // other issuer, or none, goes to SSO.
    if (jwt::StringField(*claims, "iss") == "vuvedu") {
      std::cout << gofmt::Sprintf("Relogging in as '%s'\n",
                                  cli::StripControlCharacters(UserDisplayName(*claims)));
      // The account name is taken from the old token's subject, so normally only the password is
      // asked for, and not even that when --password is given.
      auth_token =
          PasswordLogin(ctx, *client, localconfig::GetUsername(jwt::StringField(*claims, "sub")),
                        flags->password);
    } else {
      std::cout << "Reinitiating SSO login\n";
      // Held in the outer optional, so the connection stays open past this branch until the
      // command ends.
      settings_client.emplace(client->NewSettingsClientOrDie());
      auto tokens = SSOLogin(ctx, *client, *settings_client, flags->sso_flags);
      auth_token = std::move(tokens.id_token);
      refresh_token = std::move(tokens.refresh_token);
    }
    cli::CheckError(localconfig::UpdateLocalConfig(
        opts->config_path, [&](localconfig::LocalConfig& latest) -> errors::Status {
          // Replaces only the tokens: server entry, context and current context stay as they are.
          // The context's name finds the right user entry because login stores both under one
          // name. After a password login the refresh token is written as empty.
          latest.UpsertUser(
              {.name = current->name, .auth_token = auth_token, .refresh_token = refresh_token});
          return {};
        }));
    std::cout << gofmt::Sprintf("Context '%s' updated\n", current->name);
    return {};
  };
  cmd->Flags().StringVar(&flags->password, "password", "",
                         "The password of an account to authenticate");
  // Uses the same flag names and defaults as login; only the help texts differ.
  AddSSOFlags(*cmd, flags->sso_flags, "Host and Port for the callback URL",
              "Automatically launch the default browser when performing SSO login");
  return cmd;
}

}  // namespace vuvedu::commands
