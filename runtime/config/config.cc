#include "runtime/config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/config/lock.h"
#include "util/io/io.h"
#include "util/yaml/yaml.h"

namespace vuvedu::runtime::config {
namespace {

errors::Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return errors::Fail("$HOME is not defined");
}

// Reads the whole file; nullopt when there is none. A file that is there but cannot be read
// (a directory, a failed read) is an error, never an empty configuration.
errors::Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  auto text = io::ReadFile(path);
  if (!text) {
    if (errors::Is(text.error(), io::ErrNotExist())) return std::optional<std::string>();
    return std::unexpected(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// Releases the configuration lock on every path out of a read.
struct LockHold {
  LockHold() { AcquireQmvConfigLock(); }
  ~LockHold() { ReleaseQmvConfigLock(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
};

}  // namespace

errors::Result<std::string> LocalDir() {
  auto home = HomeDir();
  if (!home) return std::unexpected(errors::Wrap(home.error(), "could not locate local qmv dir"));
  return (std::filesystem::path(*home) / ".config" / "qmv").string();
}

errors::Result<std::string> ClientConfigPath() {
  if (const char* env = std::getenv("QMV_CONFIG"); env != nullptr) return std::string(env);
  auto dir = LocalDir();
  if (!dir) return dir;
  return (std::filesystem::path(*dir) / "config.yaml").string();
}

errors::Result<types::ClientConfig> GetClientConfig() {
  nlohmann::json document;  // null: the empty configuration
  {
    LockHold hold;
    auto path = ClientConfigPath();
    if (!path)
      return std::unexpected(errors::Wrap(path.error(), "failed getting client config path"));
    auto read = ReadWhole(*path);
    if (!read) {
      return std::unexpected(errors::Wrap(read.error(), "failed to read client config"));
    }
    const std::optional<std::string>& text = *read;
    if (text && !text->empty()) {
      auto parsed = yaml::ParseYAML(*text);
      if (!parsed) {
        return std::unexpected(
            errors::Wrap(parsed.error(), "failed to construct struct from config data"));
      }
      document = std::move(*parsed);
    }
  }
  // The file's top-level entries are laid over the empty record's; anything but a mapping
  // (or nothing at all) cannot be a configuration.
  if (!document.is_null() && !document.is_object()) {
    return errors::Fail(
        "failed to convert node to ClientConfig: cannot unmarshal {} into "
        "ClientConfig",
        document.type_name());
  }
  auto config = types::DecodeClientConfig(document);
  if (!config) {
    return std::unexpected(errors::Wrap(config.error(), "failed to convert node to ClientConfig"));
  }
  return config;
}

errors::Result<types::Context> GetContext(std::string_view name) {
  auto config = GetClientConfig();
  if (!config) return std::unexpected(config.error());
  if (name.empty()) return errors::Fail("context name cannot be empty");
  for (const auto& ctx : config->known_contexts) {
    if (ctx.name == name) return ctx;
  }
  return errors::Fail("context {} not found", name);
}

errors::Result<types::Context> GetActiveContext(std::string_view type) {
  auto config = GetClientConfig();
  if (!config) return std::unexpected(config.error());
  return config->GetActiveContext(type);
}

}  // namespace vuvedu::runtime::config
