/*
 * Edits labels and annotations on Kubernetes objects held as raw JSON, and writes secrets with
 * retries. The label and annotation calls first check the map with NestedNullableStringMapAt, and
 * writes then go through NestedMapForWrite. That order matters, because the writing helper
 * replaces whatever is in its way with an empty object. These edits change the caller's object in
 * place and send nothing to a cluster; KubeUtil is the part that talks to the API.
 */
#include "util/kube/kube.h"

#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/base64/base64.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::util::kube {

using nlohmann::json;
namespace k = ::vuvedu::kube;

namespace {

// A nested map of texts that may be absent or null (nullptr, no error), checked to hold only
// texts; the maps are edited where they stand, without a copy.
errors::Result<const json*> NestedNullableStringMapAt(const json& object,
                                                      std::initializer_list<const char*> path) {
  // The walk fails at a step whose holder is not an object. With metadata set to a text, asking
  // for metadata.labels fails on the second step and names ".metadata", the path walked so far; a
  // root that is not an object is shown as ".".
  const json* cur = &object;
  std::string walked;
  for (const char* field : path) {
    if (!cur->is_object()) {
      return errors::Fail(
          "{} accessor error: {} is of the type {}, expected map[string]interface{{}}",
          walked.empty() ? "." : walked, cur->dump(), cur->type_name());
    }
    walked += std::string(".") + field;
    auto it = cur->find(field);
    if (it == cur->end() || it->is_null()) return nullptr;
    cur = &*it;
  }
  if (!cur->is_object()) {
    return errors::Fail("{} accessor error: {} is of the type {}, expected map[string]string",
                        walked, cur->dump(), cur->type_name());
  }
  // One value that is not a text fails the whole map, even when the caller wants another key:
  // {"n": 5} blocks setting "team" too.
  for (const auto& [key, value] : cur->items()) {
    if (!value.is_string()) {
      return errors::Fail(
          "{} accessor error: contains non-string value in the map under key {:?}: "
          "{} is of the type {}, expected string",
          walked, key, value.dump(), value.type_name());
    }
  }
  return cur;
}

// The map at `path` for writing, made (an empty object) where it is absent or null.
json& NestedMapForWrite(json& object, std::initializer_list<const char*> path) {
  json* cur = &object;
  for (const char* field : path) {
    // Other types are overwritten here, not reported, so callers must have checked the path.
    // Indexing a missing field inserts a null, which the next round, or the check after the loop,
    // turns into an object.
    if (!cur->is_object()) *cur = json::object();
    cur = &(*cur)[field];
  }
  if (!cur->is_object()) *cur = json::object();
  return *cur;
}

// Erases just the last field of the path and leaves its parents, even if empty. A missing step
// returns early, so the indexing below never creates a field.
void RemoveNested(json& object, std::initializer_list<const char*> path) {
  json* cur = &object;
  const char* last = nullptr;
  json* parent = nullptr;
  for (const char* field : path) {
    if (!cur->is_object() || !cur->contains(field)) return;
    parent = cur;
    last = field;
    cur = &(*cur)[field];
  }
  if (parent) parent->erase(last);
}

errors::Error Wrapped(const char* prefix, const json& object, const errors::Error& cause) {
  return errors::Wrap(cause, "{} {} {}/{}", prefix, k::GroupVersionKindOf(object).String(),
                      k::NamespaceOf(object), k::NameOf(object));
}

errors::Status SetInMap(json& object, std::initializer_list<const char*> path, const char* what,
                        const std::string& key, const std::string& value) {
  auto m = NestedNullableStringMapAt(object, path);
  if (!m) return errors::Fail(Wrapped(what, object, m.error()));
  // After the check above, this can add missing levels but cannot replace anything other than a
  // null.
  NestedMapForWrite(object, path)[key] = value;
  return {};
}

errors::Result<std::string> GetFromMap(const json& object, std::initializer_list<const char*> path,
                                       const char* what, const std::string& key) {
  auto m = NestedNullableStringMapAt(object, path);
  if (!m) return errors::Fail(Wrapped(what, object, m.error()));
  // An absent map and an absent key both read as "", so callers cannot tell them from a stored
  // empty text.
  if (*m == nullptr) return std::string();
  auto it = (*m)->find(key);
  return it == (*m)->end() ? std::string() : it->template get<std::string>();
}

errors::Status RemoveFromMap(json& object, std::initializer_list<const char*> path,
                             const char* what, const std::string& key) {
  auto m = NestedNullableStringMapAt(object, path);
  if (!m) return errors::Fail(Wrapped(what, object, m.error()));
  // Leaving before NestedMapForWrite keeps the object unchanged: a null map stays null and does
  // not become {}.
  if (*m == nullptr || !(*m)->contains(key)) return {};
  json& map = NestedMapForWrite(object, path);
  map.erase(key);
  if (map.empty()) RemoveNested(object, path);
  return {};
}

}  // namespace

bool IsValidResourceName(std::string_view name) {
  // The emptiness test has to come first, since front() and back() are undefined on an empty view.
  if (name.empty() || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

errors::Status SetAppInstanceLabel(json& object, const std::string& key, const std::string& value) {
  if (auto st = SetInMap(object, {"metadata", "labels"}, "failed to get labels from target object",
                         key, value);
      !st) {
    return st;
  }
  if (key != kAppNameLabel) return {};
  auto gvk = k::GroupVersionKindOf(object);
  // Returns a copy of the template's labels, so the selector code below can drop a key without
  // touching the template.
  auto set_template = [&]() -> errors::Result<json> {
    const std::initializer_list<const char*> kPath = {"spec", "template", "metadata", "labels"};
    auto m = NestedNullableStringMapAt(object, kPath);
    if (!m) return errors::Fail(m.error());
    json& labels = NestedMapForWrite(object, kPath);
    labels[key] = value;
    return labels;
  };
  // A Job gets the template label but no selector edit. A CronJob does not match; its pod template
  // sits deeper, under spec.jobTemplate.
  if (gvk.group == "batch" && gvk.kind == "Job") {
    auto st = set_template();
    if (!st) return errors::Fail(st.error());
    return {};
  }
  bool workload = (gvk.group == "apps" || gvk.group == "extensions") &&
                  (gvk.kind == "Deployment" || gvk.kind == "ReplicaSet" ||
                   gvk.kind == "StatefulSet" || gvk.kind == "DaemonSet");
  if (!workload) return {};
  auto labels = set_template();
  if (!labels) return errors::Fail(labels.error());
  std::string_view api_version = jsonread::StringView(object, "apiVersion");
  if (api_version != "extensions/v1beta1" && api_version != "apps/v1beta1") return {};
  const json* spec = jsonread::Find(object, "spec");
  if (spec && !spec->is_object()) return errors::Fail("spec is not a map");
  const json* selector = spec ? jsonread::Find(*spec, "selector") : nullptr;
  if (selector && !selector->is_null() && !selector->is_object()) {
    return errors::Fail(".spec.selector accessor error: {} is of the type {}, expected map",
                        selector->dump(), selector->type_name());
  }
  // These old API versions default a missing selector to the template's labels, which would take
  // in the label just added. Writing the selector out without that key avoids this: template
  // labels of app=web plus the application name give matchLabels of app=web. A selector with
  // content is left alone.
  if (selector == nullptr || selector->is_null() || selector->empty()) {
    labels->erase(key);
    NestedMapForWrite(object, {"spec", "selector", "matchLabels"}) = std::move(*labels);
  }
  return {};
}

errors::Status SetAppInstanceAnnotation(json& object, const std::string& key,
                                        const std::string& value) {
  return SetInMap(object, {"metadata", "annotations"},
                  "failed to get annotations from target object", key, value);
}

errors::Result<std::string> GetAppInstanceLabel(const json& object, const std::string& key) {
  return GetFromMap(object, {"metadata", "labels"}, "failed to get labels for", key);
}

errors::Result<std::string> GetAppInstanceAnnotation(const json& object, const std::string& key) {
  return GetFromMap(object, {"metadata", "annotations"},
                    "failed to get annotations from target object", key);
}

errors::Status RemoveLabel(json& object, const std::string& key) {
  return RemoveFromMap(object, {"metadata", "labels"}, "failed to get labels for", key);
}

errors::Status RemoveAnnotation(json& object, const std::string& key) {
  return RemoveFromMap(object, {"metadata", "annotations"}, "failed to get annotations for", key);
}

// `change` can run up to five times, each time on a freshly read or newly built secret, so it must
// be repeatable and must not count on edits from an earlier round.
errors::Status KubeUtil::CreateOrUpdateSecret(
    const std::string& ns, const std::string& name,
    const std::function<errors::Status(json& secret, bool is_new)>& change) {
  auto client = client_->Resource(k::kSecrets).Namespace(ns);
  // The update goes under the version read: another writer that came between (or created the
  // secret first) makes this one read again and make its change on what that writer stored.
  constexpr int kAttempts = 5;
  errors::Status last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto current = client.Get(ctx_, name);
    bool is_new = false;
    json secret;
    if (current) {
      secret = std::move(*current);
    } else if (k::IsNotFound(current.error())) {
      is_new = true;
      secret = {{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"data", json::object()}};
    } else {
      return errors::Fail(current.error());
    }
    if (auto st = change(secret, is_new); !st) return st;
    // The secret read carries its resourceVersion in the metadata, which the server compares on
    // update; `change` has to leave it in place for a conflict to be noticed.
    auto written = is_new ? client.Create(ctx_, secret) : client.Update(ctx_, secret);
    if (written) return {};
    last = errors::Fail(written.error());
    // Another round is made only for a conflict or for a create that lost the race. After a lost
    // create, the next read can find the secret and update it with is_new false.
    if (!k::IsConflict(written.error()) && !(is_new && k::IsAlreadyExists(written.error()))) {
      return last;
    }
  }
  // Reached after five lost races, with the error of the fifth.
  return last;
}

errors::Status KubeUtil::CreateOrUpdateSecretField(const std::string& ns, const std::string& name,
                                                   const std::string& field,
                                                   const std::string& value) {
  // The value is encoded here, so callers pass it plain; encoding it beforehand would store it
  // encoded twice.
  return CreateOrUpdateSecret(ns, name, [&](json& secret, bool) -> errors::Status {
    // An existing secret may have no data at all: start a map for it.
    if (!secret.contains("data") || !secret["data"].is_object()) secret["data"] = json::object();
    secret["data"][field] = base64::Encode(value);
    return {};
  });
}

}  // namespace vuvedu::util::kube
