/*
 * Brings a cluster's RBAC roles and bindings up to what a manifest asks for by adding, not
 * removing: extra rules, subjects, labels and annotations on the live object stay. Control runs
 * from the manifest through a lookup of the live object to the choice of an operation (none,
 * create, update or recreate), which is then written unless this is a dry run. Rules are compared
 * by the permissions they grant rather than by their text, and subjects by their identifying
 * fields. The outcome goes to the output stream as text, the same way for dry and real runs.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kubectl/commands.h"
#include "platform/kube/status.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::kubectl::internal {

using nlohmann::json;
namespace k = vuvedu::kube;

namespace {

// With `wildcard`, a "*" in the set matches whatever value is asked for. Without it, only an exact
// match counts, as resource names need.
bool Has(const std::vector<std::string>& set, const std::string& value, bool wildcard) {
  return std::any_of(set.begin(), set.end(),
                     [&](const std::string& s) { return s == value || (wildcard && s == "*"); });
}

// Whether one of `rules` grants `verb` on the resource or URL of one permission.
bool Covered(const json& rules, const std::string& verb, const std::string& group,
             const std::string& resource, const std::string& name, const std::string& url) {
  // One rule must grant the whole permission by itself. A verb from one rule and a resource from
  // another don't add up to a grant, so each rule that fails a test is skipped.
  for (const auto& rule : rules) {
    if (!Has(jsonread::Strings(rule, "verbs"), verb, true)) continue;
    if (!url.empty()) {
      auto urls = jsonread::Strings(rule, "nonResourceURLs");
      bool match = std::any_of(urls.begin(), urls.end(), [&](const std::string& u) {
        return u == url || u == "*" ||
               (u.ends_with("*") && url.starts_with(u.substr(0, u.size() - 1)));
      });
      if (match) return true;
      continue;
    }
    if (!Has(jsonread::Strings(rule, "apiGroups"), group, true)) continue;
    auto resources = jsonread::Strings(rule, "resources");
    bool resource_match = Has(resources, resource, true);
    if (!resource_match) {
      auto slash = resource.find('/');
      resource_match =
          slash != std::string::npos && Has(resources, "*" + resource.substr(slash), false);
    }
    if (!resource_match) continue;
    auto names = jsonread::Strings(rule, "resourceNames");
    // A rule without resourceNames covers every name. An empty `name` asks for every name, so a
    // rule limited to some names can't cover it.
    if (names.empty() || (!name.empty() && Has(names, name, false))) return true;
  }
  return false;
}

// Whether every permission `rule` grants is granted by `rules`.
bool RuleCovered(const json& rules, const json& rule) {
  // Splits the rule into single permissions and stops at the first one not granted. Two verbs, one
  // API group and two resources without names make four checks. A rule without verbs makes none
  // and counts as covered.
  auto verbs = jsonread::Strings(rule, "verbs");
  for (const auto& verb : verbs) {
    for (const auto& url : jsonread::Strings(rule, "nonResourceURLs")) {
      if (!Covered(rules, verb, "", "", "", url)) return false;
    }
    auto names = jsonread::Strings(rule, "resourceNames");
    // The empty name stands for all names and lets the innermost loop run once; with an empty list
    // nothing would be checked and the rule would pass as covered.
    if (names.empty()) names.push_back("");
    for (const auto& group : jsonread::Strings(rule, "apiGroups")) {
      for (const auto& resource : jsonread::Strings(rule, "resources")) {
        for (const auto& name : names) {
          if (!Covered(rules, verb, group, resource, name, "")) return false;
        }
      }
    }
  }
  return true;
}

// All four fields must agree, so service accounts of the same name in two namespaces are two
// subjects.
bool SameSubject(const json& a, const json& b) {
  for (const char* field : {"kind", "name", "namespace", "apiGroup"}) {
    if (jsonread::StringView(a, field) != jsonread::StringView(b, field)) return false;
  }
  return true;
}

// Adds the labels and annotations of `desired` that `live` lacks or holds differently.
bool MergeMetadataMaps(json& live, const json& desired) {
  bool changed = false;
  for (const char* field : {"labels", "annotations"}) {
    const json* want = k::MetadataField(desired, field);
    if (want == nullptr || !want->is_object()) continue;
    json& have = k::MutableMetadata(live)[field];
    // Indexing a missing field inserts null, which becomes an empty map here. This alone doesn't
    // set `changed`, so an empty desired map causes no update.
    if (!have.is_object()) have = json::object();
    for (const auto& [key, value] : want->items()) {
      if (!have.contains(key) || have[key] != value) {
        have[key] = value;
        changed = true;
      }
    }
  }
  return changed;
}

std::string RuleText(const json& rule) {
  auto list = [&](const char* field) {
    return gofmt::Sprintf("%v", jsonread::Strings(rule, field));
  };
  return "{Verbs:" + list("verbs") + " APIGroups:" + list("apiGroups") +
         " Resources:" + list("resources") + " ResourceNames:" + list("resourceNames") +
         " NonResourceURLs:" + list("nonResourceURLs") + "}";
}

std::string SubjectText(const json& subject) {
  auto text = [&](const char* f) { return jsonread::String(subject, f); };
  return "{Kind:" + text("kind") + " APIGroup:" + text("apiGroup") + " Name:" + text("name") +
         " Namespace:" + text("namespace") + "}";
}

}  // namespace

// Kinds other than the four RBAC ones succeed without output or a cluster call. A dry run still
// reads the live object, since the report depends on it.
errors::Status RunReconcile(const context::Context& ctx, const CommandFactory& fact,
                            const std::string& manifest, bool dry_run, Streams& io) {
  auto object = ReadManifest(manifest);
  if (!object) return std::unexpected(object.error());
  k::GroupVersionKind gvk = k::GroupVersionKindOf(*object);
  bool is_role = gvk.kind == "Role" || gvk.kind == "ClusterRole";
  bool is_binding = gvk.kind == "RoleBinding" || gvk.kind == "ClusterRoleBinding";
  if (!is_role && !is_binding) return {};  // reconcile knows only roles and bindings
  auto clients = NewClients(fact);
  if (!clients) return std::unexpected(clients.error());
  std::string resource = gvk.kind == "Role"          ? "roles"
                         : gvk.kind == "ClusterRole" ? "clusterroles"
                         : gvk.kind == "RoleBinding" ? "rolebindings"
                                                     : "clusterrolebindings";
  auto handle = clients->dynamic->Resource({"rbac.authorization.k8s.io", "v1", resource});
  bool namespaced = gvk.kind == "Role" || gvk.kind == "RoleBinding";
  json desired = *object;
  if (namespaced) {
    std::string ns = k::NamespaceOf(desired);
    if (ns.empty()) ns = "default";
    // The namespace is written into the object as well as the handle, so that the two agree when
    // the manifest names none.
    k::MutableMetadata(desired)["namespace"] = ns;
    handle = handle.Namespace(ns);
  } else {
    k::MutableMetadata(desired).erase("namespace");
  }
  std::string name = k::NameOf(desired);

  std::string operation;  // "", "create", "update", "recreate"
  std::vector<std::string> details;
  json result = desired;
  auto live = handle.Get(ctx, name);
  // Not found is the normal way into a create; other lookup errors end the run before anything is
  // written.
  if (!live && !k::IsNotFound(live.error())) return std::unexpected(live.error());
  auto role_ref = [](const json& o) {
    const json* ref = jsonread::Find(o, "roleRef");
    return ref ? *ref : json();
  };
  // Kubernetes doesn't allow a binding's roleRef to change, so a different one means delete and
  // create. A missing roleRef reads as null, so two missing ones are equal.
  if (!live || (is_binding && role_ref(*live) != role_ref(desired))) {
    // Created (or, for a binding whose role changed, created again): everything is missing.
    operation = live ? "recreate" : "create";
    const char* field = is_role ? "rules" : "subjects";
    const json& items = jsonread::Array(desired, field);
    if (!items.empty()) {
      details.push_back(is_role ? "\tmissing rules added:" : "\tmissing subjects added:");
      for (const auto& item : items) {
        details.push_back("\t\t" + (is_role ? RuleText(item) : SubjectText(item)));
      }
    }
  } else if (is_role) {
    // Starting from the live object keeps its extra rules and server-set metadata in the update.
    result = *live;
    json rules = jsonread::Array(result, "rules");
    std::vector<json> missing;
    for (const auto& rule : jsonread::Array(desired, "rules")) {
      // `rules` still holds just the live rules here, so a missing rule listed twice in the
      // manifest is added twice.
      if (!RuleCovered(rules, rule)) missing.push_back(rule);
    }
    bool changed = MergeMetadataMaps(result, desired);
    if (!missing.empty()) {
      details.push_back("\tmissing rules added:");
      for (auto& rule : missing) {
        details.push_back("\t\t" + RuleText(rule));
        // The rule is added whole even if partly covered: with "get" on pods live and "get, list"
        // desired, the new rule repeats "get".
        rules.push_back(rule);
      }
      result["rules"] = rules;
      changed = true;
    }
    // A label or annotation change is enough for an update, and then no detail lines are printed.
    if (changed) operation = "update";
  } else {
    result = *live;
    json subjects = jsonread::Array(result, "subjects");
    std::vector<json> missing;
    for (const auto& subject : jsonread::Array(desired, "subjects")) {
      bool present = std::any_of(subjects.begin(), subjects.end(),
                                 [&](const json& s) { return SameSubject(s, subject); });
      if (!present) missing.push_back(subject);
    }
    bool changed = MergeMetadataMaps(result, desired);
    if (!missing.empty()) {
      details.push_back("\tmissing subjects added:");
      for (auto& subject : missing) {
        details.push_back("\t\t" + SubjectText(subject));
        subjects.push_back(subject);
      }
      result["subjects"] = subjects;
      changed = true;
    }
    if (changed) operation = "update";
  }

  if (!dry_run && !operation.empty()) {
    errors::Result<json> written = result;
    if (operation == "create") {
      written = handle.Create(ctx, result);
    } else if (operation == "update") {
      written = handle.Update(ctx, result);
    } else {
      auto st = handle.Delete(ctx, name);
      // A binding that is already gone is as good as deleted. The old one must go first, because
      // Create needs the name to be free.
      if (!st && !k::IsNotFound(st.error())) return st;
      json fresh = desired;
      written = handle.Create(ctx, fresh);
    }
    if (!written) return std::unexpected(written.error());
    result = std::move(*written);
  }
  // The name line comes from the server's reply after a write, otherwise from the merged object.
  io.out +=
      NameLine(result, "reconciled", dry_run ? DryRunMode::kClient : DryRunMode::kNone) + "\n";
  if (!operation.empty()) io.out += "\treconciliation required " + operation + "\n";
  for (const auto& line : details) io.out += line + "\n";
  return {};
}

}  // namespace vuvedu::engine::kubectl::internal
