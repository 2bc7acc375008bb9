// The defaults the API server fills into the workload and service kinds deployments meet.
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/scheme/registry.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::scheme {

namespace {

using nlohmann::json;

// `object[key]` when it is missing or null.
void Default(json& object, const char* key, json value) {
  // Explicit values such as 0, false or "" count as set and are kept. The target must already be a
  // JSON object, because indexing an array or a string by key throws; callers check this first.
  // Taking the value by copy lets a caller pass an element of the same object.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) object[key] = std::move(value);
}

// The map at `object[key]`, made when missing or null; null when it holds something else.
json* Map(json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    object[key] = json::object();
    // Looked up again because the iterator may still be the end position from before the
    // insertion.
    return &object[key];
  }
  return it->is_object() ? &*it : nullptr;
}

// The map at `object[key]` when present.
json* Existing(json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Fills only a probe that is present; an absent one is not created, since that would turn on a
// check the manifest never asked for.
void DefaultProbe(json& container, const char* key) {
  json* probe = Existing(container, key);
  if (!probe) return;
  Default(*probe, "timeoutSeconds", 1);
  Default(*probe, "periodSeconds", 10);
  Default(*probe, "successThreshold", 1);
  Default(*probe, "failureThreshold", 3);
  if (json* get = Existing(*probe, "httpGet")) Default(*get, "scheme", "HTTP");
}

std::string PullPolicyFor(const std::string& image) {
  // A digest pins the image; otherwise the tag follows the last "/" of the name.
  if (image.find('@') != std::string::npos) return "IfNotPresent";
  size_t slash = image.rfind('/');
  size_t colon = image.rfind(':');
  // A colon before the last slash belongs to a registry port. In "registry:5000/web" the colon is
  // at 8 and the slash at 13, so the image is untagged and gets "Always"; "registry:5000/web:1.2"
  // has its last colon at 17 and gets "IfNotPresent".
  bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  if (!tagged || image.substr(colon + 1) == "latest") return "Always";
  return "IfNotPresent";
}

void DefaultContainer(json& c) {
  if (!c.is_object()) return;
  Default(c, "terminationMessagePath", "/dev/termination-log");
  Default(c, "terminationMessagePolicy", "File");
  if (auto image = c.find("image"); image != c.end() && image->is_string()) {
    auto policy = c.find("imagePullPolicy");
    // An empty policy counts as unset here, unlike in Default, which would keep the empty string.
    if (policy == c.end() || policy->is_null() || *policy == "") {
      c["imagePullPolicy"] = PullPolicyFor(*image);
    }
  }
  if (auto ports = c.find("ports"); ports != c.end() && ports->is_array()) {
    for (json& port : *ports) {
      if (port.is_object()) Default(port, "protocol", "TCP");
    }
  }
  if (auto env = c.find("env"); env != c.end() && env->is_array()) {
    for (json& e : *env) {
      if (!e.is_object()) continue;
      if (json* from = Existing(e, "valueFrom")) {
        // Only a fieldRef source gets an apiVersion; other env sources and plain values stay as
        // written.
        if (json* field = Existing(*from, "fieldRef")) Default(*field, "apiVersion", "v1");
      }
    }
  }
  DefaultProbe(c, "livenessProbe");
  DefaultProbe(c, "readinessProbe");
  DefaultProbe(c, "startupProbe");
}

// Shared by bare pods and by every kind that embeds a pod template. The spec must be a JSON
// object; list entries that are not objects are skipped.
void DefaultPodSpec(json& spec) {
  Default(spec, "restartPolicy", "Always");
  Default(spec, "terminationGracePeriodSeconds", 30);
  Default(spec, "dnsPolicy", "ClusterFirst");
  Default(spec, "securityContext", json::object());
  Default(spec, "schedulerName", "default-scheduler");
  for (const char* list : {"containers", "initContainers"}) {
    if (auto it = spec.find(list); it != spec.end() && it->is_array()) {
      for (json& c : *it) DefaultContainer(c);
    }
  }
  if (auto volumes = spec.find("volumes"); volumes != spec.end() && volumes->is_array()) {
    for (json& v : *volumes) {
      if (!v.is_object()) continue;
      for (const char* source : {"configMap", "secret", "downwardAPI", "projected"}) {
        // 420 is octal 0644, written in decimal because JSON has no octal numbers.
        if (json* s = Existing(v, source)) Default(*s, "defaultMode", 420);
      }
    }
  }
}

// A missing template stays missing, but a template without a spec gets one made and filled with
// the pod defaults.
void DefaultPodTemplate(json& spec) {
  json* template_ = Existing(spec, "template");
  if (!template_) return;
  if (json* pod = Map(*template_, "spec")) DefaultPodSpec(*pod);
}

void DefaultJobSpec(json& spec) {
  auto completions = spec.find("completions");
  auto parallelism = spec.find("parallelism");
  bool no_completions = completions == spec.end() || completions->is_null();
  bool no_parallelism = parallelism == spec.end() || parallelism->is_null();
  // With neither field set, both become 1. With only completions 5, parallelism becomes 1. With
  // only parallelism 3, completions stays unset, because filling it in would change what the job
  // means.
  if (no_completions && no_parallelism) {
    spec["completions"] = 1;
    spec["parallelism"] = 1;
  } else if (no_parallelism) {
    spec["parallelism"] = 1;
  }
  Default(spec, "backoffLimit", 6);
  DefaultPodTemplate(spec);
}

// The key differs by kind: "strategy" for deployments, "updateStrategy" for daemon sets. The flag
// picks the deployment percentages or the single maxUnavailable of 1.
void DefaultRollingStrategy(json& spec, const char* key, bool deployment) {
  json* strategy = Map(spec, key);
  if (!strategy) return;
  Default(*strategy, "type", "RollingUpdate");
  // Read after the default above, so a missing type counts as RollingUpdate. Another type, such as
  // "Recreate", returns here and gets no rollingUpdate block.
  if (jsonread::StringView(*strategy, "type") != "RollingUpdate") return;
  json* rolling = Map(*strategy, "rollingUpdate");
  if (!rolling) return;
  if (deployment) {
    Default(*rolling, "maxUnavailable", "25%");
    Default(*rolling, "maxSurge", "25%");
  } else {
    Default(*rolling, "maxUnavailable", 1);
  }
}

}  // namespace

// Edits the object in place, choosing the defaults by group and kind and ignoring the version.
// Since only unset fields are filled, a second run changes nothing. Kinds not matched below are
// left as they are, and so is a spec that holds something other than a map.
void SetDefaults(json& object) {
  if (!object.is_object()) return;
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(object);
  // Workloads in the "extensions" group get the same defaults as those in "apps".
  bool apps = gvk.group == "apps" || gvk.group == "extensions";
  const std::string& kind = gvk.kind;
  if (gvk.group.empty() && kind == "Pod") {
    if (json* spec = Map(object, "spec")) DefaultPodSpec(*spec);
    return;
  }
  if (gvk.group.empty() && kind == "PodTemplate") {
    if (json* t = Existing(object, "template")) {
      if (json* spec = Map(*t, "spec")) DefaultPodSpec(*spec);
    }
    return;
  }
  if (gvk.group.empty() && kind == "ReplicationController") {
    if (json* spec = Map(object, "spec")) {
      // An explicit 0 survives, so a workload scaled to zero is not raised to one.
      Default(*spec, "replicas", 1);
      DefaultPodTemplate(*spec);
    }
    return;
  }
  if (gvk.group.empty() && kind == "Service") {
    json* spec = Map(object, "spec");
    if (!spec) return;
    Default(*spec, "type", "ClusterIP");
    Default(*spec, "sessionAffinity", "None");
    if (auto ports = spec->find("ports"); ports != spec->end() && ports->is_array()) {
      for (json& port : *ports) {
        if (!port.is_object()) continue;
        Default(port, "protocol", "TCP");
        // A port 80 without targetPort gets targetPort 80; a named or different target is kept.
        if (auto p = port.find("port"); p != port.end()) Default(port, "targetPort", *p);
      }
    }
    // Read after type was defaulted, so a service without a type is seen as ClusterIP and gets no
    // externalTrafficPolicy.
    std::string_view type = jsonread::StringView(*spec, "type");
    if (type == "NodePort" || type == "LoadBalancer") {
      Default(*spec, "externalTrafficPolicy", "Cluster");
    }
    return;
  }
  json* spec = nullptr;
  if (apps && kind == "Deployment") {
    // The assignment inside the condition is intended: Map answers null when spec is not a map,
    // and nothing is then filled.
    if (!(spec = Map(object, "spec"))) return;
    Default(*spec, "replicas", 1);
    DefaultRollingStrategy(*spec, "strategy", true);
    Default(*spec, "revisionHistoryLimit", 10);
    Default(*spec, "progressDeadlineSeconds", 600);
    DefaultPodTemplate(*spec);
  } else if (apps && kind == "StatefulSet") {
    if (!(spec = Map(object, "spec"))) return;
    Default(*spec, "replicas", 1);
    Default(*spec, "podManagementPolicy", "OrderedReady");
    // Handled apart from DefaultRollingStrategy because the rolling default here is a partition of
    // 0 rather than maxUnavailable. A type such as "OnDelete" gets no rollingUpdate block.
    if (json* strategy = Map(*spec, "updateStrategy")) {
      Default(*strategy, "type", "RollingUpdate");
      if (jsonread::StringView(*strategy, "type") == "RollingUpdate") {
        if (json* rolling = Map(*strategy, "rollingUpdate")) Default(*rolling, "partition", 0);
      }
    }
    Default(*spec, "revisionHistoryLimit", 10);
    DefaultPodTemplate(*spec);
  } else if (apps && kind == "DaemonSet") {
    if (!(spec = Map(object, "spec"))) return;
    // Passing false gives maxUnavailable 1 and leaves maxSurge unset.
    DefaultRollingStrategy(*spec, "updateStrategy", false);
    Default(*spec, "revisionHistoryLimit", 10);
    DefaultPodTemplate(*spec);
  } else if (apps && kind == "ReplicaSet") {
    if (!(spec = Map(object, "spec"))) return;
    Default(*spec, "replicas", 1);
    DefaultPodTemplate(*spec);
  } else if (gvk.group == "batch" && kind == "Job") {
    if (!(spec = Map(object, "spec"))) return;
    DefaultJobSpec(*spec);
  } else if (gvk.group == "batch" && kind == "CronJob") {
    if (!(spec = Map(object, "spec"))) return;
    Default(*spec, "concurrencyPolicy", "Allow");
    Default(*spec, "suspend", false);
    Default(*spec, "successfulJobsHistoryLimit", 3);
    Default(*spec, "failedJobsHistoryLimit", 1);
    if (json* job = Existing(*spec, "jobTemplate")) {
      // Goes straight to the pod template instead of through DefaultJobSpec, so completions,
      // parallelism and backoffLimit of the embedded job stay as written. A missing jobTemplate or
      // job spec is not created.
      if (json* job_spec = Existing(*job, "spec")) DefaultPodTemplate(*job_spec);
    }
  }
}

}  // namespace vuvedu::engine::scheme
