// The plugin descriptor: how a plugin identifies itself to the QMV host.
//
//   static plugin::PluginDescriptor descriptor{
//       .name = "vuvedu", .description = "VuveDU instance operations", .group = "Manage"};
//   descriptor.version = "v1.2.0";
//   plugin::ApplyDefaultConfig(descriptor);
//   if (auto st = plugin::ValidatePlugin(descriptor); !st) ...
//
// The JSON form (`DescriptorJSON`) uses the keys the host reads: name, description, version,
// buildSHA, releaseType, digest, group, docURL, hidden, completionType, completionArgs,
// completionCmd, aliases, defaultFeatureFlags, commandMap.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::runtime::plugin {

// Where the host shows one plugin command in its own tree.
struct CommandMapEntry {
  std::string source_command_path;       // "srcPath": blank-separated, empty for the root
  std::string destination_command_path;  // "dstPath": blank-separated path in the host's tree
  std::string overrides;                 // "overrides"
  std::string description;               // "description"
  std::vector<std::string> aliases;      // "aliases", left out when empty
};

// An operation run by the hidden post-install command.
using Hook = std::function<errors::Status()>;

struct PluginDescriptor {
  std::string name;
  std::string description;
  std::string version;
  std::string build_sha;
  std::string release_type;
  std::string digest;
  std::string group;
  std::string doc_url;
  bool hidden = false;
  int completion_type = 0;
  std::vector<std::string> completion_args;
  std::string completion_command;
  std::vector<std::string> aliases;
  Hook post_install_hook;  // never serialised
  std::map<std::string, bool> default_feature_flags;
  std::vector<CommandMapEntry> command_map;
};

// A blank release type becomes "ga"; a missing post-install hook becomes one that does nothing.
void ApplyDefaultConfig(PluginDescriptor& descriptor);

// Checks the descriptor. A plugin named "builder" is always valid. Otherwise the messages of
// every failed check, in this order, joined by "; ": "plugin name cannot be empty",
// `plugin "x": version cannot be empty`, `plugin "x": version "v" is not a valid semantic
// version`, `plugin "x": description cannot be empty`, `plugin "x": group cannot be empty`.
errors::Status ValidatePlugin(const PluginDescriptor& descriptor);

// A "v" followed by MAJOR, MAJOR.MINOR or MAJOR.MINOR.PATCH; only the full form may carry a
// pre-release ("-a.1") and then build metadata ("+b.2"), as Semantic Versioning 2.0.0 spells
// them.
bool IsValidSemver(std::string_view version);

// The descriptor's JSON object, keys in declaration order, empty optional fields left out.
nlohmann::ordered_json DescriptorJSON(const PluginDescriptor& descriptor);

}  // namespace vuvedu::runtime::plugin
