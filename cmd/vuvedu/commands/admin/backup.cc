/*
 * Shapes Kubernetes objects for the backup stream and works out what an import sends back. On the
 * way out, export_ reduces one object and appends it to the stream. On the way in, updateTracking
 * first adjusts the backup object to the live one, and updateLive then lays the backup over a copy
 * of the live object; the two predicates tell a caller what to skip or still write. All of them
 * work on plain JSON and treat a null member like a missing one.
 */
#include "cmd/vuvedu/commands/admin/backup.h"

#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/admin/backup_internal.h"
#include "platform/cli/flag.h"
#include "util/cli/fatal.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands::admin {

using nlohmann::json;

namespace {

constexpr char kTrackingIDAnnotation[] = "zuzure.redodire.re/tracking-id";
constexpr char kInstanceLabel[] = "app.kubernetes.io/instance";

// The member `key` of `object` when it is there and not null.
const json* Present(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The result points into `object`, so it is valid only while that object lives and is not changed.
const json* MetadataMember(const json& object, const char* key) {
  const json* metadata = Present(object, "metadata");
  return metadata ? Present(*metadata, key) : nullptr;
}

// The backup's value of a map member under `metadata` where both sides carry `key` in it.
void KeepLiveValue(json& backup, const json& live, const char* member, const char* key) {
  const json* theirs = MetadataMember(live, member);
  if (!theirs || !theirs->is_object() || !backup.is_object()) return;
  auto metadata = backup.find("metadata");
  if (metadata == backup.end() || !metadata->is_object()) return;
  auto ours = metadata->find(member);
  if (ours == metadata->end() || !ours->is_object()) return;
  auto live_value = theirs->find(key);
  auto backup_value = ours->find(key);
  // An existing value is replaced but a key is never added, so a backup without tracking stays
  // without it.
  if (live_value != theirs->end() && backup_value != ours->end()) *backup_value = *live_value;
}

}  // namespace

void export_(std::ostream& out, const json& object, std::string_view ns) {
  json reduced = json::object();
  for (const auto& [key, value] : object.items()) {
    if (key != "metadata") reduced[key] = value;
  }
  json metadata = json::object();
  if (const json* name = MetadataMember(object, "name")) metadata["name"] = *name;
  if (const json* object_ns = MetadataMember(object, "namespace");
      object_ns && !(object_ns->is_string() && object_ns->get_ref<const std::string&>() == ns)) {
    metadata["namespace"] = *object_ns;
  }
  for (const char* key : {"labels", "annotations", "finalizers"}) {
    if (const json* member = MetadataMember(object, key)) metadata[key] = *member;
  }
  reduced["metadata"] = std::move(metadata);
  out << yaml::ToYAML(reduced) << "---\n";
  if (!out) cli::CheckError(errors::Error("failed to write the exported objects"));
}

json updateLive(const json& backup, const json& live, bool stop_operation) {
  // Starting from the live object keeps what the stream leaves out, such as
  // metadata.resourceVersion, which Kubernetes uses to refuse an update based on an outdated read.
  json update = live;
  json& metadata = update["metadata"];
  for (const char* key : {"annotations", "labels", "finalizers"}) {
    if (const json* member = MetadataMember(backup, key)) {
      metadata[key] = *member;
    } else if (metadata.is_object()) {
      // The guard is needed because operator[] above creates a null `metadata` when there is none,
      // and erasing a key from a non-object throws.
      metadata.erase(key);
    }
  }
  // Gives null for a missing member, so a live secret's data does not survive when the backup has
  // none.
  auto backups = [&](const char* key) -> json {
    const json* member = Present(backup, key);
    return member ? *member : json(nullptr);
  };
  const json* kind = Present(live, "kind");
  const std::string k = kind && kind->is_string() ? kind->get<std::string>() : "";
  if (k == "Secret" || k == "ConfigMap") {
    update["data"] = backups("data");
  } else if (k == "AppProject" || k == "ApplicationSet") {
    update["spec"] = backups("spec");
  } else if (k == "Application") {
    update["spec"] = backups("spec");
    // Unlike `spec`, a status missing from the backup leaves the live one in place.
    if (const json* status = Present(backup, "status")) update["status"] = *status;
    if (stop_operation) update["operation"] = nullptr;
  }
  return update;
}

// Changes the backup, not the live object, so it has to run before updateLive copies the
// annotations and labels over.
void updateTracking(json& backup, const json& live) {
  KeepLiveValue(backup, live, "annotations", kTrackingIDAnnotation);
  KeepLiveValue(backup, live, "labels", kInstanceLabel);
}

bool isSkipLabelMatches(const json& object, std::string_view selector) {
  if (selector.empty()) return false;
  // Splits at the first "=", so "a=b=c" looks for label "a" with value "b=c".
  auto eq = selector.find('=');
  if (eq == std::string_view::npos) return false;
  std::string key(selector.substr(0, eq));
  std::string_view value = selector.substr(eq + 1);
  if (key.empty() || value.empty()) return false;
  const json* labels = MetadataMember(object, "labels");
  if (!labels || !labels->is_object()) return false;
  auto it = labels->find(key);
  return it != labels->end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool appNeedsNoOperationStop(const json& live, bool stop_operation) {
  if (!stop_operation) return true;
  const json* kind = Present(live, "kind");
  // A `kind` that is not a string compares unequal here and counts as not an application.
  if (!kind || *kind != "Application") return true;
  return Present(live, "operation") == nullptr;
}

void useAdditionalNamespaces(const context::Context& ctx, vuveDUClientsets& clients,
                             const platform::cli::FlagSet& flags,
                             std::vector<std::string>& applicationNamespaces,
                             std::vector<std::string>& applicationsetNamespaces) {
  const bool applications_given = flags.Changed(kApplicationNamespacesFlag);
  const bool application_sets_given = flags.Changed(kApplicationSetNamespacesFlag);
  // A flag that was given wins over the config maps, which are not read at all when both were
  // given.
  if (!applications_given || !application_sets_given) {
    auto extra = getAdditionalNamespaces(ctx, clients.configMaps);
    if (!applications_given) applicationNamespaces = std::move(extra.applicationNamespaces);
    if (!application_sets_given) {
      applicationsetNamespaces = std::move(extra.applicationsetNamespaces);
    }
  }
  // The vectors are results as well: the caller gets the lists in effect. A client whose list is
  // empty keeps the scope it came with.
  if (!applicationNamespaces.empty()) clients.applications = clients.applications.Namespace("");
  if (!applicationsetNamespaces.empty()) {
    clients.applicationSets = clients.applicationSets.Namespace("");
  }
}

}  // namespace vuvedu::commands::admin
