// The commands that keep the user's sessions and the local configuration file: `login`,
// `relogin` and `logout`, `context` and `configure`.
//
//   auto opts = std::make_shared<apiclient::ClientOptions>();
//   root.AddCommand(commands::NewLoginCommand(opts));
//   root.AddCommand(commands::NewContextCommand(opts));
//   root.AddCommand(initialize::InitCommand(commands::NewConfigureCommand(opts)));
//
// Each command changes the local configuration file only at its end, in one write; a command
// that fails earlier leaves the file as it was.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cmd/vuvedu/commands/app.h"
#include "pkg/apiclient/apiclient.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::localconfig {
struct Server;
}

namespace vuvedu::commands {

// `login SERVER`: signs in by password (session service) or by SSO and records the server, a
// user entry with the tokens and a context joining them; with --core or --port-forward it only
// records such a context.
std::unique_ptr<pcli::Command> NewLoginCommand(ClientOptionsPtr opts);
// `relogin`: renews the current context's tokens, by password for a local account (issuer
// "vuvedu"), else by SSO.
std::unique_ptr<pcli::Command> NewReloginCommand(ClientOptionsPtr opts);
// `logout CONTEXT`: asks the context's server to invalidate the token, then clears the tokens
// from the file (the context and server entries stay).
std::unique_ptr<pcli::Command> NewLogoutCommand(ClientOptionsPtr opts);
// `context [CONTEXT]` (alias `ctx`): lists, switches ("-": back to the previous one) or, with
// --delete, deletes contexts.
std::unique_ptr<pcli::Command> NewContextCommand(ClientOptionsPtr opts);
// `configure`: stores the prompts switch.
std::unique_ptr<pcli::Command> NewConfigureCommand(ClientOptionsPtr opts);

// Asks for the missing user name and password, creates a session and returns its token; an
// API failure ends the program through the shared error check (status 20).
std::string PasswordLogin(const context::Context& ctx, const apiclient::Client& client,
                          std::string_view username, std::string_view password);

// The name a signed-in user is shown by: the token's "email", else "name", else the user
// identifier.
std::string UserDisplayName(const nlohmann::json& claims);

// Posts the session token as the cookie "vuvedu.token" to "<scheme>://<server>/auth/logout"
// (30 s deadline, 15 s client time-out) and returns the response. `server` carries the TLS
// settings: certificate checks are skipped only when it is marked insecure, and its stored
// authority, when it has one, is trusted instead of the system's. Error "error getting token from
// local context file" for an empty token (nothing is sent).
errors::Result<http::Response> RevokeServerToken(std::string_view scheme,
                                                 const localconfig::Server& server,
                                                 std::string_view token);

// Removes a context, the user entry of its name and the server entry it named (each only when
// no remaining context still refers to it); deletes the file when no server is left.
errors::Status DeleteContext(std::string_view name, const std::string& config_path);

}  // namespace vuvedu::commands
