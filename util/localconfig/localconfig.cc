/*
 * Holds the client's contexts, servers and users in a LocalConfig and moves them between memory
 * and a YAML file. A context stores just a server address and a user name, and ResolveContext
 * joins them with the entries they point to, so whoever changes one list must keep the others in
 * step. Reading goes from ReadLocalConfig through FromJSON to ValidateLocalConfig, writing through
 * ToJSON to the file. UpdateLocalConfig puts a read, a change and a write under one file lock.
 */
#include "util/localconfig/localconfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "runtime/config/lock.h"
#include "util/config/flags.h"
#include "util/config/reader.h"
#include "util/io/io.h"
#include "util/jwt/jwt.h"
#include "util/yaml/yaml.h"

namespace vuvedu::localconfig {
namespace {

using errors::Fail;
using nlohmann::json;

// Go's symbolic form of permission bits ("-rw-r--r--").
std::string SymbolicMode(mode_t mode) {
  // The nine bits are tested from 0400 downwards and an unset one prints a dash, so 0640 gives
  // -rw-r-----.
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out = "-";
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? kLetters[i] : '-';
  return out;
}

// An absent key and a null are treated alike and leave out as it was, so the defaults of the
// structs hold. A value of the wrong type makes the library throw, which is turned into an error
// with the JSON type and the key.
template <typename T>
errors::Status Read(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  try {
    it->get_to(out);
  } catch (const json::exception&) {
    return Fail("json: cannot unmarshal {} into field {}", it->type_name(), key);
  }
  return {};
}

// Items are appended as they are decoded, so a failure half way leaves the earlier ones in out;
// FromJSON then drops the whole config. A null item is refused, although a null list counts as
// empty.
template <typename T, typename Fn>
errors::Status ReadList(const json& obj, const char* key, std::vector<T>& out, Fn decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail("json: cannot unmarshal {} into field {}", it->type_name(), key);
  for (const auto& item : *it) {
    if (!item.is_object()) {
      return Fail("json: cannot unmarshal {} into field {}", item.type_name(), key);
    }
    T value;
    if (auto st = decode(item, value); !st) return st;
    out.push_back(std::move(value));
  }
  return {};
}

// An empty list is written as null and not as [], and ReadList takes null back as an empty list.
template <typename T>
json ListOrNull(const std::vector<T>& items, json (*encode)(const T&)) {
  if (items.empty()) return nullptr;
  json out = json::array();
  for (const auto& item : items) out.push_back(encode(item));
  return out;
}

json EncodeContext(const ContextRef& c) {
  return {{"name", c.name}, {"server", c.server}, {"user", c.user}};
}

// The address and grpc-web-root-path are written even when empty. The other fields appear when
// they are set, and Read leaves an absent one at its default.
json EncodeServer(const Server& s) {
  json out = {{"server", s.server}, {"grpc-web-root-path", s.grpc_web_root_path}};
  if (s.insecure) out["insecure"] = true;
  if (s.grpc_web) out["grpc-web"] = true;
  if (!s.ca_certificate_authority_data.empty()) {
    out["certificate-authority-data"] = s.ca_certificate_authority_data;
  }
  if (!s.client_certificate_data.empty())
    out["client-certificate-data"] = s.client_certificate_data;
  if (!s.client_certificate_key_data.empty()) {
    out["client-certificate-key-data"] = s.client_certificate_key_data;
  }
  if (s.plain_text) out["plain-text"] = true;
  if (s.core) out["core"] = true;
  return out;
}

// Empty tokens are left out, so after RemoveToken the user is written with the name alone.
json EncodeUser(const User& u) {
  json out = {{"name", u.name}};
  if (!u.auth_token.empty()) out["auth-token"] = u.auth_token;
  if (!u.refresh_token.empty()) out["refresh-token"] = u.refresh_token;
  return out;
}

// Linear search on the field that the member pointer selects, such as &Server::server; among
// duplicates the first one wins. This overload returns iterators that allow changes, the one below
// serves the const methods.
template <typename T>
auto FindByKey(std::vector<T>& items, std::string_view key, std::string T::*field) {
  return std::find_if(items.begin(), items.end(), [&](const T& t) { return t.*field == key; });
}

template <typename T>
auto FindByKey(const std::vector<T>& items, std::string_view key, std::string T::*field) {
  return std::find_if(items.begin(), items.end(), [&](const T& t) { return t.*field == key; });
}

}  // namespace

errors::Result<nlohmann::json> User::Claims() const { return jwt::ParseUnverified(auth_token); }

// An empty name stands for current_context. The result holds copies, so changes to it reach the
// config only through the upsert methods. A context whose server or user is gone fails with the
// error of that lookup.
errors::Result<Context> LocalConfig::ResolveContext(std::string_view name) const {
  std::string wanted(name.empty() ? std::string_view(current_context) : name);
  if (wanted.empty()) return Fail("local config: current-context unset");
  auto ctx = FindByKey(contexts, wanted, &ContextRef::name);
  if (ctx == contexts.end()) return Fail("Context '{}' undefined", wanted);
  auto server = GetServer(ctx->server);
  if (!server) return Fail(server.error());
  auto user = GetUser(ctx->user);
  if (!user) return Fail(user.error());
  return Context{ctx->name, std::move(*server), std::move(*user)};
}

errors::Result<Server> LocalConfig::GetServer(std::string_view address) const {
  auto it = FindByKey(servers, address, &Server::server);
  if (it == servers.end()) return Fail("Server '{}' undefined", address);
  return *it;
}

// The address is the key. An existing entry is replaced as a whole and keeps its place; nothing is
// merged, so fields left unset in the new one are lost.
void LocalConfig::UpsertServer(Server server) {
  auto it = FindByKey(servers, server.server, &Server::server);
  if (it != servers.end()) {
    *it = std::move(server);
  } else {
    servers.push_back(std::move(server));
  }
}

// Contexts that name this server stay. If current_context is one of them, the caller has to change
// it too, or the written file fails validation at the next read.
bool LocalConfig::RemoveServer(std::string_view address) {
  auto it = FindByKey(servers, address, &Server::server);
  if (it == servers.end()) return false;
  servers.erase(it);
  return true;
}

errors::Result<User> LocalConfig::GetUser(std::string_view name) const {
  auto it = FindByKey(users, name, &User::name);
  if (it == users.end()) return Fail("User '{}' undefined", name);
  return *it;
}

// Tokens are replaced as well: a user passed in without a refresh token removes the stored one.
void LocalConfig::UpsertUser(User user) {
  auto it = FindByKey(users, user.name, &User::name);
  if (it != users.end()) {
    *it = std::move(user);
  } else {
    users.push_back(std::move(user));
  }
}

// As with servers, contexts that name the user stay but no longer resolve.
bool LocalConfig::RemoveUser(std::string_view name) {
  auto it = FindByKey(users, name, &User::name);
  if (it == users.end()) return false;
  users.erase(it);
  return true;
}

// An unknown user and a user without a token both give an empty string; GetUser tells them apart.
std::string LocalConfig::GetToken(std::string_view name) const {
  auto it = FindByKey(users, name, &User::name);
  return it == users.end() ? std::string() : it->auth_token;
}

// The user entry is kept, so contexts that name it still resolve. The result says that the user
// was found, not that there was a token.
bool LocalConfig::RemoveToken(std::string_view name) {
  auto it = FindByKey(users, name, &User::name);
  if (it == users.end()) return false;
  it->auth_token.clear();
  it->refresh_token.clear();
  return true;
}

// Server and user are not looked up here, so their entries can be added before or after the
// context.
void LocalConfig::UpsertContext(std::string_view name, std::string_view server,
                                std::string_view user) {
  ContextRef ref{std::string(name), std::string(server), std::string(user)};
  auto it = FindByKey(contexts, name, &ContextRef::name);
  if (it != contexts.end()) {
    *it = std::move(ref);
  } else {
    contexts.push_back(std::move(ref));
  }
}

// Hands back the server address of the removed context, which the caller could no longer look up.
// current_context is left as it is, even when it names this context.
std::pair<std::string, bool> LocalConfig::RemoveContext(std::string_view name) {
  auto it = FindByKey(contexts, name, &ContextRef::name);
  if (it == contexts.end()) return {"", false};
  // Copied first, because erase invalidates the iterator.
  std::string server = it->server;
  contexts.erase(it);
  return {server, true};
}

nlohmann::json ToJSON(const LocalConfig& config) {
  return {{"current-context", config.current_context},
          {"contexts", ListOrNull(config.contexts, EncodeContext)},
          {"servers", ListOrNull(config.servers, EncodeServer)},
          {"users", ListOrNull(config.users, EncodeUser)},
          {"prompts-enabled", config.prompts_enabled}};
}

// A null document gives a default config and no error. Unknown keys are ignored and are therefore
// gone once the config is written back.
errors::Result<LocalConfig> FromJSON(const nlohmann::json& doc) {
  LocalConfig config;
  if (doc.is_null()) return config;
  if (!doc.is_object()) return Fail("json: cannot unmarshal {} into LocalConfig", doc.type_name());
  errors::Status st;
  if (st = Read(doc, "current-context", config.current_context); !st) return Fail(st.error());
  if (st = Read(doc, "prompts-enabled", config.prompts_enabled); !st) return Fail(st.error());
  st = ReadList(doc, "contexts", config.contexts, [](const json& j, ContextRef& c) {
    errors::Status s;
    if (s = Read(j, "name", c.name); !s) return s;
    if (s = Read(j, "server", c.server); !s) return s;
    return Read(j, "user", c.user);
  });
  if (!st) return Fail(st.error());
  st = ReadList(doc, "servers", config.servers, [](const json& j, Server& s) {
    errors::Status r;
    if (r = Read(j, "server", s.server); !r) return r;
    if (r = Read(j, "insecure", s.insecure); !r) return r;
    if (r = Read(j, "grpc-web", s.grpc_web); !r) return r;
    if (r = Read(j, "grpc-web-root-path", s.grpc_web_root_path); !r) return r;
    if (r = Read(j, "certificate-authority-data", s.ca_certificate_authority_data); !r) return r;
    if (r = Read(j, "client-certificate-data", s.client_certificate_data); !r) return r;
    if (r = Read(j, "client-certificate-key-data", s.client_certificate_key_data); !r) return r;
    if (r = Read(j, "plain-text", s.plain_text); !r) return r;
    return Read(j, "core", s.core);
  });
  if (!st) return Fail(st.error());
  st = ReadList(doc, "users", config.users, [](const json& j, User& u) {
    errors::Status r;
    if (r = Read(j, "name", u.name); !r) return r;
    if (r = Read(j, "auth-token", u.auth_token); !r) return r;
    return Read(j, "refresh-token", u.refresh_token);
  });
  if (!st) return Fail(st.error());
  return config;
}

// There are three outcomes: an error, an empty optional when the file does not exist, and a config
// that has passed validation.
errors::Result<std::optional<LocalConfig>> ReadLocalConfig(const std::string& path) {
  struct stat info {};
  // stat follows links, so the mode checked is that of the file itself. If it fails for a reason
  // other than an absent file, the read below is still tried.
  if (stat(path.c_str(), &info) == 0) {
    mode_t perm = info.st_mode & 0777;
    // The file can hold tokens and client keys, so just these two modes pass; 0644 is refused with
    // -rw-r--r-- in the message.
    if (perm != 0600 && perm != 0400) {
      return Fail(
          "config file has incorrect permission flags:{}.change the file permission either to "
          "0400 or 0600.",
          SymbolicMode(perm));
    }
  } else if (errno == ENOENT) {
    return std::optional<LocalConfig>();
  }
  auto text = io::ReadFile(path);
  if (!text) return Fail(errors::Error::Wrap("failed to parse config file", text.error()));
  auto doc = config::Unmarshal(*text);
  if (!doc) return Fail(errors::Error::Wrap("failed to parse config file", doc.error()));
  auto cfg = FromJSON(*doc);
  if (!cfg) return Fail(errors::Error::Wrap("failed to parse config file", cfg.error()));
  if (auto st = ValidateLocalConfig(*cfg); !st) return Fail(st.error());
  return std::optional<LocalConfig>(std::move(*cfg));
}

// Checks the current context alone; other contexts may point to entries that are gone.
errors::Status ValidateLocalConfig(const LocalConfig& config) {
  if (config.current_context.empty()) return {};
  if (auto ctx = config.ResolveContext(config.current_context); !ctx) {
    return Fail(errors::Error::Wrap("local config invalid", ctx.error()));
  }
  return {};
}

errors::Status WriteLocalConfig(const LocalConfig& config, const std::string& path) {
  auto slash = path.rfind('/');
  // A bare file name, or a file directly under the root, has no folder to create.
  if (slash != std::string::npos && slash > 0) {
    std::error_code ec;
    std::filesystem::create_directories(path.substr(0, slash), ec);
    if (ec) return Fail("mkdir {}: {}", path.substr(0, slash), ec.message());
  }
  return config::MarshalLocalYAMLFile(path, ToJSON(config));
}

// The lock is held from the read to the write, so that two callers of this function can't
// overwrite each other's changes. change gets the stored config, or a default one if there is no
// file; if it fails, nothing is written.
errors::Status UpdateLocalConfig(const std::string& path,
                                 const std::function<errors::Status(LocalConfig&)>& change,
                                 UpdateOptions options) {
  // The lock sits beside the file itself, so that every path that leads to it shares it.
  auto target = config::ResolveLinks(path);
  if (!target) return Fail(target.error());
  auto lock = runtime::config::WaitForFileLock(*target + ".lock", kLockTimeout);
  if (!lock) return Fail(errors::Wrap(lock.error(), "cannot lock the local config {}", path));
  // A lambda, so that each return inside it still reaches the unlock below.
  auto st = [&]() -> errors::Status {
    auto read = ReadLocalConfig(*target);
    if (!read) return Fail(read.error());
    const bool existed = read->has_value();
    LocalConfig config = std::move(*read).value_or(LocalConfig{});
    if (auto changed = change(config); !changed) return changed;
    // If there was no file, none is created. The test for existed is needed because
    // DeleteLocalConfig fails on an absent file.
    if (options.delete_when_empty && config.IsEmpty()) {
      return existed ? DeleteLocalConfig(*target) : errors::Status();
    }
    return WriteLocalConfig(config, *target);
  }();
  // The first error wins: a failed unlock is reported when the work itself succeeded.
  if (auto unlocked = runtime::config::UnlockFile(*lock); !unlocked && st) return unlocked;
  return st;
}

errors::Status DeleteLocalConfig(const std::string& path) {
  if (std::remove(path.c_str()) != 0) {
    return Fail("remove {}: {}", path, std::strerror(errno));
  }
  return {};
}

// A variable set to an empty string counts as unset. Unless VUVEDU_CONFIG_DIR is given, HOME is
// required even when XDG_CONFIG_HOME is set, because an existing .vuvedu folder under HOME takes
// precedence over it.
errors::Result<std::string> DefaultConfigDir() {
  if (const char* dir = std::getenv("VUVEDU_CONFIG_DIR"); dir && *dir) return std::string(dir);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("$HOME is not defined");
  std::string legacy = std::string(home) + "/.vuvedu";
  std::error_code ec;
  // symlink_status does not follow links, so a .vuvedu link whose target is gone still counts as
  // existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(legacy, ec))) return legacy;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return std::string(xdg) + "/vuvedu";
  }
  return std::string(home) + "/.config/vuvedu";
}

errors::Result<std::string> DefaultLocalConfigPath() {
  auto dir = DefaultConfigDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/config";
}

// "admin:login" gives "admin"; without a colon find returns npos and the whole subject is kept.
std::string GetUsername(std::string_view subject) {
  return std::string(subject.substr(0, subject.find(':')));
}

// With use_cli_opts, a non-empty prompts-enabled flag beats the file, and a value other than
// "true" means no. Otherwise the file decides, and prompts are off if it is absent or can't be
// read.
bool GetPromptsEnabled(bool use_cli_opts) {
  if (use_cli_opts) {
    std::string forced = config::GetFlag("prompts-enabled", "");
    if (!forced.empty()) return forced == "true";
  }
  auto default_path = DefaultLocalConfigPath();
  if (!default_path) return false;
  auto cfg = ReadLocalConfig(config::GetFlag("config", *default_path));
  if (!cfg || !cfg->has_value()) return false;
  return (*cfg)->prompts_enabled;
}

}  // namespace vuvedu::localconfig
