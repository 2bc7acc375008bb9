// Per group and kind customisations kept in the service settings: a Lua health check, Lua
// actions, fields ignored in comparisons or for resource updates, and fields of known types.
//
// The override has a JSON form of its own (the settings form), in which the two ignore rules are
// nested YAML texts:
//   {"health.lua": "...", "ignoreDifferences": "jqPathExpressions: null\njsonPointers:\n- /spec\n..."}
// codec::ToJSON / codec::FromJSON use that form; protobuf follows the field table.
#pragma once

#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {

struct OverrideIgnoreDiff {
  std::vector<std::string> json_pointers;
  std::vector<std::string> jq_path_expressions;
  std::vector<std::string> managed_fields_managers;
  bool operator==(const OverrideIgnoreDiff&) const = default;
  static const codec::Table<OverrideIgnoreDiff>& CodecTable();
};

struct KnownTypeField {
  std::string field;
  std::string type;
  bool operator==(const KnownTypeField&) const = default;
  static const codec::Table<KnownTypeField>& CodecTable();
};

struct ResourceActionDefinition {
  std::string name;
  std::string action_lua;
  bool operator==(const ResourceActionDefinition&) const = default;
  static const codec::Table<ResourceActionDefinition>& CodecTable();
};

struct ResourceActions {
  std::string action_discovery_lua;
  std::vector<ResourceActionDefinition> definitions;
  bool merge_builtin_actions = false;
  bool operator==(const ResourceActions&) const = default;
  static const codec::Table<ResourceActions>& CodecTable();
};

struct ResourceActionParam {
  std::string name;
  bool operator==(const ResourceActionParam&) const = default;
  static const codec::Table<ResourceActionParam>& CodecTable();
};

// An action as offered for one resource.
struct ResourceAction {
  std::string name;
  std::vector<ResourceActionParam> params;
  bool disabled = false;
  std::string icon_class;
  std::string display_name;
  bool operator==(const ResourceAction&) const = default;
  static const codec::Table<ResourceAction>& CodecTable();
};

struct ResourceOverride {
  std::string health_lua;
  bool use_open_libs = false;
  std::string actions;  // YAML of a ResourceActions record
  OverrideIgnoreDiff ignore_differences;
  OverrideIgnoreDiff ignore_resource_updates;
  std::vector<KnownTypeField> known_type_fields;

  // Decodes `actions` (YAML) into `out`; on a decoding error `out` keeps what was decoded.
  errors::Status GetActions(ResourceActions* out) const;
  bool operator==(const ResourceOverride&) const = default;
  static const codec::Table<ResourceOverride>& CodecTable();
};

}  // namespace vuvedu::application::v1alpha1
