/*
 * Converts per-kind overrides between their structs and their encodings. The static field tables,
 * built on first use, drive the generic codec. ResourceOverride adds a JSON writer and reader of
 * its own, which carry the two ignore rules as YAML text inside JSON strings: WriteOverride
 * renders them from the records, and ReadOverride first collects the texts and then hands them to
 * ReadYAMLInto. Action definitions stay in the override as YAML text until GetActions decodes
 * them.
 */
#include "pkg/apis/application/v1alpha1/resource_override.h"

#include <nlohmann/json.hpp>

#include "util/yaml/yaml.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;
using codec::Table;

namespace {

// Writes both ignore rules on each call, even when they hold nothing, while the other keys appear
// only when set. An empty rule still yields text such as "jqPathExpressions: null" because its
// table marks the fields Always and EmptyAsNull.
void WriteOverride(const ResourceOverride& o, codec::JSONWriter& w) {
  std::string ignore = yaml::ToYAML(codec::ToJSONValue(o.ignore_differences));
  std::string updates = yaml::ToYAML(codec::ToJSONValue(o.ignore_resource_updates));
  w.BeginObject();
  if (!o.health_lua.empty()) {
    w.Key("health.lua");
    w.String(o.health_lua);
  }
  if (o.use_open_libs) {
    w.Key("health.lua.useOpenLibs");
    w.Bool(true);
  }
  if (!o.actions.empty()) {
    w.Key("actions");
    w.String(o.actions);
  }
  w.Key("ignoreDifferences");
  w.String(ignore);
  w.Key("ignoreResourceUpdates");
  w.String(updates);
  if (!o.known_type_fields.empty()) {
    w.Key("knownTypeFields");
    w.BeginArray();
    for (const auto& f : o.known_type_fields) w.Record(f);
    w.EndArray();
  }
  w.EndObject();
}

// Empty text returns before the parser runs and leaves out as it was, so an override without a
// rule keeps the default record.
errors::Status ReadYAMLInto(const std::string& text, OverrideIgnoreDiff& out) {
  if (text.empty()) return {};
  auto parsed = yaml::ParseYAML(text);
  if (!parsed) return std::unexpected(parsed.error());
  return codec::FromJSONValue(*parsed, out);
}

// Fills o in place and stops at the first error, so fields read before the failure stay changed. A
// key that is missing or null leaves its field untouched.
errors::Status ReadOverride(const nlohmann::json& j, ResourceOverride& o) {
  if (!j.is_object()) return errors::Fail("expected an object, got {}", j.type_name());
  auto text = [&](const char* key, std::string& out) -> errors::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return errors::Fail("{}: expected a string, got {}", key, it->type_name());
    out = it->get<std::string>();
    return {};
  };
  std::string ignore, updates;
  // The first element spells out std::pair so that the bare braces after it convert to the same
  // type. The ignore rules go to local strings since they are YAML still to be decoded.
  for (auto [key, out] : {std::pair{"health.lua", &o.health_lua}, {"actions", &o.actions},
                          {"ignoreDifferences", &ignore},
                          {"ignoreResourceUpdates", &updates}}) {
    if (auto st = text(key, *out); !st) return st;
  }
  if (auto it = j.find("health.lua.useOpenLibs"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return errors::Fail("health.lua.useOpenLibs: expected a boolean");
    o.use_open_libs = it->get<bool>();
  }
  if (auto it = j.find("knownTypeFields"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return errors::Fail("knownTypeFields: expected an array");
    // A list in the input replaces the old one rather than adding to it; without this, reading
    // into a filled record would duplicate entries.
    o.known_type_fields.clear();
    for (const auto& item : *it) {
      auto f = codec::FromJSONValue<KnownTypeField>(item);
      if (!f) return std::unexpected(f.error());
      o.known_type_fields.push_back(std::move(*f));
    }
  }
  if (auto st = ReadYAMLInto(ignore, o.ignore_differences); !st) return st;
  return ReadYAMLInto(updates, o.ignore_resource_updates);
}

}  // namespace

// Resets out before anything can fail, so results of an earlier call do not mix with new ones; out
// must not be null. Without actions text the call succeeds and leaves the default record.
errors::Status ResourceOverride::GetActions(ResourceActions* out) const {
  *out = ResourceActions{};
  if (actions.empty()) return {};
  auto parsed = yaml::ParseYAML(actions);
  if (!parsed) return std::unexpected(parsed.error());
  return codec::FromJSONValue(*parsed, *out);
}

const Table<OverrideIgnoreDiff>& OverrideIgnoreDiff::CodecTable() {
  using R = OverrideIgnoreDiff;
  static const Table<R> table("OverrideIgnoreDiff", {
      Field("jsonPointers", 1, &R::json_pointers).Always().EmptyAsNull(),
      Field("jqPathExpressions", 2, &R::jq_path_expressions).Always().EmptyAsNull(),
      Field("managedFieldsManagers", 3, &R::managed_fields_managers).Always().EmptyAsNull(),
  });
  return table;
}

const Table<KnownTypeField>& KnownTypeField::CodecTable() {
  static const Table<KnownTypeField> table("KnownTypeField", {
      Field("field", 1, &KnownTypeField::field),
      Field("type", 2, &KnownTypeField::type),
  });
  return table;
}

const Table<ResourceActionDefinition>& ResourceActionDefinition::CodecTable() {
  using R = ResourceActionDefinition;
  // The dot in "action.lua" is part of one flat key and does not stand for a nested object.
  static const Table<R> table("ResourceActionDefinition", {
      Field("name", 1, &R::name).Always(),
      Field("action.lua", 2, &R::action_lua).Always(),
  });
  return table;
}

const Table<ResourceActions>& ResourceActions::CodecTable() {
  using R = ResourceActions;
  static const Table<R> table("ResourceActions", {
      Field("discovery.lua", 1, &R::action_discovery_lua),
      Field("definitions", 2, &R::definitions),
      Field("mergeBuiltinActions", 3, &R::merge_builtin_actions),
  });
  return table;
}

const Table<ResourceActionParam>& ResourceActionParam::CodecTable() {
  static const Table<ResourceActionParam> table("ResourceActionParam", {
      Field("name", 1, &ResourceActionParam::name),
  });
  return table;
}

const Table<ResourceAction>& ResourceAction::CodecTable() {
  using R = ResourceAction;
  static const Table<R> table("ResourceAction", {
      Field("name", 1, &R::name),
      Field("params", 2, &R::params),
      Field("disabled", 3, &R::disabled),
      Field("iconClass", 4, &R::icon_class),
      Field("displayName", 5, &R::display_name),
  });
  return table;
}

const Table<ResourceOverride>& ResourceOverride::CodecTable() {
  using R = ResourceOverride;
  // JSON goes through the writer and reader, not the field list, so a new field has to be added to
  // the list and to both functions.
  static const Table<R> table = Table<R>("ResourceOverride",
                                         {
                                             Field("health.lua", 1, &R::health_lua),
                                             Field("ignoreDifferences", 2, &R::ignore_differences),
                                             Field("actions", 3, &R::actions),
                                             Field("knownTypeFields", 4, &R::known_type_fields),
                                             Field("health.lua.useOpenLibs", 5, &R::use_open_libs),
                                             Field("ignoreResourceUpdates", 6,
                                                   &R::ignore_resource_updates),
                                         })
                                    .WithJSONWriter(&WriteOverride)
                                    .WithJSONReader(&ReadOverride);
  return table;
}

}  // namespace vuvedu::application::v1alpha1
