// `logout`: the server-side revocation of a context's session token and the removal of its
// tokens from the local configuration file.
#include <cstdlib>
#include <iostream>

#include "cmd/vuvedu/commands/login.h"
#include "util/base64/base64.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/localconfig/localconfig.h"
#include "util/log/log.h"
#include "util/process/exit.h"

namespace vuvedu::commands {

// Sends the token as a cookie in a POST to /auth/logout and returns whatever answer comes, so the
// caller has to judge the status. An empty token or undecodable certificate data fails before any
// connection is made.
errors::Result<http::Response> RevokeServerToken(std::string_view scheme,
                                                 const localconfig::Server& server,
                                                 std::string_view token) {
  if (token.empty()) return errors::Fail("error getting token from local context file");
  http::CurlOptions options{.insecure = server.insecure, .timeout = std::chrono::seconds(15)};
  // Without stored authority data the roots option is left as it is by default.
  if (!server.ca_certificate_authority_data.empty()) {
    auto pem = base64::Decode(server.ca_certificate_authority_data);
    if (!pem) return errors::Fail("invalid certificate authority data of server {}", server.server);
    options.roots = tls::CertPool{.certificates = tls::ParsePEMCertificates(*pem)};
  }
  // A client certificate is used only when both the certificate and its key are stored.
  if (!server.client_certificate_data.empty() && !server.client_certificate_key_data.empty()) {
    auto cert = base64::Decode(server.client_certificate_data);
    auto key = base64::Decode(server.client_certificate_key_data);
    if (!cert || !key)
      return errors::Fail("invalid client certificate data of server {}", server.server);
    options.client_cert_pem = std::move(*cert);
    options.client_key_pem = std::move(*key);
  }
  // The context limits the request to 30 seconds from outside, next to the transport's own timeout
  // of 15.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
  http::Request req{.method = "POST",
                    .url = gofmt::Sprintf("%s://%s%s", scheme, server.server, "/auth/logout"),
                    .body = std::string(),
                    .ctx = ctx};
  req.header["Cookie"] = {"vuvedu.token=" + std::string(token)};
  http::CurlTransport transport(std::move(options));
  auto resp = transport.RoundTrip(req);
  cancel();
  return resp;
}

// The order is read, confirm, revoke, then remove locally. A failed revocation only logs a
// warning, so the tokens leave the file even when the server cannot be reached.
std::unique_ptr<pcli::Command> NewLogoutCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "logout CONTEXT";
  cmd->short_description = "Log out from Vorn CD";
  cmd->long_description = "Log out from Vorn CD";
  cmd->example = cli::Examples(R"(
# Logout from the active Vorn CD context
# This can be helpful for security reasons or when you want to switch between different Vorn CD contexts or accounts.
vuvedu logout CONTEXT

# Logout from a specific context named 'cd.example.com'
vuvedu logout cd.example.com)");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Exit does not return, so args[0] below exists.
    if (args.empty()) {
      c.Help();
      process::Exit(1);
    }
    const std::string& name = args[0];
    auto read = localconfig::ReadLocalConfig(opts->config_path);
    cli::CheckError(read);
    if (!*read) cli::Fatal(1, "Nothing to logout from");
    // This copy serves only the question and the revocation; the removal below works on a newer
    // one.
    localconfig::LocalConfig config = std::move(**read);

    if (!cli::NewPrompt(opts->prompts_enabled)
             .Confirm(gofmt::Sprintf("Are you sure you want to log out from '%s'?", name))) {
      log::Infof("Logout from '%s' cancelled", name);
      return {};
    }

    // The revocation goes to the server entry the context names, with that entry's own TLS
    // settings; plain HTTP only when the entry says so.
    const localconfig::ContextRef* ref = nullptr;
    // There is no break, so of several contexts with the same name the last one counts. The
    // pointer leads into config.contexts, which must not change while it is in use.
    for (const auto& context : config.contexts) {
      if (context.name == name) ref = &context;
    }
    auto server =
        ref != nullptr
            ? config.GetServer(ref->server)
            : errors::Result<localconfig::Server>(errors::Fail("Context '{}' undefined", name));
    // An unknown context is only a warning here; RemoveToken below finds it missing and ends the
    // run with status 1.
    if (!server) {
      log::Warnf("failed to invalidate token on server: %v.", server.error().message());
    } else {
      // The flag can switch certificate checks off for this call but cannot switch them on against
      // the entry. The change is not written back.
      server->insecure = server->insecure || opts->insecure;
      auto resp =
          RevokeServerToken(server->plain_text ? "http" : "https", *server, config.GetToken(name));
      if (!resp) {
        log::Warnf("failed to invalidate token on server: %v.", resp.error().message());
      } else if (resp->status == 200 || resp->status == 303) {
        log::Info("token successfully invalidated on server");
      } else {
        log::Warnf("server returned unexpected status code %d during logout", resp->status);
      }
    }

    // The callback edits the configuration it is handed, not the copy read before the question, so
    // a context that another process added in the meantime is kept.
    cli::CheckError(localconfig::UpdateLocalConfig(
        opts->config_path, [&](localconfig::LocalConfig& latest) -> errors::Status {
          if (!latest.RemoveToken(name)) {
            cli::Fatal(1, gofmt::Sprintf("Context %s does not exist", name));
          }
          // Fatal ends the process inside the callback, so a configuration that does not validate
          // is not reported as a successful update.
          if (auto st = localconfig::ValidateLocalConfig(latest); !st) {
            cli::Fatal(1, gofmt::Sprintf("Error in logging out: %s", st.error().message()));
          }
          return {};
        }));
    std::cout << gofmt::Sprintf("Logged out from '%s'\n", name);
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
