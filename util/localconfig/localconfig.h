// The CLI's local configuration file: the servers the user logged in to, the users (session
// and refresh tokens), named contexts pairing a server with a user, the current context and the
// prompts switch.
//
//   auto path = localconfig::DefaultLocalConfigPath();        // ~/.config/vuvedu/config
//   auto cfg = localconfig::ReadLocalConfig(*path);           // Result<optional<LocalConfig>>
//   if (!cfg) return cfg.error();
//   localconfig::LocalConfig config = cfg->value_or(localconfig::LocalConfig{});
//   config.UpsertServer({.server = "cd.example.com", .grpc_web = true});
//   config.UpsertUser({.name = "cd.example.com", .auth_token = token});
//   config.UpsertContext("cd.example.com", "cd.example.com", "cd.example.com");
//   config.current_context = "cd.example.com";
//   auto st = localconfig::WriteLocalConfig(config, *path);
//
// The file is YAML with the keys of each mapping in alphabetical order. It holds tokens, so it
// is written owner-only (0600) through a temporary file that replaces it, and it is read only
// when its permission bits are owner-only (0600 or 0400).
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::localconfig {

// A named context: a server address and a user name.
struct ContextRef {
  std::string name;
  std::string server;
  std::string user;
};

// One API server, keyed by its address (a host with or without a port).
struct Server {
  std::string server;
  bool insecure = false;
  bool grpc_web = false;
  std::string grpc_web_root_path;
  std::string ca_certificate_authority_data;  // standard Base64 of PEM
  std::string client_certificate_data;        // standard Base64 of PEM
  std::string client_certificate_key_data;    // standard Base64 of PEM
  bool plain_text = false;
  bool core = false;
};

// One set of credentials, keyed by name.
struct User {
  std::string name;
  std::string auth_token;     // session token (a JWT)
  std::string refresh_token;  // OAuth2 refresh token

  // The claims of the auth token, decoded without checking its signature or its claims.
  // Errors for a token that is not three dot-separated parts with a JSON object payload.
  errors::Result<nlohmann::json> Claims() const;
};

// The resolved form of a context (never stored).
struct Context {
  std::string name;
  Server server;
  User user;
};

struct LocalConfig {
  std::string current_context;
  std::vector<ContextRef> contexts;
  std::vector<Server> servers;
  std::vector<User> users;
  bool prompts_enabled = false;

  // The named context (empty: the current one) with copies of its server and user entries.
  // Errors: "local config: current-context unset", "Context '<name>' undefined",
  // "Server '<address>' undefined", "User '<name>' undefined".
  errors::Result<Context> ResolveContext(std::string_view name = "") const;

  errors::Result<Server> GetServer(std::string_view address) const;
  // Replaces the entry with the same address in place (every field), else appends.
  void UpsertServer(Server server);
  // Removes the first entry with that address; whether one was found.
  bool RemoveServer(std::string_view address);

  errors::Result<User> GetUser(std::string_view name) const;
  void UpsertUser(User user);
  bool RemoveUser(std::string_view name);
  // The user's auth token; empty when the user is unknown.
  std::string GetToken(std::string_view name) const;
  // Clears the first matching user's tokens; whether one was found.
  bool RemoveToken(std::string_view name);

  void UpsertContext(std::string_view name, std::string_view server, std::string_view user);
  // Removes the first context with that name; returns its server address and whether it was
  // found.
  std::pair<std::string, bool> RemoveContext(std::string_view name);

  // True when there are no server entries.
  bool IsEmpty() const { return servers.empty(); }
};

// The JSON form written to the file (empty lists as null, unset optional fields left out).
nlohmann::json ToJSON(const LocalConfig& config);
// Decodes the JSON form; unknown keys are ignored and missing keys give empty values.
errors::Result<LocalConfig> FromJSON(const nlohmann::json& doc);

// Reads the file. No file: no configuration and no error. Errors:
// "config file has incorrect permission flags:-rw-r--r--.change the file permission either to
// 0400 or 0600." (anything but owner read-write or owner read-only),
// "failed to parse config file: <cause>", "local config invalid: <cause>" (the current context
// does not resolve).
errors::Result<std::optional<LocalConfig>> ReadLocalConfig(const std::string& path);
// Error "local config invalid: <cause>" when the current context is set and does not resolve.
errors::Status ValidateLocalConfig(const LocalConfig& config);
// Creates the directory part of `path` (with parents) and writes the file with mode 0600,
// replacing any earlier file only once the new content is complete. A `path` that is a symbolic
// link writes the file it leads to. Use UpdateLocalConfig to change a file others may change at
// the same time.
errors::Status WriteLocalConfig(const LocalConfig& config, const std::string& path);

// How long UpdateLocalConfig waits for the file's lock.
inline constexpr std::chrono::seconds kLockTimeout{60};

struct UpdateOptions {
  // Remove the file, instead of writing it, when the change leaves no server entry.
  bool delete_when_empty = false;
};

// Changes the file in one step that no other process's change interleaves with: holding the
// lock of the file (the lock file "<file>.lock" beside the file the path leads to, the way the
// host tool locks its own configuration), it reads the file (no file: an empty configuration),
// lets `change` modify the configuration and writes the result back. So concurrent writers
// (parallel logins, say) each keep what the others wrote. An error from `change` leaves the file
// as it was and is returned. Errors: those of ReadLocalConfig and WriteLocalConfig, and
// "cannot lock the local config <path>: <cause>" when the lock cannot be had within
// kLockTimeout.
errors::Status UpdateLocalConfig(const std::string& path,
                                 const std::function<errors::Status(LocalConfig&)>& change,
                                 UpdateOptions options = {});
// Removes the file; a missing file is an error.
errors::Status DeleteLocalConfig(const std::string& path);

// The configuration directory: VUVEDU_CONFIG_DIR when set; else ~/.vuvedu when something of
// that name exists; else $XDG_CONFIG_HOME/vuvedu when that is set; else ~/.config/vuvedu.
// Error when the home directory is needed and HOME is not set.
errors::Result<std::string> DefaultConfigDir();
// DefaultConfigDir() + "/config".
errors::Result<std::string> DefaultLocalConfigPath();

// The part of a token subject before its first ":" (all of it when it has none).
std::string GetUsername(std::string_view subject);

// The prompts switch. With `use_cli_opts` and a non-empty "prompts-enabled" in the VUVEDU_OPTS
// defaults: whether that value is exactly "true". Otherwise the `prompts-enabled` of the file
// at the VUVEDU_OPTS "config" value, else at the default path; false when there is no file or
// it cannot be read.
bool GetPromptsEnabled(bool use_cli_opts);

}  // namespace vuvedu::localconfig
