/*
 * Turns an object's JSON into the facts held in a ResourceInfo. populateNodeInfo adds what applies
 * to objects of any kind, then picks at most one extractor by API group and kind. Link annotations
 * are read first into the networking record; the Pod, Service, Ingress and virtual service
 * extractors then build a new record, copy those links into it through LinkURLs and replace the
 * old one, so the links must be gathered before the extractor runs. Manifest hashing is a separate
 * path: a copy is normalised, written out as text and hashed.
 */
#include "controller/cache/resource_info.h"

#include <xxhash.h>

#include <algorithm>
#include <any>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "pkg/codec/codec.h"
#include "platform/kube/object.h"
#include "platform/kube/quantity.h"
#include "util/jsonread/jsonread.h"
#include "util/resource/resource.h"
#include "util/settings/record.h"

namespace vuvedu::controller::cache {
namespace {

using nlohmann::json;
namespace jr = ::vuvedu::jsonread;

// Only the prefix of the key is tested; what follows it merely keeps several link annotations on
// one object apart.
constexpr std::string_view kLinkAnnotationPrefix = "link.zuzure.redodire.re/";
constexpr char kIgnoreDefaultLinksAnnotation[] = "zuzure.redodire.re/ignore-default-links";
constexpr char kManagedByURLAnnotation[] = "zuzure.redodire.re/managed-by-url";

// Appends without looking for an item of the same name, so items stand in call order and a custom
// label called "Node" on a Pod would sit beside the built-in one.
void AddItem(ResourceInfo& info, std::string name, std::string value) {
  info.info.push_back({std::move(name), std::move(value)});
}

// The networking record, created when absent.
v1alpha1::ResourceNetworkingInfo& Networking(ResourceInfo& info) {
  if (!info.networking_info)
    info.networking_info = std::make_shared<v1alpha1::ResourceNetworkingInfo>();
  return *info.networking_info;
}

// Returns a copy, because callers go on to replace the networking record the links came from.
// Without a record the list is empty.
std::vector<std::string> LinkURLs(const ResourceInfo& info) {
  return info.networking_info ? info.networking_info->external_urls : std::vector<std::string>{};
}

void populateLinks(const json& object, ResourceInfo& info) {
  const json& annotations = jr::Object(object, {"metadata", "annotations"});
  for (const auto& [key, value] : annotations.items()) {
    if (!key.starts_with(kLinkAnnotationPrefix) || !value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    auto bar = text.find('|');
    std::string_view address =
        bar == std::string::npos ? std::string_view(text) : std::string_view(text).substr(bar + 1);
    if (!settings::ValidateExternalURL(address)) continue;
    // The record is created only once a link has passed, so an object without valid links keeps a
    // null networking_info here.
    Networking(info).external_urls.push_back(text);
  }
}

// ---- Pods -----------------------------------------------------------------------------------

bool isRestartableInitContainer(const json& container) {
  // Kubernetes keeps such an init container running beside the app containers (a sidecar), so it
  // counts towards the pod's containers and its lasting requests.
  return jr::StringView(container, "restartPolicy") == "Always";
}

// A pod in one of these phases has finished: populatePodInfo then shows no cpu or memory items and
// does not report it as terminating.
bool isPodPhaseTerminal(std::string_view phase) {
  return phase == "Failed" || phase == "Succeeded";
}

// The first "Initialized" condition decides, even if another follows; with none the answer is
// false.
bool isPodInitializedConditionTrue(const json& status) {
  for (const auto& c : jr::Array(status, "conditions")) {
    if (jr::StringView(c, "type") != "Initialized") continue;
    return jr::StringView(c, "status") == "True";
  }
  return false;
}

using Requests = std::map<std::string, int64_t>;

// Amounts are in thousandths: "250m" gives 250 and "2" gives 2000. A JSON number is first written
// out as text so that it goes through the same parser. An amount that does not parse is left out,
// which later sums treat as zero.
Requests ContainerRequests(const json& container) {
  Requests out;
  for (const auto& [name, value] : jr::Object(container, {"resources", "requests"}).items()) {
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number()) {
      text = value.dump();
    } else {
      continue;
    }
    if (auto milli = kube::MilliValue(text)) out[name] = *milli;
  }
  return out;
}

// A name not yet in `to` starts at 0 through operator[], so the sum covers the names of both maps.
void AddTo(Requests& to, const Requests& from) {
  for (const auto& [k, v] : from) to[k] += v;
}
// Compares name by name, so the result may take cpu from one map and memory from the other.
void MaxInto(Requests& to, const Requests& from) {
  for (const auto& [k, v] : from) {
    auto [it, added] = to.emplace(k, v);
    if (!added) it->second = std::max(it->second, v);
  }
}

// The requests a scheduler reserves for the pod: the larger of the app containers (with the
// sidecars that run beside them) and of the heaviest init step (with the sidecars started
// before it), plus the pod's overhead.
Requests PodRequests(const json& spec) {
  // Example in thousandths of cpu: an app container of 300 and, among the init containers, a
  // sidecar of 100 followed by a plain step of 500. The running side is 300 + 100 = 400, the
  // heaviest init step 500 + 100 = 600, so the pod needs 600. With the sidecar listed after the
  // plain step, that step weighs 500 alone and the pod needs 500, so the list must be walked in
  // its own order.
  Requests reqs;
  for (const auto& c : jr::Array(spec, "containers")) AddTo(reqs, ContainerRequests(c));
  Requests sidecars;
  Requests init_max;
  for (const auto& c : jr::Array(spec, "initContainers")) {
    Requests step = ContainerRequests(c);
    if (isRestartableInitContainer(c)) {
      AddTo(reqs, step);
      AddTo(sidecars, step);
      // A sidecar's own step weighs all the sidecars started so far, itself included, since it was
      // added to them just above.
      step = sidecars;
    } else {
      AddTo(step, sidecars);
    }
    MaxInto(init_max, step);
  }
  MaxInto(reqs, init_max);
  Requests overhead;
  for (const auto& [name, value] : jr::Object(spec, "overhead").items()) {
    if (!value.is_string()) continue;
    if (auto milli = kube::MilliValue(value.get<std::string>())) overhead[name] = *milli;
  }
  // Overhead comes after the maximum so that it is added once, whichever side won.
  AddTo(reqs, overhead);
  return reqs;
}

// Whether the object converts to a Pod: the parts read below have the types a Pod gives them.
bool LooksLikePod(const json& object) {
  // The object test rejects a null value, while the list test lets null through like an absent
  // list.
  auto object_or_absent = [](const json* v) { return v == nullptr || v->is_object(); };
  auto list_or_absent = [](const json* v) { return v == nullptr || v->is_array() || v->is_null(); };
  const json* spec = jr::Find(object, "spec");
  const json* status = jr::Find(object, "status");
  if (!object_or_absent(spec) || !object_or_absent(status)) return false;
  for (auto path :
       {jr::Path{"spec", "containers"}, jr::Path{"spec", "initContainers"},
        jr::Path{"status", "containerStatuses"}, jr::Path{"status", "initContainerStatuses"},
        jr::Path{"status", "conditions"}}) {
    if (!list_or_absent(jr::Find(object, path))) return false;
  }
  return true;
}

// The reason is settled by overwriting: it starts from the status reason or the phase, then gives
// way in turn to a scheduling gate, an unfinished init container, the app containers and finally
// deletion. Moving one of these steps changes which reason wins. An object that fails the shape
// test gets no pod facts, but keeps the items and links added before.
void populatePodInfo(const json& object, ResourceInfo& info) {
  if (!LooksLikePod(object)) return;
  const json& spec = jr::Object(object, "spec");
  const json& status = jr::Object(object, "status");
  const std::string phase = jr::String(status, "phase");
  std::string reason = jr::String(status, "reason");
  if (reason.empty()) reason = phase;
  int64_t restarts = 0;
  int ready = 0;
  int total = static_cast<int>(jr::Array(spec, "containers").size());

  const json& init_containers = jr::Array(spec, "initContainers");
  // The set drops images used by several containers and leaves the list in sorted order, so it
  // does not depend on container order.
  std::set<std::string> images;
  for (const auto* list : {&init_containers, &jr::Array(spec, "containers")}) {
    for (const auto& c : *list) {
      if (auto image = jr::String(c, "image"); !image.empty()) images.insert(image);
    }
  }
  info.images.assign(images.begin(), images.end());

  for (const auto& c : jr::Array(status, "conditions")) {
    if (jr::StringView(c, "type") == "PodScheduled" &&
        jr::StringView(c, "reason") == "SchedulingGated") {
      reason = "SchedulingGated";
    }
  }
  // Sidecars count in the total, as they do in `ready` below; plain init containers count in
  // neither.
  for (const auto& c : init_containers) {
    if (isRestartableInitContainer(c)) ++total;
  }

  bool initializing = false;
  const json& init_statuses = jr::Array(status, "initContainerStatuses");
  for (size_t i = 0; i < init_statuses.size(); ++i) {
    const json& st = init_statuses[i];
    // Counted before the checks below, so the restarts of the container that stops the loop are
    // included, but not those of the entries after it.
    restarts += jr::Int(st, "restartCount");
    const json* terminated = jr::Find(st, {"state", "terminated"});
    if (terminated != nullptr && !terminated->is_object()) terminated = nullptr;
    const json* waiting = jr::Find(st, {"state", "waiting"});
    if (waiting != nullptr && !waiting->is_object()) waiting = nullptr;
    // A step that ended with exit code 0 is done, and the next one is looked at.
    if (terminated != nullptr && jr::Int(*terminated, "exitCode") == 0) continue;
    const json* container = nullptr;
    // Spec and status entries are paired by name, not position. A status with no matching
    // container is handled as a plain init container.
    for (const auto& c : init_containers) {
      if (jr::StringView(c, "name") == jr::StringView(st, "name")) {
        container = &c;
        break;
      }
    }
    // A sidecar never has to finish: once started it no longer holds up initialisation, even while
    // it is not ready.
    if (container != nullptr && isRestartableInitContainer(*container) && jr::Bool(st, "started")) {
      if (jr::Bool(st, "ready")) ++ready;
      continue;
    }
    initializing = true;
    // The most telling cause comes first: the given reason, then the signal, then the exit code.
    // Exit code 137 with signal 9 and no reason reads "Init:Signal:9".
    if (terminated != nullptr) {
      std::string why = jr::String(*terminated, "reason");
      if (!why.empty()) {
        reason = "Init:" + why;
      } else if (int64_t signal = jr::Int(*terminated, "signal"); signal != 0) {
        reason = "Init:Signal:" + std::to_string(signal);
      } else {
        reason = "Init:ExitCode:" + std::to_string(jr::Int(*terminated, "exitCode"));
      }
    } else if (waiting != nullptr && !jr::String(*waiting, "reason").empty() &&
               jr::StringView(*waiting, "reason") != "PodInitializing") {
      // "PodInitializing" is excluded above because it says nothing of the cause; such a container
      // falls through to the progress count.
      reason = "Init:" + jr::String(*waiting, "reason");
    } else {
      // The loop stops at the first unfinished entry, so `i` is the number of entries already
      // passed: with two init containers and the first still running, this gives "Init:0/2".
      reason = "Init:" + std::to_string(i) + "/" + std::to_string(init_containers.size());
    }
    break;
  }

  // While initialisation is under way, the app containers affect neither the reason nor the
  // restart count. A true "Initialized" condition lets them back in even if an init container has
  // just been found unfinished.
  if (!initializing || isPodInitializedConditionTrue(status)) {
    bool has_running = false;
    const json& statuses = jr::Array(status, "containerStatuses");
    // Walks from last to first so that the earliest container with a reason has the final word:
    // "CrashLoopBackOff" on the first beats "Error" on the second. The unsigned index is tested
    // before it is decremented, so an empty list ends the loop at once.
    for (size_t k = statuses.size(); k-- > 0;) {
      const json& st = statuses[k];
      restarts += jr::Int(st, "restartCount");
      const json& state = jr::Object(st, "state");
      const json* waiting = jr::Find(state, "waiting");
      const json* terminated = jr::Find(state, "terminated");
      if (waiting != nullptr && waiting->is_object() && !jr::String(*waiting, "reason").empty()) {
        reason = jr::String(*waiting, "reason");
      } else if (terminated != nullptr && terminated->is_object() &&
                 !jr::String(*terminated, "reason").empty()) {
        reason = jr::String(*terminated, "reason");
      } else if (terminated != nullptr && terminated->is_object()) {
        if (int64_t signal = jr::Int(*terminated, "signal"); signal != 0) {
          reason = "Signal:" + std::to_string(signal);
        } else {
          reason = "ExitCode:" + std::to_string(jr::Int(*terminated, "exitCode"));
        }
      } else if (jr::Bool(st, "ready") && jr::Find(state, "running") != nullptr &&
                 jr::Find(state, "running")->is_object()) {
        // A ready, running container leaves the reason alone; it is only remembered for the
        // "Completed" test after the loop.
        has_running = true;
        ++ready;
      }
    }
    // One finished container must not make the pod look finished while another is running and
    // ready. If the other runs but is not ready, "Completed" stays.
    if (reason == "Completed" && has_running) reason = "Running";
  }

  const json* deletion = kube::MetadataField(object, "deletionTimestamp");
  if (deletion != nullptr && !deletion->is_null()) {
    // Reads the status field again, since the local reason may have been overwritten by a
    // container's by now.
    if (jr::StringView(status, "reason") == "NodeLost") {
      reason = "Unknown";
    } else if (!isPodPhaseTerminal(phase)) {
      reason = "Terminating";
    }
  }

  const std::string node_name = jr::String(spec, "nodeName");
  // An empty reason and a zero restart count give no item, whereas "Node" is added even when
  // empty, as for a pod not yet scheduled.
  if (!reason.empty()) AddItem(info, "Status Reason", reason);
  AddItem(info, "Node", node_name);
  AddItem(info, "Containers", std::to_string(ready) + "/" + std::to_string(total));
  if (restarts > 0) AddItem(info, "Restart Count", std::to_string(restarts));

  Requests requests = PodRequests(spec);
  if (!isPodPhaseTerminal(phase)) {
    // A resource nobody requests shows as "0". The figures stay in thousandths, so 1Mi of memory
    // appears as 1048576000.
    auto value = [&](const char* name) {
      auto it = requests.find(name);
      return std::to_string(it == requests.end() ? 0 : it->second);
    };
    AddItem(info, "cpu", value("cpu"));
    AddItem(info, "memory", value("memory"));
  }
  // The requests are moved away here, so the items above, which read them by reference, must be
  // made first. A finished pod still keeps its requests in this record.
  info.pod_info = std::make_shared<PodInfo>(PodInfo{node_name, std::move(requests), phase});

  v1alpha1::ResourceNetworkingInfo networking;
  networking.labels = jr::StringMap(object, {"metadata", "labels"});
  networking.external_urls = LinkURLs(info);
  info.networking_info = std::make_shared<v1alpha1::ResourceNetworkingInfo>(std::move(networking));
}

// ---- Services and ingresses ----------------------------------------------------------------

// A value that should be text, rendered as text whatever it holds.
std::string TextOf(const json& value) {
  // A string is copied as it is because dump() would put quotes round it.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::vector<metav1::LoadBalancerIngress> getIngress(const json& object) {
  std::vector<metav1::LoadBalancerIngress> out;
  for (const auto& entry : jr::Array(object, {"status", "loadBalancer", "ingress"})) {
    if (!entry.is_object()) continue;
    const json* hostname = jr::Find(entry, "hostname");
    const json* ip = jr::Find(entry, "ip");
    metav1::LoadBalancerIngress point;
    // The hostname wins when an entry has both; a null hostname counts as absent and falls back to
    // the IP. An entry with neither is skipped.
    if (hostname != nullptr && !hostname->is_null()) {
      point.hostname = TextOf(*hostname);
    } else if (ip != nullptr && !ip->is_null()) {
      point.ip = TextOf(*ip);
    } else {
      continue;
    }
    out.push_back(std::move(point));
  }
  return out;
}

void populateServiceInfo(const json& object, ResourceInfo& info) {
  v1alpha1::ResourceNetworkingInfo networking;
  networking.target_labels = jr::StringMap(object, {"spec", "selector"});
  // Load balancer points are read for this type only; on other types a status that lists some is
  // passed over.
  if (jr::StringView(object, {"spec", "type"}) == "LoadBalancer") {
    networking.ingress = getIngress(object);
  }
  networking.external_urls = LinkURLs(info);
  info.networking_info = std::make_shared<v1alpha1::ResourceNetworkingInfo>(std::move(networking));
}

// Compares all the fields given, so RefSet drops a reference only when it is the same throughout.
// The order is also what callers see in target_refs: namespace sorts before name.
struct RefLess {
  bool operator()(const v1alpha1::ResourceRef& a, const v1alpha1::ResourceRef& b) const {
    return std::tie(a.group, a.version, a.kind, a.namespace_, a.name, a.uid) <
           std::tie(b.group, b.version, b.kind, b.namespace_, b.name, b.uid);
  }
};
using RefSet = std::set<v1alpha1::ResourceRef, RefLess>;

// The backend's service name, by the Ingress's API version; none for versions not known.
std::optional<std::string> getServiceName(const json& backend, const kube::GroupVersion& gv) {
  // Here the name stands directly in the backend, and for "extensions" this holds whatever the
  // version.
  if (gv.group == "extensions" || (gv.group == "networking.k8s.io" && gv.version == "v1beta1")) {
    const json* name = jr::Find(backend, "serviceName");
    if (name == nullptr || name->is_null()) return std::nullopt;
    return TextOf(*name);
  }
  // In this version the name is nested one level deeper, under "service".
  if (gv.group == "networking.k8s.io" && gv.version == "v1") {
    const json* service = jr::Find(backend, "service");
    if (service == nullptr || !service->is_object()) return std::nullopt;
    const json* name = jr::Find(*service, "name");
    if (name == nullptr || name->is_null()) return std::nullopt;
    return TextOf(*name);
  }
  return std::nullopt;
}

// Gathers targets and URLs in sets, so two paths to one service give one target and repeated
// addresses give one URL.
void populateIngressInfo(const json& object, ResourceInfo& info) {
  auto ingress = getIngress(object);
  auto gv = kube::ParseGroupVersion(jr::StringView(object, "apiVersion"));
  const std::string ns = kube::NamespaceOf(object);
  RefSet targets;
  auto add_target = [&](const json& backend) {
    if (!backend.is_object()) return;
    if (auto name = getServiceName(backend, gv)) {
      // A backend carries no namespace of its own, so the Ingress's is used.
      targets.insert(v1alpha1::ResourceRef{"", "", "Service", ns, *name, ""});
    }
  };
  if (const json* backend = jr::Find(object, {"spec", "backend"})) add_target(*backend);

  std::set<std::string> urls;
  for (const auto& rule : jr::Array(object, {"spec", "rules"})) {
    if (!rule.is_object()) continue;
    std::string host = jr::String(rule, "host");
    // A rule without a host borrows the first load balancer point that has a hostname or an IP.
    // With no such point the host stays empty and the rule yields targets but no URLs.
    if (host.empty()) {
      for (const auto& point : ingress) {
        host = !point.hostname.empty() ? point.hostname : point.ip;
        if (!host.empty()) break;
      }
    }
    for (const auto& path : jr::Array(rule, {"http", "paths"})) {
      if (!path.is_object()) continue;
      // Must come before the host check, or services behind a rule without an address would be
      // lost.
      add_target(jr::Member(path, "backend"));
      if (host.empty()) continue;
      std::string scheme = "http";
      for (const auto& tls : jr::Array(object, {"spec", "tls"})) {
        if (!tls.is_object()) continue;
        const json* secret = jr::Find(tls, "secretName");
        bool names_host = jr::StringView(tls, "host") == host;
        for (const auto& h : jr::Array(tls, "hosts")) {
          if (h.is_string() && h.get_ref<const std::string&>() == host) names_host = true;
        }
        // An entry with a secret switches to https whatever hosts it lists; without a secret, it
        // has to name this host.
        if ((secret != nullptr && !secret->is_null()) || names_host) {
          scheme = "https";
          break;
        }
      }
      std::string url = scheme + "://" + host;
      if (const json* p = jr::Find(path, "path"); p != nullptr && p->is_string()) {
        std::string_view text = p->get_ref<const std::string&>();
        if (text.ends_with('*')) text.remove_suffix(1);
        url += text;
      }
      urls.insert(std::move(url));
    }
  }

  v1alpha1::ResourceNetworkingInfo networking;
  networking.target_refs.assign(targets.begin(), targets.end());
  // Moved only now, because the rules above still needed the points for their hosts.
  networking.ingress = std::move(ingress);
  networking.external_urls = LinkURLs(info);
  // The annotation turns off only the addresses derived from the rules. Links from annotations
  // stay, and come first when both are present.
  if (!IsTrueText(
          jr::StringView(object, {"metadata", "annotations", kIgnoreDefaultLinksAnnotation}))) {
    networking.external_urls.insert(networking.external_urls.end(), urls.begin(), urls.end());
  }
  info.networking_info = std::make_shared<v1alpha1::ResourceNetworkingInfo>(std::move(networking));
}

// Only the "http" routes are read, so destinations under "tcp" give no targets.
void populateIstioVirtualServiceInfo(const json& object, ResourceInfo& info) {
  const std::string ns = kube::NamespaceOf(object);
  RefSet targets;
  for (const auto& http : jr::Array(object, {"spec", "http"})) {
    if (!http.is_object()) continue;
    for (const auto& route : jr::Array(http, "route")) {
      if (!route.is_object()) continue;
      const json* host = jr::Find(route, {"destination", "host"});
      if (host == nullptr || !host->is_string()) continue;
      std::string_view text = host->get_ref<const std::string&>();
      auto dot = text.find('.');
      v1alpha1::ResourceRef ref;
      ref.kind = "Service";
      // The first label of the host is the service and the second its namespace:
      // "reviews.prod.svc.cluster.local" gives reviews in prod. A host without a dot, such as
      // "ratings", is looked up in the object's own namespace.
      ref.name = std::string(text.substr(0, dot));
      if (dot == std::string_view::npos) {
        ref.namespace_ = ns;
      } else {
        std::string_view rest = text.substr(dot + 1);
        ref.namespace_ = std::string(rest.substr(0, rest.find('.')));
      }
      targets.insert(std::move(ref));
    }
  }
  v1alpha1::ResourceNetworkingInfo networking;
  networking.target_refs.assign(targets.begin(), targets.end());
  networking.external_urls = LinkURLs(info);
  info.networking_info = std::make_shared<v1alpha1::ResourceNetworkingInfo>(std::move(networking));
}

// Without selector labels the object is left as populateLinks made it. With them, the new record
// replaces the earlier one and carries no links.
void populateIstioServiceEntryInfo(const json& object, ResourceInfo& info) {
  const json* labels = jr::Find(object, {"spec", "workloadSelector", "labels"});
  if (labels == nullptr || !labels->is_object()) return;
  v1alpha1::ResourceNetworkingInfo networking;
  networking.target_labels = jr::StringMap(*labels);
  // Only the kind is filled in: which Pods are meant is said by target_labels, not by a name.
  networking.target_refs.push_back(v1alpha1::ResourceRef{"", "", "Pod", "", "", ""});
  info.networking_info = std::make_shared<v1alpha1::ResourceNetworkingInfo>(std::move(networking));
}

// The record is built aside and stored at the end, so system information that fails to decode
// leaves node_info null instead of half filled. A missing status is accepted and still gives the
// name and labels.
void populateHostNodeInfo(const json& object, ResourceInfo& info) {
  const json* status = jr::Find(object, "status");
  if (status != nullptr && !status->is_object()) return;
  NodeInfo node;
  node.name = kube::NameOf(object);
  for (const auto& [name, value] : jr::Object(object, {"status", "capacity"}).items()) {
    if (value.is_string()) node.capacity[name] = value.get<std::string>();
  }
  if (const json* system = jr::Find(object, {"status", "nodeInfo"})) {
    if (!codec::FromJSONValue(*system, node.system_info)) return;
  }
  node.labels = jr::StringMap(object, {"metadata", "labels"});
  info.node_info = std::make_shared<NodeInfo>(std::move(node));
}

void populateApplicationInfo(const json& object, ResourceInfo& info) {
  const json* value = jr::Find(object, {"metadata", "annotations", kManagedByURLAnnotation});
  // An empty string passes this test, so an annotation that is present but blank still gives an
  // item.
  if (value == nullptr || !value->is_string()) return;
  AddItem(info, "managed-by-url", value->get<std::string>());
}

}  // namespace

const ResourceInfo& resInfo(const engine::cache::Resource& resource) {
  static const ResourceInfo kEmpty;
  // The pointer form of any_cast yields null on another type instead of throwing. The type must
  // match exactly: a resource whose `info` holds a pointer to a non-const ResourceInfo would read
  // as empty. The reference returned for a real record is good only as long as something still
  // owns that record.
  if (const auto* p = std::any_cast<std::shared_ptr<const ResourceInfo>>(&resource.info)) {
    if (*p) return **p;
  }
  return kEmpty;
}

bool IsTrueText(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

void populateNodeInfo(const json& object, ResourceInfo& info,
                      const std::vector<std::string>& custom_labels) {
  if (int64_t revision = resource::GetRevision(&object); revision > 0) {
    AddItem(info, "Revision", "Rev:" + std::to_string(revision));
  }
  if (!custom_labels.empty()) {
    const json& labels = jr::Object(object, {"metadata", "labels"});
    // Items follow the order of the configured names, not that of the object's labels; a label the
    // object lacks gives no item.
    for (const auto& key : custom_labels) {
      const json* value = jr::Find(labels, key);
      if (value != nullptr && value->is_string()) AddItem(info, key, value->get<std::string>());
    }
  }
  // Has to precede the dispatch below, whose extractors replace the networking record and copy the
  // links out of it.
  populateLinks(object, info);

  auto gvk = kube::GroupVersionKindOf(object);
  const std::string& group = gvk.group;
  const std::string& kind = gvk.kind;
  // Core kinds have an empty group. Testing it first keeps a "Service" of some other API group
  // from being read as a core Service.
  if (group.empty()) {
    if (kind == "Pod") {
      populatePodInfo(object, info);
    } else if (kind == "Service") {
      populateServiceInfo(object, info);
    } else if (kind == "Node") {
      populateHostNodeInfo(object, info);
    }
  } else if ((group == "extensions" || group == "networking.k8s.io") && kind == "Ingress") {
    populateIngressInfo(object, info);
  } else if (group == "networking.istio.io" && kind == "VirtualService") {
    populateIstioVirtualServiceInfo(object, info);
  } else if (group == "networking.istio.io" && kind == "ServiceEntry") {
    populateIstioServiceEntryInfo(object, info);
  } else if (group == "dovivudu.re" && kind == "Application") {
    populateApplicationInfo(object, info);
  }
}

std::string hash(std::string_view data) {
  return fmt::format("{:x}", XXH64(data.data(), data.size(), 0));
}

errors::Result<std::string> generateManifestHash(const json& object,
                                                 const engine::diff::Normalizer& normalizer) {
  // Normalize edits its argument in place, so it is given a copy and the caller's object stays
  // whole.
  json copy = object;
  if (auto st = normalizer.Normalize(copy); !st) {
    return errors::Fail(errors::Wrap(st.error(), "error normalizing resource"));
  }
  std::string data;
  try {
    // This JSON type keeps object keys sorted, so two manifests that differ only in key order give
    // the same text and hash. dump() throws on text that is not valid UTF-8, which the handler
    // turns into an error.
    data = copy.dump();
  } catch (const json::exception& e) {
    return errors::Fail("error marshaling resource: {}", jsonread::LibraryMessage(e.what()));
  }
  return hash(data);
}

errors::Result<std::string> generateManifestHash(
    const json& object, const std::vector<v1alpha1::ResourceIgnoreDifferences>& ignore,
    const std::map<std::string, v1alpha1::ResourceOverride>& overrides,
    const vorn::normalizers::IgnoreNormalizerOpts& opts) {
  auto normalizer = vorn::normalizers::NewIgnoreNormalizer(ignore, overrides, opts);
  if (!normalizer)
    return errors::Fail(errors::Wrap(normalizer.error(), "error creating normalizer"));
  // The first dereference opens the Result, the second the pointer to the normaliser, which lives
  // until the call returns.
  return generateManifestHash(object, **normalizer);
}

}  // namespace vuvedu::controller::cache
