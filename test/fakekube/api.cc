#include "test/fakekube/api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <random>

#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/kube/labels.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "platform/strategicpatch/strategicpatch.h"
#include "test/fakekube/openapi.h"
#include "test/fakekube/protobuf.h"
#include "test/fakekube/server_side_apply.h"
#include "util/base64/base64.h"
#include "util/duration/rfc3339.h"
#include "util/yaml/yaml.h"

namespace vuvedu::fakekube {

using nlohmann::json;

namespace {

std::string Now(bool nano = false) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (!nano) return std::string(buf) + "Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
            1000000000;
  return fmt::format("{}.{:09d}Z", buf, ns);
}

std::mt19937_64& Rng() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

std::string NewUID() {
  auto a = Rng()(), b = Rng()();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  std::string out;
  for (int i = 0; i < 5; ++i) out.push_back(kAlphabet[Rng()() % (sizeof kAlphabet - 1)]);
  return out;
}

Response JSONResponse(int status, const json& body) {
  return {status, "application/json", body.dump()};
}

Response StatusResponse(const json& status) {
  return JSONResponse(status.value("code", 500), status);
}

std::string Param(const Request& r, const std::string& key) {
  auto it = r.query.find(key);
  return it == r.query.end() ? "" : it->second;
}

// A whole-number query parameter; none when it is not one.
std::optional<long> IntParam(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool TrueParam(const Request& r, const std::string& key) {
  std::string v = Param(r, key);
  return v == "true" || v == "1";
}

// Picks the key that identifies elements of a list of objects in a strategic merge.
std::string MergeKey(const json& patch_list, const json& live_list) {
  static const char* kKeys[] = {"name", "containerPort", "mountPath", "devicePath",
                                "ip",   "type",          "port",      "key"};
  for (const char* key : kKeys) {
    bool all = !patch_list.empty();
    for (const auto& e : patch_list) {
      if (!e.is_object() || (!e.contains(key) && !e.contains("$patch"))) {
        all = false;
        break;
      }
    }
    if (all) {
      for (const auto& e : live_list) {
        if (!e.is_object() || !e.contains(key)) return "";
      }
      return key;
    }
  }
  return "";
}

json StrategicMerge(json live, const json& patch);

json StripDirectives(json value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (it.key().starts_with("$")) {
        it = value.erase(it);
      } else {
        *it = StripDirectives(*it);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& e : value) e = StripDirectives(e);
  }
  return value;
}

json MergeList(const json& live, const json& patch) {
  std::string key = MergeKey(patch, live);
  if (key.empty()) return StripDirectives(patch);
  json out = live;
  for (const auto& element : patch) {
    bool remove = element.value("$patch", "") == "delete";
    auto match = std::find_if(out.begin(), out.end(), [&](const json& e) {
      return element.contains(key) && e.contains(key) && e[key] == element[key];
    });
    if (remove) {
      if (match != out.end()) out.erase(match);
    } else if (match != out.end()) {
      *match = StrategicMerge(*match, element);
    } else {
      out.push_back(StripDirectives(element));
    }
  }
  return out;
}

// Strategic merge patch: objects merge recursively, null removes a field, lists of objects
// merge by their identifying key, other lists replace; "$patch" directives replace or delete.
json StrategicMerge(json live, const json& patch) {
  if (!patch.is_object()) return patch;
  if (patch.value("$patch", "") == "replace") return StripDirectives(patch);
  if (!live.is_object()) live = json::object();
  for (const auto& [k, v] : patch.items()) {
    if (k.starts_with("$")) continue;
    if (v.is_null()) {
      live.erase(k);
    } else if (v.is_object()) {
      if (v.value("$patch", "") == "delete") {
        live.erase(k);
      } else {
        live[k] = StrategicMerge(live.contains(k) ? live[k] : json::object(), v);
      }
    } else if (v.is_array() && live.contains(k) && live[k].is_array()) {
      live[k] = MergeList(live[k], v);
    } else {
      live[k] = StripDirectives(v);
    }
  }
  return live;
}

json WithoutMetaAndStatus(const json& obj) {
  json copy = obj;
  copy.erase("metadata");
  copy.erase("status");
  return copy;
}

json& Meta(json& obj) {
  json& md = obj["metadata"];
  if (!md.is_object()) md = json::object();
  return md;
}

bool HasFinalizers(const json& obj) {
  auto md = obj.find("metadata");
  if (md == obj.end()) return false;
  auto f = md->find("finalizers");
  return f != md->end() && f->is_array() && !f->empty();
}

// The autoscaling/v1 Scale of an object with replicas.
json ScaleOf(const json& obj) {
  json md = obj.value("metadata", json::object());
  return {{"kind", "Scale"},
          {"apiVersion", "autoscaling/v1"},
          {"metadata",
           {{"name", md.value("name", "")},
            {"namespace", md.value("namespace", "")},
            {"uid", md.value("uid", "")},
            {"resourceVersion", md.value("resourceVersion", "")},
            {"creationTimestamp", md.value("creationTimestamp", "")}}},
          {"spec", {{"replicas", obj.value("spec", json::object()).value("replicas", 1)}}},
          {"status", {{"replicas", obj.value("status", json::object()).value("replicas", 0)}}}};
}

}  // namespace

std::string Kind::singular() const {
  std::string s = kind;
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

std::vector<Kind> BuiltinKinds() {
  auto k = [](std::string group, std::string kind, std::string resource, bool namespaced,
              std::vector<std::string> shorts, bool status = true) {
    Kind out;
    out.group = group;
    out.version = "v1";
    out.kind = std::move(kind);
    out.resource = std::move(resource);
    out.namespaced = namespaced;
    out.short_names = std::move(shorts);
    out.status = status;
    return out;
  };
  std::vector<Kind> kinds = {
      k("", "Namespace", "namespaces", false, {"ns"}),
      k("", "Pod", "pods", true, {"po"}),
      k("", "ConfigMap", "configmaps", true, {"cm"}, false),
      k("", "Secret", "secrets", true, {}, false),
      k("", "Service", "services", true, {"svc"}),
      k("", "ServiceAccount", "serviceaccounts", true, {"sa"}, false),
      k("", "Event", "events", true, {"ev"}, false),
      k("", "Endpoints", "endpoints", true, {"ep"}, false),
      k("", "Node", "nodes", false, {"no"}),
      k("", "PersistentVolumeClaim", "persistentvolumeclaims", true, {"pvc"}),
      k("apps", "Deployment", "deployments", true, {"deploy"}),
      k("apps", "ReplicaSet", "replicasets", true, {"rs"}),
      k("apps", "StatefulSet", "statefulsets", true, {"sts"}),
      k("apps", "DaemonSet", "daemonsets", true, {"ds"}),
      k("batch", "Job", "jobs", true, {}),
      k("batch", "CronJob", "cronjobs", true, {"cj"}),
      k("rbac.authorization.k8s.io", "Role", "roles", true, {}, false),
      k("rbac.authorization.k8s.io", "RoleBinding", "rolebindings", true, {}, false),
      k("rbac.authorization.k8s.io", "ClusterRole", "clusterroles", false, {}, false),
      k("rbac.authorization.k8s.io", "ClusterRoleBinding", "clusterrolebindings", false, {}, false),
      k("networking.k8s.io", "Ingress", "ingresses", true, {"ing"}),
      k("apiextensions.k8s.io", "CustomResourceDefinition", "customresourcedefinitions", false,
        {"crd", "crds"}),
      k("authorization.k8s.io", "SelfSubjectAccessReview", "selfsubjectaccessreviews", false, {},
        false),
  };
  for (auto& kind : kinds) {
    if (kind.kind == "Deployment" || kind.kind == "ReplicaSet" || kind.kind == "StatefulSet") {
      kind.scale = true;
    }
    if (kind.kind == "SelfSubjectAccessReview") kind.verbs = {"create"};
  }
  return kinds;
}

struct Api::Target {
  const Kind* kind = nullptr;
  std::string ns;
  std::string name;
  std::string sub;
  std::string gr;  // "deployments.apps"
  std::string key() const { return ns + "/" + name; }
};

Api::Api() {
  for (const auto& k : BuiltinKinds()) kinds_.push_back(k);
  for (const char* ns : {"default", "kube-system", "kube-public"}) {
    Create({{"apiVersion", "v1"},
            {"kind", "Namespace"},
            {"metadata", {{"name", ns}}},
            {"status", {{"phase", "Active"}}}});
  }
}

void Api::Register(const Kind& kind) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) {
    return k.group == kind.group && k.version == kind.version && k.resource == kind.resource;
  });
  if (it != kinds_.end()) {
    *it = kind;
  } else {
    kinds_.push_back(kind);
  }
}

void Api::RegisterCRDLocked(const json& crd) {
  const json& spec = crd.value("spec", json::object());
  const json names = spec.value("names", json::object());
  for (const auto& v : spec.value("versions", json::array())) {
    if (!v.value("served", true)) continue;
    Kind k;
    k.group = spec.value("group", "");
    k.version = v.value("name", "");
    k.kind = names.value("kind", "");
    k.resource = names.value("plural", "");
    k.namespaced = spec.value("scope", "Namespaced") == "Namespaced";
    k.short_names = names.value("shortNames", std::vector<std::string>{});
    k.status = v.contains("subresources") && v["subresources"].contains("status");
    k.scale = v.contains("subresources") && v["subresources"].contains("scale");
    auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& e) {
      return e.group == k.group && e.version == k.version && e.resource == k.resource;
    });
    if (it != kinds_.end()) {
      *it = k;
    } else {
      kinds_.push_back(k);
    }
  }
}

const Kind* Api::FindKindLocked(const std::string& group, const std::string& version,
                                const std::string& resource) const {
  for (const auto& k : kinds_) {
    if (k.group == group && k.version == version && k.resource == resource) return &k;
  }
  return nullptr;
}

const Kind* Api::FindKindByKindLocked(const std::string& group, const std::string& kind) const {
  for (const auto& k : kinds_) {
    if (k.group == group && k.kind == kind) return &k;
  }
  return nullptr;
}

std::optional<Api::Target> Api::ParsePath(const std::string& path, std::string* error) const {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  size_t i = 0;
  std::string group, version;
  if (parts.size() >= 2 && parts[0] == "api") {
    version = parts[1];
    i = 2;
  } else if (parts.size() >= 3 && parts[0] == "apis") {
    group = parts[1];
    version = parts[2];
    i = 3;
  } else {
    return std::nullopt;
  }
  if (i < parts.size() && parts[i] == "watch") ++i;
  std::vector<std::string> rest(parts.begin() + i, parts.end());
  if (rest.empty()) return std::nullopt;
  Target t;
  std::string resource;
  if (rest[0] == "namespaces" && rest.size() >= 3 &&
      !(group.empty() && (rest[2] == "status" || rest[2] == "finalize"))) {
    t.ns = rest[1];
    resource = rest[2];
    if (rest.size() > 3) t.name = rest[3];
    if (rest.size() > 4) t.sub = rest[4];
    if (rest.size() > 5) {
      *error = "path too long";
      return std::nullopt;
    }
  } else {
    resource = rest[0];
    if (rest.size() > 1) t.name = rest[1];
    if (rest.size() > 2) t.sub = rest[2];
  }
  t.kind = FindKindLocked(group, version, resource);
  if (!t.kind) {
    *error = "the server could not find the requested resource";
    return std::nullopt;
  }
  if (!t.kind->namespaced && !t.ns.empty()) {
    *error = "the server could not find the requested resource";
    return std::nullopt;
  }
  t.gr = group.empty() ? resource : resource + "." + group;
  return t;
}

Api::Mode Api::ModeOf(const Request& request) const {
  auto has_param = [&](const char* key) {
    auto it = request.query.find(key);
    return it != request.query.end() && (it->second == "true" || it->second == "1");
  };
  if (request.method == "GET" &&
      (request.path.find("/watch/") != std::string::npos || has_param("watch"))) {
    return Mode::kWatch;
  }
  if (request.path.ends_with("/log")) return Mode::kLogs;
  if (request.path.ends_with("/portforward")) return Mode::kPortForward;
  if (request.path.ends_with("/exec") || request.path.ends_with("/attach")) return Mode::kExec;
  return Mode::kPlain;
}

Response Api::Handle(const Request& request) {
  std::unique_lock lock(mu_);
  EstablishDueCRDsLocked();
  request_log_.push_back(request.method + " " + request.path);
  for (const auto& reactor : reactors_) {
    if (auto response = reactor(request)) return *response;
  }
  bool handled = false;
  Response discovery = Discovery(request, &handled);
  if (handled) return discovery;
  std::string error;
  auto target = ParsePath(request.path, &error);
  if (!target) {
    return StatusResponse(kube::StatusBody(
        404, kube::reason::kNotFound,
        error.empty() ? "the server could not find the requested resource" : error));
  }
  return HandleResource(request, *target);
}

Response Api::Discovery(const Request& request, bool* handled) {
  *handled = true;
  const std::string& p = request.path;
  if (request.method != "GET") {
    *handled = false;
    return {};
  }
  auto resource_list = [&](const std::string& group, const std::string& version) {
    json resources = json::array();
    for (const auto& k : kinds_) {
      if (k.group != group || k.version != version) continue;
      json r = {{"name", k.resource},
                {"singularName", k.singular()},
                {"namespaced", k.namespaced},
                {"kind", k.kind},
                {"verbs", k.verbs}};
      if (!k.short_names.empty()) r["shortNames"] = k.short_names;
      resources.push_back(r);
      if (k.status) {
        resources.push_back({{"name", k.resource + "/status"},
                             {"singularName", ""},
                             {"namespaced", k.namespaced},
                             {"kind", k.kind},
                             {"verbs", {"get", "patch", "update"}}});
      }
      if (k.scale) {
        resources.push_back({{"name", k.resource + "/scale"},
                             {"singularName", ""},
                             {"namespaced", k.namespaced},
                             {"group", "autoscaling"},
                             {"version", "v1"},
                             {"kind", "Scale"},
                             {"verbs", {"get", "patch", "update"}}});
      }
      if (k.kind == "Pod" && k.group.empty()) {
        for (const char* sub : {"log", "exec", "portforward"}) {
          resources.push_back(
              {{"name", std::string("pods/") + sub},
               {"singularName", ""},
               {"namespaced", true},
               {"kind", sub == std::string("log") ? "Pod" : "PodExecOptions"},
               {"verbs", sub == std::string("log") ? json{"get"} : json{"create", "get"}}});
        }
      }
    }
    return json{{"kind", "APIResourceList"},
                {"apiVersion", "v1"},
                {"groupVersion", group.empty() ? version : group + "/" + version},
                {"resources", resources}};
  };
  if (p == "/version" || p == "/version/") {
    return JSONResponse(200, {{"major", "1"},
                              {"minor", "32"},
                              {"gitVersion", "v1.32.0-fake"},
                              {"gitCommit", "0000000000000000000000000000000000000000"},
                              {"gitTreeState", "clean"},
                              {"buildDate", "2025-01-01T00:00:00Z"},
                              {"goVersion", "go1.23"},
                              {"compiler", "gc"},
                              {"platform", "linux/amd64"}});
  }
  if (p == "/api" || p == "/api/") {
    return JSONResponse(200, {{"kind", "APIVersions"},
                              {"versions", {"v1"}},
                              {"serverAddressByClientCIDRs",
                               {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}}}});
  }
  if (p == "/apis" || p == "/apis/") {
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<std::string> order;
    for (const auto& k : kinds_) {
      if (k.group.empty()) continue;
      if (!groups.contains(k.group)) order.push_back(k.group);
      auto& versions = groups[k.group];
      if (std::find(versions.begin(), versions.end(), k.version) == versions.end()) {
        versions.push_back(k.version);
      }
    }
    json list = json::array();
    for (const auto& g : order) {
      json versions = json::array();
      for (const auto& v : groups[g])
        versions.push_back({{"groupVersion", g + "/" + v}, {"version", v}});
      list.push_back({{"name", g}, {"versions", versions}, {"preferredVersion", versions[0]}});
    }
    return JSONResponse(200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}});
  }
  if (p == "/api/v1" || p == "/api/v1/") return JSONResponse(200, resource_list("", "v1"));
  if (p.starts_with("/apis/")) {
    std::string rest = p.substr(6);
    while (rest.ends_with("/")) rest.pop_back();
    auto slash = rest.find('/');
    if (slash == std::string::npos) {
      json versions = json::array();
      for (const auto& k : kinds_) {
        if (k.group != rest) continue;
        json v = {{"groupVersion", k.group + "/" + k.version}, {"version", k.version}};
        if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(v);
      }
      if (versions.empty()) {
        return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                               "the server could not find the requested resource"));
      }
      return JSONResponse(200, {{"kind", "APIGroup"},
                                {"apiVersion", "v1"},
                                {"name", rest},
                                {"versions", versions},
                                {"preferredVersion", versions[0]}});
    }
    if (rest.find('/', slash + 1) == std::string::npos) {
      std::string group = rest.substr(0, slash), version = rest.substr(slash + 1);
      bool known = std::any_of(kinds_.begin(), kinds_.end(), [&](const Kind& k) {
        return k.group == group && k.version == version;
      });
      if (!known) {
        return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                               "the server could not find the requested resource"));
      }
      return JSONResponse(200, resource_list(group, version));
    }
  }
  if (p.starts_with("/openapi") || p == "/healthz" || p == "/readyz" || p == "/livez") {
    if (p == "/openapi/v2") {
      if (request.accept.find("protobuf") != std::string::npos) {
        return {200, kOpenAPIV2ProtobufType, OpenAPIV2Protobuf()};
      }
      return {200, "application/json", OpenAPIV2JSON()};
    }
    if (p.starts_with("/openapi")) {
      return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                             "the server could not find the requested resource"));
    }
    return {200, "text/plain", "ok"};
  }
  *handled = false;
  return {};
}

Response Api::HandleResource(const Request& request, const Target& t) {
  const std::string& m = request.method;
  bool dry_run = Param(request, "dryRun") == "All";
  if (!t.sub.empty() && t.sub != "status" && t.sub != "scale") {
    return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                           "the server could not find the requested resource"));
  }
  if ((t.sub == "status" && !t.kind->status) || (t.sub == "scale" && !t.kind->scale)) {
    return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                           "the server could not find the requested resource"));
  }
  std::string verb = m == "GET"      ? (t.name.empty() ? "list" : "get")
                     : m == "POST"   ? "create"
                     : m == "PUT"    ? "update"
                     : m == "PATCH"  ? "patch"
                     : m == "DELETE" ? (t.name.empty() ? "deletecollection" : "delete")
                                     : m;
  const auto& verbs = t.kind->verbs;
  if (std::find(verbs.begin(), verbs.end(), verb) == verbs.end()) {
    return StatusResponse(kube::MethodNotSupportedStatus(t.gr, verb));
  }
  if (verb == "get") return GetLocked(request, t);
  if (verb == "list") return ListLocked(request, t);
  if (verb == "delete") return DeleteLocked(request, t);
  if (verb == "deletecollection") return DeleteCollectionLocked(request, t);
  if (verb == "patch") return PatchLocked(request, t);
  json body = json::parse(request.body, nullptr, false);
  if (IsProtobuf(request.content_type)) {
    auto decoded = DecodeProtobufObject(request.body);
    body = decoded ? std::move(*decoded) : json(json::value_t::discarded);
  }
  if (body.is_discarded() || !body.is_object()) {
    return StatusResponse(
        kube::BadRequestStatus("the body of the request was in an unknown format - "
                               "accepted media types include: application/json"));
  }
  if (t.kind->kind == "SelfSubjectAccessReview") return ReviewLocked(t, std::move(body));
  if (verb == "create") {
    if (!t.name.empty()) {
      return StatusResponse(kube::MethodNotSupportedStatus(t.gr, "create"));
    }
    return CreateLocked(request, t, std::move(body), dry_run);
  }
  return UpdateLocked(request, t, std::move(body), dry_run);
}

Response Api::GetLocked(const Request& request, const Target& t) {
  auto& store = objects_[t.gr];
  auto it = store.find(t.key());
  if (it == store.end()) return StatusResponse(kube::NotFoundStatus(t.gr, t.name));
  json obj = it->second;
  obj["apiVersion"] = t.kind->group_version();
  if (t.sub == "scale") return JSONResponse(200, ScaleOf(obj));
  return JSONResponse(200, obj);
}

namespace {

json TableOf(const Kind& kind, const std::vector<json>& items, const json& list_meta,
             const std::string& include) {
  json columns = json::array({
      {{"name", "Name"},
       {"type", "string"},
       {"format", "name"},
       {"description", "Name must be unique within a namespace."},
       {"priority", 0}},
      {{"name", "Created At"},
       {"type", "date"},
       {"format", ""},
       {"description",
        "CreationTimestamp is a timestamp representing the server time when this "
        "object was created."},
       {"priority", 0}},
  });
  json rows = json::array();
  for (const auto& item : items) {
    json row = {
        {"cells",
         {item["metadata"].value("name", ""), item["metadata"].value("creationTimestamp", "")}}};
    if (include != "None") {
      if (include == "Object") {
        row["object"] = item;
      } else {
        row["object"] = {{"kind", "PartialObjectMetadata"},
                         {"apiVersion", "meta.k8s.io/v1"},
                         {"metadata", item["metadata"]}};
      }
    }
    rows.push_back(row);
  }
  (void)kind;
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", list_meta},
          {"columnDefinitions", columns},
          {"rows", rows}};
}

}  // namespace

Response Api::ListLocked(const Request& request, const Target& t) {
  auto labels = kube::ParseSelector(Param(request, "labelSelector"));
  if (!labels) return StatusResponse(kube::BadRequestStatus(labels.error().message()));
  auto fields = kube::ParseFieldSelector(Param(request, "fieldSelector"));
  if (!fields) return StatusResponse(kube::BadRequestStatus(fields.error().message()));
  long limit = 0;
  if (std::string l = Param(request, "limit"); !l.empty())
    limit = std::strtol(l.c_str(), nullptr, 10);
  std::string start;
  if (std::string c = Param(request, "continue"); !c.empty()) {
    auto decoded = base64::Decode(c, base64::kLenient);
    json token = decoded ? json::parse(*decoded, nullptr, false) : json();
    if (!token.is_object() || !token.contains("start")) {
      return StatusResponse(kube::BadRequestStatus("continue key is not valid: " + c));
    }
    start = token["start"].get<std::string>();
  }
  auto& store = objects_[t.gr];
  std::vector<json> items;
  std::string last_key;
  long remaining = 0;
  auto it = t.ns.empty() ? store.begin() : store.lower_bound(t.ns + "/");
  if (!start.empty()) it = store.upper_bound(start);
  for (; it != store.end(); ++it) {
    if (!t.ns.empty() && !it->first.starts_with(t.ns + "/")) break;
    const json& obj = it->second;
    if (!labels->MatchesObject(obj) || !fields->MatchesObject(obj)) continue;
    if (limit > 0 && static_cast<long>(items.size()) >= limit) {
      ++remaining;
      continue;
    }
    items.push_back(obj);
    items.back()["apiVersion"] = t.kind->group_version();
    last_key = it->first;
  }
  json meta = {{"resourceVersion", std::to_string(rv_)}};
  if (remaining > 0) {
    meta["continue"] = base64::Encode(json{{"rv", rv_}, {"start", last_key}}.dump());
    meta["remainingItemCount"] = remaining;
  }
  if (request.accept.find("as=Table") != std::string::npos) {
    std::string include = Param(request, "includeObject");
    return JSONResponse(200, TableOf(*t.kind, items, meta, include.empty() ? "Metadata" : include));
  }
  json list = {{"kind", t.kind->kind + "List"},
               {"apiVersion", t.kind->group_version()},
               {"metadata", meta},
               {"items", std::move(items)}};
  return JSONResponse(200, list);
}

Response Api::ReviewLocked(const Target& t, json object) {
  object["status"] = {{"allowed", true}};
  object["apiVersion"] = t.kind->group_version();
  object["kind"] = t.kind->kind;
  return JSONResponse(201, object);
}

Response Api::CreateLocked(const Request& request, const Target& t, json object, bool dry_run) {
  const Kind& kind = *t.kind;
  auto gvk_ok = object.value("kind", "") == kind.kind &&
                object.value("apiVersion", "") == kind.group_version();
  if (!gvk_ok) {
    return StatusResponse(kube::BadRequestStatus(
        fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                    object.value("apiVersion", ""), kind.group_version())));
  }
  json& md = Meta(object);
  std::string ns = md.value("namespace", "");
  if (kind.namespaced) {
    if (!ns.empty() && !t.ns.empty() && ns != t.ns) {
      return StatusResponse(kube::BadRequestStatus(
          "the namespace of the provided object does not match the namespace sent on the request"));
    }
    if (t.ns.empty() && ns.empty()) {
      return StatusResponse(
          kube::BadRequestStatus("an empty namespace may not be set during creation"));
    }
    md["namespace"] = t.ns.empty() ? ns : t.ns;
  } else {
    md.erase("namespace");
  }
  std::string name = md.value("name", "");
  if (name.empty()) {
    std::string prefix = md.value("generateName", "");
    if (prefix.empty()) {
      return StatusResponse(kube::InvalidStatus(
          kind.kind, "", "metadata.name: Required value: name or generateName is required"));
    }
    name = prefix + RandomSuffix();
    md["name"] = name;
  }
  auto& store = objects_[t.gr];
  std::string key = md.value("namespace", "") + "/" + name;
  if (store.contains(key)) return StatusResponse(kube::AlreadyExistsStatus(t.gr, name));
  if (!md.value("resourceVersion", "").empty()) {
    return StatusResponse(
        kube::BadRequestStatus("resourceVersion should not be set on objects to be created"));
  }
  md["uid"] = NewUID();
  md["creationTimestamp"] = Now();
  md["generation"] = 1;
  md.erase("deletionTimestamp");
  if (dry_run) {
    md["resourceVersion"] = std::to_string(rv_);
    return JSONResponse(201, object);
  }
  md["resourceVersion"] = std::to_string(NextVersionLocked());
  if (kind.kind == "CustomResourceDefinition") {
    bool now = crd_delay_.count() == 0;
    object["status"] = {{"conditions",
                         {{{"type", "Established"}, {"status", now ? "True" : "False"}},
                          {{"type", "NamesAccepted"}, {"status", "True"}}}},
                        {"acceptedNames", object["spec"].value("names", json::object())}};
    if (now) {
      RegisterCRDLocked(object);
    } else {
      pending_crds_.emplace_back(std::chrono::steady_clock::now() + crd_delay_, key);
    }
  }
  if (kind.kind == "Namespace" && !object.contains("status"))
    object["status"] = {{"phase", "Active"}};
  store[key] = object;
  RecordLocked(t.gr, "ADDED", object, nullptr);
  (void)request;
  return JSONResponse(201, object);
}

Response Api::UpdateLocked(const Request& request, const Target& t, json object, bool dry_run) {
  auto& store = objects_[t.gr];
  auto it = store.find(t.key());
  if (it == store.end()) return StatusResponse(kube::NotFoundStatus(t.gr, t.name));
  const json& live = it->second;
  json& md = Meta(object);
  if (md.value("name", t.name) != t.name) {
    return StatusResponse(kube::BadRequestStatus("the name of the object (" + md.value("name", "") +
                                                 ") does not match the name on the URL (" + t.name +
                                                 ")"));
  }
  std::string rv = md.value("resourceVersion", "");
  if (!rv.empty() && rv != live["metadata"].value("resourceVersion", "")) {
    return StatusResponse(kube::ConflictStatus(t.gr, t.name,
                                               "the object has been modified; please apply your "
                                               "changes to the latest version and try again"));
  }
  json updated;
  if (t.sub == "scale") {
    updated = live;
    updated["spec"]["replicas"] = object.value("spec", json::object()).value("replicas", 0);
  } else if (t.sub == "status") {
    updated = live;
    if (object.contains("status"))
      updated["status"] = object["status"];
    else
      updated.erase("status");
  } else {
    updated = object;
    updated["apiVersion"] = live["apiVersion"];
    updated["kind"] = live["kind"];
    json& umd = Meta(updated);
    for (const char* f :
         {"uid", "creationTimestamp", "deletionTimestamp", "namespace", "generation"}) {
      if (live["metadata"].contains(f))
        umd[f] = live["metadata"][f];
      else
        umd.erase(f);
    }
    umd["name"] = t.name;
    if (t.kind->status) {
      if (live.contains("status"))
        updated["status"] = live["status"];
      else
        updated.erase("status");
    }
    if (WithoutMetaAndStatus(updated) != WithoutMetaAndStatus(live)) {
      umd["generation"] = live["metadata"].value("generation", 1) + 1;
    }
  }
  if (dry_run) return JSONResponse(200, t.sub == "scale" ? ScaleOf(updated) : updated);
  json old = live;
  Meta(updated)["resourceVersion"] = std::to_string(NextVersionLocked());
  if (updated["metadata"].contains("deletionTimestamp") && !HasFinalizers(updated)) {
    store.erase(it);
    RecordLocked(t.gr, "DELETED", updated, nullptr);
    CascadeLocked(t.gr, updated, "Background");
    return JSONResponse(200, updated);
  }
  it->second = updated;
  if (t.kind->kind == "CustomResourceDefinition") RegisterCRDLocked(updated);
  RecordLocked(t.gr, "MODIFIED", updated, old);
  (void)request;
  return JSONResponse(200, t.sub == "scale" ? ScaleOf(updated) : updated);
}

Response Api::PatchLocked(const Request& request, const Target& t) {
  std::string type = request.content_type.substr(0, request.content_type.find(';'));
  bool dry_run = Param(request, "dryRun") == "All";
  auto& store = objects_[t.gr];
  auto it = store.find(t.key());
  json patch = json::parse(request.body, nullptr, false);
  if (patch.is_discarded() && type == "application/apply-patch+yaml") {
    auto parsed = yaml::ParseYAML(request.body);
    if (parsed) patch = std::move(*parsed);
  }
  if (patch.is_discarded()) {
    return StatusResponse(kube::BadRequestStatus("error decoding patch: invalid JSON"));
  }
  if (type == "application/apply-patch+yaml") {
    std::string manager = Param(request, "fieldManager");
    if (manager.empty()) {
      return StatusResponse(
          kube::InvalidStatus("PatchOptions.meta.k8s.io", "",
                              "fieldManager: Required value: is required for apply patch"));
    }
    Meta(patch)["name"] = t.name;
    if (!t.ns.empty()) Meta(patch)["namespace"] = t.ns;
    auto merged = ServerSideApply(it == store.end() ? json() : it->second, patch, manager,
                                  Param(request, "force") == "true", Now());
    if (!merged) {
      int code = kube::IsConflict(merged.error()) ? 409 : 422;
      return StatusResponse(
          kube::StatusBody(code, code == 409 ? kube::reason::kConflict : kube::reason::kInvalid,
                           merged.error().message()));
    }
    if (it == store.end()) return CreateLocked(request, t, std::move(*merged), dry_run);
    Meta(*merged)["resourceVersion"] = it->second["metadata"]["resourceVersion"];
    return UpdateLocked(request, t, std::move(*merged), dry_run);
  }
  if (it == store.end()) return StatusResponse(kube::NotFoundStatus(t.gr, t.name));
  json base = it->second;
  if (t.sub == "scale") base = ScaleOf(base);
  json result;
  try {
    if (type == "application/json-patch+json") {
      if (!patch.is_array()) {
        return StatusResponse(kube::BadRequestStatus("json patch must be an array of operations"));
      }
      result = base.patch(patch);
    } else if (type == "application/merge-patch+json") {
      result = base;
      result.merge_patch(patch);
    } else if (type == "application/strategic-merge-patch+json") {
      if (!patch.is_object()) {
        return StatusResponse(kube::BadRequestStatus("strategic merge patch must be an object"));
      }
      // Built-in kinds merge by their patch metadata; other kinds by the fake's own rule.
      auto meta = engine::scheme::PatchMetaFor(kube::GroupVersionKindOf(base));
      auto merged = meta ? strategicpatch::StrategicMergePatch(base, patch, *meta)
                         : errors::Result<json>(StrategicMerge(base, patch));
      if (!merged) {
        return StatusResponse(
            kube::StatusBody(422, kube::reason::kInvalid, merged.error().message()));
      }
      result = std::move(*merged);
    } else {
      return StatusResponse(
          kube::StatusBody(415, kube::reason::kUnsupportedMediaType,
                           "the body of the request was in an unknown format - "
                           "accepted media types include: application/json-patch+json, "
                           "application/merge-patch+json, application/apply-patch+yaml"));
    }
  } catch (const json::exception& e) {
    return StatusResponse(kube::StatusBody(422, kube::reason::kInvalid, e.what()));
  }
  // A patch that names a resource version must name the current one.
  std::string want_rv = result.is_object() && result.contains("metadata")
                            ? result["metadata"].value("resourceVersion", "")
                            : "";
  if (want_rv != base["metadata"].value("resourceVersion", "")) {
    return StatusResponse(kube::ConflictStatus(t.gr, t.name,
                                               "the object has been modified; please apply your "
                                               "changes to the latest version and try again"));
  }
  return UpdateLocked(request, t, std::move(result), dry_run);
}

Response Api::DeleteLocked(const Request& request, const Target& t) {
  auto& store = objects_[t.gr];
  auto it = store.find(t.key());
  if (it == store.end()) return StatusResponse(kube::NotFoundStatus(t.gr, t.name));
  json options = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
  if (!options.is_object()) options = json::object();
  std::string propagation = options.value("propagationPolicy", Param(request, "propagationPolicy"));
  bool dry_run = Param(request, "dryRun") == "All";
  if (auto d = options.find("dryRun"); d != options.end() && d->is_array()) {
    for (const auto& v : *d) dry_run = dry_run || v == "All";
  }
  if (options.value("orphanDependents", false)) propagation = "Orphan";
  if (auto pre = options.find("preconditions"); pre != options.end() && pre->is_object()) {
    const json& md = it->second["metadata"];
    if ((pre->contains("uid") && (*pre)["uid"] != md["uid"]) ||
        (pre->contains("resourceVersion") && (*pre)["resourceVersion"] != md["resourceVersion"])) {
      return StatusResponse(kube::ConflictStatus(
          t.gr, t.name, "the precondition for the delete does not match the stored object"));
    }
  }
  json result;
  DeleteObjectLocked(t.gr, t.key(), it->second, propagation, dry_run, &result);
  result["apiVersion"] = t.kind->group_version();
  return JSONResponse(200, result);
}

void Api::DeleteObjectLocked(const std::string& gr, const std::string& key, json object,
                             const std::string& propagation, bool dry_run, json* result) {
  json& md = Meta(object);
  if (HasFinalizers(object)) {
    if (!md.contains("deletionTimestamp")) {
      md["deletionTimestamp"] = Now();
      md["deletionGracePeriodSeconds"] = 0;
      if (!dry_run) {
        json old = objects_[gr][key];
        md["resourceVersion"] = std::to_string(NextVersionLocked());
        objects_[gr][key] = object;
        RecordLocked(gr, "MODIFIED", object, old);
      }
    }
    *result = object;
    return;
  }
  if (dry_run) {
    *result = object;
    return;
  }
  objects_[gr].erase(key);
  md["resourceVersion"] = std::to_string(NextVersionLocked());
  RecordLocked(gr, "DELETED", object, nullptr);
  *result = object;
  CascadeLocked(gr, object, propagation);
}

void Api::CascadeLocked(const std::string& gr, const json& object, const std::string& propagation) {
  const json& md = object["metadata"];
  // Dependents: objects owned by this one, and everything inside a deleted namespace.
  std::string uid = md.value("uid", "");
  bool is_namespace = gr == "namespaces";
  std::string name = md.value("name", "");
  for (auto& [other_gr, store] : objects_) {
    std::vector<std::string> keys;
    for (const auto& [other_key, other] : store) {
      if (is_namespace && other_key.starts_with(name + "/")) {
        keys.push_back(other_key);
        continue;
      }
      auto owners = other["metadata"].find("ownerReferences");
      if (owners == other["metadata"].end() || !owners->is_array()) continue;
      for (const auto& ref : *owners) {
        if (ref.value("uid", "") == uid) {
          keys.push_back(other_key);
          break;
        }
      }
    }
    for (const auto& k : keys) {
      auto found = store.find(k);
      if (found == store.end()) continue;
      if (propagation == "Orphan" && !is_namespace) {
        json old = found->second;
        json& refs = found->second["metadata"]["ownerReferences"];
        json kept = json::array();
        for (const auto& ref : refs) {
          if (ref.value("uid", "") != uid) kept.push_back(ref);
        }
        if (kept.empty())
          found->second["metadata"].erase("ownerReferences");
        else
          refs = kept;
        found->second["metadata"]["resourceVersion"] = std::to_string(NextVersionLocked());
        RecordLocked(other_gr, "MODIFIED", found->second, old);
      } else {
        json ignored;
        DeleteObjectLocked(other_gr, k, found->second, propagation, false, &ignored);
      }
    }
  }
}

Response Api::DeleteCollectionLocked(const Request& request, const Target& t) {
  auto labels = kube::ParseSelector(Param(request, "labelSelector"));
  if (!labels) return StatusResponse(kube::BadRequestStatus(labels.error().message()));
  auto fields = kube::ParseFieldSelector(Param(request, "fieldSelector"));
  if (!fields) return StatusResponse(kube::BadRequestStatus(fields.error().message()));
  bool dry_run = Param(request, "dryRun") == "All";
  auto& store = objects_[t.gr];
  std::vector<std::string> keys;
  for (const auto& [key, obj] : store) {
    if (!t.ns.empty() && !key.starts_with(t.ns + "/")) continue;
    if (labels->MatchesObject(obj) && fields->MatchesObject(obj)) keys.push_back(key);
  }
  json items = json::array();
  for (const auto& key : keys) {
    auto it = store.find(key);
    if (it == store.end()) continue;
    json result;
    DeleteObjectLocked(t.gr, key, it->second, "", dry_run, &result);
    items.push_back(result);
  }
  return JSONResponse(200, {{"kind", t.kind->kind + "List"},
                            {"apiVersion", t.kind->group_version()},
                            {"metadata", {{"resourceVersion", std::to_string(rv_)}}},
                            {"items", items}});
}

void Api::SetCRDEstablishDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  crd_delay_ = delay;
}

void Api::EstablishDueCRDsLocked() {
  auto now = std::chrono::steady_clock::now();
  auto& store = objects_["customresourcedefinitions.apiextensions.k8s.io"];
  std::erase_if(pending_crds_, [&](const auto& pending) {
    if (pending.first > now) return false;
    auto it = store.find(pending.second);
    if (it == store.end()) return true;
    json old = it->second;
    for (auto& condition : it->second["status"]["conditions"]) {
      if (condition.value("type", "") == "Established") condition["status"] = "True";
    }
    it->second["metadata"]["resourceVersion"] = std::to_string(NextVersionLocked());
    RegisterCRDLocked(it->second);
    RecordLocked("customresourcedefinitions.apiextensions.k8s.io", "MODIFIED", it->second, old);
    return true;
  });
}

void Api::RecordLocked(const std::string& gr, const std::string& type, const json& object,
                       const json& old) {
  events_.push_back({rv_, gr, type, object, old});
  changed_.notify_all();
}

std::optional<Response> Api::Watch(const Request& request, const std::function<void()>& on_start,
                                   const std::function<bool(const WatchEvent&)>& emit,
                                   const std::function<bool()>& alive) {
  std::unique_lock lock(mu_);
  request_log_.push_back("WATCH " + request.path);
  std::string error;
  auto target = ParsePath(request.path, &error);
  if (!target) return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound, error));
  Target t = *target;
  auto labels = kube::ParseSelector(Param(request, "labelSelector"));
  if (!labels) return StatusResponse(kube::BadRequestStatus(labels.error().message()));
  std::string field_text = Param(request, "fieldSelector");
  if (!t.name.empty()) {
    field_text += (field_text.empty() ? "" : ",") + std::string("metadata.name=") + t.name;
  }
  auto fields = kube::ParseFieldSelector(field_text);
  if (!fields) return StatusResponse(kube::BadRequestStatus(fields.error().message()));
  std::string gv = t.kind->group_version();
  auto matches = [&](const json& obj) {
    if (!t.ns.empty() && obj["metadata"].value("namespace", "") != t.ns) return false;
    return labels->MatchesObject(obj) && fields->MatchesObject(obj);
  };
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (std::string ts = Param(request, "timeoutSeconds"); !ts.empty()) {
    auto seconds = IntParam(ts);
    if (!seconds) return StatusResponse(kube::BadRequestStatus("invalid timeoutSeconds: " + ts));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  }
  std::string rv_text = Param(request, "resourceVersion");
  int64_t generation = watch_generation_;
  lock.unlock();
  on_start();
  lock.lock();
  int64_t cursor;
  std::vector<WatchEvent> pending;
  if (rv_text.empty() || rv_text == "0") {
    for (const auto& [key, obj] : objects_[t.gr]) {
      if (!matches(obj)) continue;
      pending.push_back({"ADDED", obj});
      pending.back().object["apiVersion"] = gv;
    }
    cursor = rv_;
  } else {
    cursor = std::strtoll(rv_text.c_str(), nullptr, 10);
    if (cursor < compacted_) {
      lock.unlock();
      emit({"ERROR", kube::GoneStatus(
                         fmt::format("too old resource version: {} ({})", cursor, compacted_))});
      return std::nullopt;
    }
  }
  while (true) {
    lock.unlock();
    for (const auto& e : pending) {
      if (!emit(e)) return std::nullopt;
    }
    pending.clear();
    if (!alive() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    lock.lock();
    changed_.wait_for(lock, std::chrono::milliseconds(200), [&] {
      return shutdown_ || generation != watch_generation_ ||
             (!events_.empty() && events_.back().rv > cursor);
    });
    if (shutdown_ || generation != watch_generation_) return std::nullopt;
    auto it = std::upper_bound(events_.begin(), events_.end(), cursor,
                               [](int64_t rv, const Event& e) { return rv < e.rv; });
    for (; it != events_.end(); ++it) {
      cursor = it->rv;
      if (it->group_resource != t.gr) continue;
      bool now = matches(it->object);
      bool before = it->type == "MODIFIED" && !it->old.is_null() && matches(it->old);
      std::string type = it->type;
      if (type == "MODIFIED" && now && !before) type = "ADDED";
      if (type == "MODIFIED" && !now && before)
        type = "DELETED";
      else if (!now)
        continue;
      pending.push_back({type, it->object});
      pending.back().object["apiVersion"] = gv;
    }
  }
}

std::optional<Response> Api::Logs(const Request& request, const std::function<void()>& on_start,
                                  const std::function<bool(const std::string&)>& write,
                                  const std::function<bool()>& alive) {
  std::unique_lock lock(mu_);
  request_log_.push_back("LOGS " + request.path);
  std::string error;
  auto target = ParsePath(request.path.substr(0, request.path.size() - 4), &error);
  if (!target || target->kind->kind != "Pod") {
    return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                           "the server could not find the requested resource"));
  }
  Target t = *target;
  auto pod = objects_["pods"].find(t.key());
  if (pod == objects_["pods"].end()) return StatusResponse(kube::NotFoundStatus("pods", t.name));
  std::string container = Param(request, "container");
  std::vector<std::string> containers;
  for (const auto& c :
       pod->second.value("spec", json::object()).value("containers", json::array())) {
    containers.push_back(c.value("name", ""));
  }
  if (container.empty()) {
    if (containers.size() > 1) {
      return StatusResponse(kube::BadRequestStatus(
          fmt::format("a container name must be specified for pod {}, choose one of: [{}]", t.name,
                      fmt::join(containers, " "))));
    }
    if (!containers.empty()) container = containers[0];
  } else if (!containers.empty() &&
             std::find(containers.begin(), containers.end(), container) == containers.end()) {
    return StatusResponse(kube::BadRequestStatus(
        fmt::format("container {} is not valid for pod {}", container, t.name)));
  }
  bool timestamps = TrueParam(request, "timestamps");
  bool follow = TrueParam(request, "follow");
  long tail = -1;
  if (std::string tl = Param(request, "tailLines"); !tl.empty()) {
    auto lines = IntParam(tl);
    if (!lines) return StatusResponse(kube::BadRequestStatus("invalid tailLines: " + tl));
    tail = *lines;
  }
  std::optional<std::chrono::system_clock::time_point> since;
  if (std::string ss = Param(request, "sinceSeconds"); !ss.empty()) {
    auto seconds = IntParam(ss);
    if (!seconds || *seconds <= 0) {
      return StatusResponse(kube::BadRequestStatus("invalid sinceSeconds: " + ss));
    }
    since = std::chrono::system_clock::now() - std::chrono::seconds(*seconds);
  }
  if (std::string st = Param(request, "sinceTime"); !st.empty()) {
    auto at = duration::ParseRFC3339(st);
    if (!at) return StatusResponse(kube::BadRequestStatus("invalid sinceTime: " + st));
    since = *at;
  }
  std::string key = t.key();
  auto select = [&](size_t from) {
    std::vector<std::string> out;
    const auto& lines = logs_[key];
    for (size_t i = from; i < lines.size(); ++i) {
      if (!container.empty() && !lines[i].container.empty() && lines[i].container != container)
        continue;
      if (since) {
        auto at = duration::ParseRFC3339(lines[i].time);
        if (at && *at < *since) continue;
      }
      out.push_back((timestamps ? lines[i].time + " " : "") + lines[i].text + "\n");
    }
    return out;
  };
  std::vector<std::string> chunk = select(0);
  if (tail >= 0 && static_cast<long>(chunk.size()) > tail) {
    chunk.erase(chunk.begin(), chunk.end() - tail);
  }
  size_t seen = logs_[key].size();
  logs_ended_[key] = false;
  lock.unlock();
  on_start();
  lock.lock();
  while (true) {
    lock.unlock();
    std::string text;
    for (const auto& line : chunk) text += line;
    if (!text.empty() && !write(text)) return std::nullopt;
    if (!follow || !alive()) return std::nullopt;
    lock.lock();
    changed_.wait_for(lock, std::chrono::milliseconds(200),
                      [&] { return shutdown_ || logs_[key].size() > seen || logs_ended_[key]; });
    if (shutdown_ || !objects_["pods"].contains(key)) return std::nullopt;
    chunk = select(seen);
    seen = logs_[key].size();
    if (logs_ended_[key]) {
      // What the pod logged before its log ended still goes out.
      lock.unlock();
      std::string rest;
      for (const auto& line : chunk) rest += line;
      if (!rest.empty()) write(rest);
      return std::nullopt;
    }
  }
}

std::optional<Response> Api::CheckPod(const Request& request, std::string* ns, std::string* pod) {
  std::lock_guard lock(mu_);
  request_log_.push_back("STREAM " + request.path);
  std::string path = request.path.substr(0, request.path.rfind('/'));
  std::string error;
  auto target = ParsePath(path, &error);
  if (!target || target->kind->kind != "Pod") {
    return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                           "the server could not find the requested resource"));
  }
  if (!objects_["pods"].contains(target->key())) {
    return StatusResponse(kube::NotFoundStatus("pods", target->name));
  }
  *ns = target->ns;
  *pod = target->name;
  return std::nullopt;
}

void Api::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  changed_.notify_all();
}

// The target of a seeding call: the object's own kind, namespace and name.
std::optional<Api::Target> Api::SeedTargetLocked(const json& object, json* failure) const {
  auto gv = object.value("apiVersion", "");
  auto slash = gv.find('/');
  std::string group = slash == std::string::npos ? "" : gv.substr(0, slash);
  std::string version = slash == std::string::npos ? gv : gv.substr(slash + 1);
  const Kind* kind = nullptr;
  for (const auto& k : kinds_) {
    if (k.group == group && k.version == version && k.kind == object.value("kind", "")) kind = &k;
  }
  if (!kind) {
    *failure = kube::StatusBody(
        404, kube::reason::kNotFound,
        fmt::format("no kind {} is registered for version {}", object.value("kind", ""), gv));
    return std::nullopt;
  }
  Target t;
  t.kind = kind;
  t.gr = group.empty() ? kind->resource : kind->resource + "." + group;
  if (kind->namespaced) {
    t.ns = NamespaceOrDefault(object);
  }
  if (auto md = object.find("metadata"); md != object.end()) t.name = md->value("name", "");
  return t;
}

json Api::Create(const json& object) {
  std::lock_guard lock(mu_);
  json failure;
  auto t = SeedTargetLocked(object, &failure);
  if (!t) return failure;
  Request request;
  Response r = CreateLocked(request, *t, object, false);
  return json::parse(r.body);
}

json Api::Update(const json& object) {
  std::lock_guard lock(mu_);
  json failure;
  auto t = SeedTargetLocked(object, &failure);
  if (!t) return failure;
  Request request;
  Response r = UpdateLocked(request, *t, object, false);
  return json::parse(r.body);
}

std::vector<json> Api::List(const std::string& group_resource) {
  std::lock_guard lock(mu_);
  std::vector<json> items;
  for (const auto& [key, object] : objects_[group_resource]) items.push_back(object);
  return items;
}

std::string Api::NamespaceOrDefault(const json& object) {
  auto md = object.find("metadata");
  std::string ns = md != object.end() ? md->value("namespace", "") : "";
  return ns.empty() ? "default" : ns;
}

json Api::Get(const std::string& api_version, const std::string& kind, const std::string& ns,
              const std::string& name) {
  std::lock_guard lock(mu_);
  auto slash = api_version.find('/');
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  const Kind* k = FindKindByKindLocked(group, kind);
  if (!k) return nullptr;
  std::string gr = group.empty() ? k->resource : k->resource + "." + group;
  auto& store = objects_[gr];
  auto it = store.find((k->namespaced ? ns : "") + "/" + name);
  return it == store.end() ? json(nullptr) : it->second;
}

size_t Api::Count(const std::string& group_resource) {
  std::lock_guard lock(mu_);
  return objects_[group_resource].size();
}

void Api::AppendLogs(const std::string& ns, const std::string& pod, const std::string& container,
                     const std::vector<std::string>& lines) {
  std::lock_guard lock(mu_);
  auto& log = logs_[ns + "/" + pod];
  for (const auto& line : lines) log.push_back({Now(true), container, line});
  changed_.notify_all();
}

void Api::AppendTimedLogs(const std::string& ns, const std::string& pod,
                          const std::string& container,
                          const std::vector<std::pair<std::string, std::string>>& lines) {
  std::lock_guard lock(mu_);
  auto& log = logs_[ns + "/" + pod];
  for (const auto& [time, text] : lines) log.push_back({time, container, text});
  changed_.notify_all();
}

void Api::EndLogs(const std::string& ns, const std::string& pod) {
  std::lock_guard lock(mu_);
  logs_ended_[ns + "/" + pod] = true;
  changed_.notify_all();
}

void Api::AddReactor(Reactor reactor) {
  std::lock_guard lock(mu_);
  reactors_.push_back(std::move(reactor));
}

void Api::ClearReactors() {
  std::lock_guard lock(mu_);
  reactors_.clear();
}

void Api::EndWatches() {
  std::lock_guard lock(mu_);
  ++watch_generation_;
  changed_.notify_all();
}

void Api::Compact() {
  std::lock_guard lock(mu_);
  events_.clear();
  compacted_ = rv_;
}

int64_t Api::ResourceVersion() {
  std::lock_guard lock(mu_);
  return rv_;
}

void Api::MapPort(const std::string& ns, const std::string& pod, int pod_port, int local_port) {
  std::lock_guard lock(mu_);
  port_map_[fmt::format("{}/{}:{}", ns, pod, pod_port)] = local_port;
}

int Api::LocalPort(const std::string& ns, const std::string& pod, int pod_port) {
  std::lock_guard lock(mu_);
  auto it = port_map_.find(fmt::format("{}/{}:{}", ns, pod, pod_port));
  return it == port_map_.end() ? pod_port : it->second;
}

std::vector<std::string> Api::RequestLog() {
  std::lock_guard lock(mu_);
  return request_log_;
}

size_t Api::CountRequests(std::string_view method, std::string_view path_part) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& line : request_log_) {
    if (line.size() > method.size() && line.starts_with(method) && line[method.size()] == ' ' &&
        line.find(path_part, method.size() + 1) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

}  // namespace vuvedu::fakekube
