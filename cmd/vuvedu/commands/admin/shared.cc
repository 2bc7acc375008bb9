/*
 * Turns untyped Kubernetes JSON into the decisions that the backup commands share. The lookups and
 * comparisons rest on a few small helpers that treat a null member as absent and report absence as
 * a null pointer or an empty optional, so "absent" and "present but empty" stay apart all the way
 * to the verdict. The routines that talk to the cluster end the process through the shared error
 * check when something fails, so their callers get usable values or do not continue. The rest are
 * pure functions that leave their arguments unchanged.
 */
#include "cmd/vuvedu/commands/admin/shared.h"

#include <nlohmann/json.hpp>

#include "util/cli/fatal.h"

namespace vuvedu::commands::admin {

using nlohmann::json;

namespace {

constexpr char kLastAppliedAnnotation[] = "kubectl.kubernetes.io/last-applied-configuration";
constexpr char kCmdParamsConfigMap[] = "vuvedu-cmd-params-cm";

// The member at `path`, or null when it (or a map on the way) is absent or null.
const json* Member(const json& object, std::initializer_list<const char*> path) {
  // The result points into `object` itself, so it is good only while that object lives and is not
  // changed.
  const json* at = &object;
  for (const char* key : path) {
    // A text or list where a map is expected counts as absent, which keeps find from being asked
    // of a value that has no keys.
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end() || it->is_null()) return nullptr;
    at = &*it;
  }
  return at;
}

// Deep equality of two members, an absent one equal only to another absent one.
bool SameMember(const json* a, const json* b) {
  // With at least one pointer null, a == b holds only when both are, so this line settles each
  // case with an absent member.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// A copy of the member without `keys` (when it is a map); absent stays absent.
std::optional<json> Without(const json* member, std::initializer_list<const char*> keys) {
  if (member == nullptr) return std::nullopt;
  // The keys are erased from a copy because the caller's object must stay as it is. Erasing a key
  // that is not there does nothing, and a member that is not a map is returned whole.
  json copy = *member;
  if (copy.is_object()) {
    for (const char* key : keys) copy.erase(key);
  }
  return copy;
}

bool SameOptional(const std::optional<json>& a, const std::optional<json>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return *a == *b;
}

}  // namespace

vuveDUClientsets newVuveDUClientsets(const kube::RestConfig& config, const std::string& ns) {
  auto client = kube::DynamicClient::New(config);
  // The check ends the process on failure, so the lambda below can dereference the client.
  cli::CheckError(client);
  auto resource = [&](kube::GroupVersionResource gvr) {
    return (*client)->Resource(gvr).Namespace(ns);
  };
  return {
      .configMaps = resource(kube::kConfigMaps),
      .secrets = resource(kube::kSecrets),
      .applications = resource({"dovivudu.re", "v1alpha1", "applications"}),
      .projects = resource({"dovivudu.re", "v1alpha1", "appprojects"}),
      .applicationSets = resource({"dovivudu.re", "v1alpha1", "applicationsets"}),
  };
}

// Any one of the three marks is enough. They are tried in turn, and a member of the wrong type
// fails its own mark without ending the search.
bool isVuveDUSecret(const json& object) {
  const json* name = Member(object, {"metadata", "name"});
  if (name && name->is_string() && *name == "vuvedu-secret") return true;
  const json* labels = Member(object, {"metadata", "labels"});
  // Only the key is looked at, so a label with an empty value counts as well.
  if (labels && labels->is_object() && labels->contains("zuzure.redodire.re/secret-type")) {
    return true;
  }
  const json* managed_by = Member(object, {"metadata", "annotations", "managed-by"});
  return managed_by && managed_by->is_string() && *managed_by == "zuzure.redodire.re";
}

bool isVuveDUConfigMap(std::string_view name) {
  return name == "vuvedu-cm" || name == "vuvedu-rbac-cm" || name == "vuvedu-tls-certs-cm" ||
         name == "vuvedu-ssh-known-hosts-cm";
}

bool specsEqual(const json& stored, const json& live) {
  // Removing the annotation does not remove the map around it. A stored object whose sole
  // annotation is last-applied becomes {} here, which differs from a live object with no
  // annotations at all.
  if (!SameOptional(Without(Member(stored, {"metadata", "annotations"}), {kLastAppliedAnnotation}),
                    Without(Member(live, {"metadata", "annotations"}), {kLastAppliedAnnotation}))) {
    return false;
  }
  if (!SameMember(Member(stored, {"metadata", "labels"}), Member(live, {"metadata", "labels"}))) {
    return false;
  }
  // Lists compare element by element, so the same finalizers in another order count as different.
  if (!SameMember(Member(stored, {"metadata", "finalizers"}),
                  Member(live, {"metadata", "finalizers"}))) {
    return false;
  }
  const json* kind = Member(stored, {"kind"});
  // The kind is taken from the stored object alone. A missing kind, or one that is not a text,
  // becomes the empty text and ends at the final return false.
  std::string k = kind && kind->is_string() ? kind->get<std::string>() : "";
  if (k == "Secret" || k == "ConfigMap") {
    return SameMember(Member(stored, {"data"}), Member(live, {"data"}));
  }
  if (k == "AppProject") return SameMember(Member(stored, {"spec"}), Member(live, {"spec"}));
  if (k == "Application") {
    // Both times are taken out on both sides before comparing, so a mere refresh does not make
    // applications differ, while a changed sync status does.
    return SameMember(Member(stored, {"spec"}), Member(live, {"spec"})) &&
           SameOptional(Without(Member(stored, {"status"}), {"reconciledAt", "observedAt"}),
                        Without(Member(live, {"status"}), {"reconciledAt", "observedAt"}));
  }
  return false;
}

std::vector<std::string> SplitNamespaces(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each pass moves start beyond the comma it found, or to size + 1 when none is left, which ends
  // the loop. For "a, b" (size 4) the pieces are "a" and " b", and start goes 0, 2, 5.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = value.substr(start, comma - start);
    // The cast is needed because isspace is undefined for negative values, which a plain char may
    // hold for non-ASCII bytes.
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) {
      piece.remove_prefix(1);
    }
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) {
      piece.remove_suffix(1);
    }
    // Each name is copied into a string of its own, so the result does not depend on the storage
    // behind `value`.
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

vuveduAdditionalNamespaces getAdditionalNamespaces(const context::Context& ctx,
                                                   const kube::ResourceClient& configMaps) {
  auto cm = configMaps.Get(ctx, kCmdParamsConfigMap);
  cli::CheckError(cm);
  // The typed config map's data: a map of texts (null reads as the empty text).
  const json* data = Member(*cm, {"data"});
  auto refuse = [](std::string why) {
    cli::CheckError(
        errors::Error(fmt::format("unable to read config map {:?}: {}", kCmdParamsConfigMap, why)));
  };
  if (data && !data->is_object()) refuse("data is not a map");
  if (data) {
    // All keys are checked, not just the two read below, so one bad value under an unrelated key
    // is refused too.
    for (const auto& [key, v] : data->items()) {
      if (!v.is_string() && !v.is_null()) refuse(fmt::format("data key {:?} is not a text", key));
    }
  }
  auto value = [&](const char* key) -> std::string {
    const json* v = data ? Member(*data, {key}) : nullptr;
    // The checks above leave texts and nulls, and Member reports a null as absent, so get cannot
    // meet another type here.
    return v ? v->get<std::string>() : "";
  };
  return {
      .applicationNamespaces = SplitNamespaces(value("application.namespaces")),
      .applicationsetNamespaces = SplitNamespaces(value("applicationsetcontroller.namespaces")),
  };
}

}  // namespace vuvedu::commands::admin
