/*
 * Plays a Kubernetes API server from memory. A request enters through Handle, which takes mu_,
 * establishes CRDs that are due, tries discovery, then parses the path into a Target and
 * dispatches on the verb. Objects sit in objects_, first by group resource ("deployments.apps"),
 * then by "namespace/name"; a change to them takes a new version from NextVersionLocked and is
 * reported through RecordLocked. Patches end in CreateLocked or UpdateLocked, and the seeding
 * calls use the same two, so the rules for stored objects live there. Methods whose names end in
 * Locked expect the caller to hold mu_.
 */
#include "platform/kube/memory_api.h"

#include <algorithm>
#include <random>

#include "platform/jsonpatch/jsonpatch.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/labels.h"
#include "platform/kube/memory_api_internal.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/base64/base64.h"
#include "util/duration/rfc3339.h"
#include "util/jsonread/jsonread.h"
#include "util/yaml/yaml.h"

namespace vuvedu::kube {

using memory_internal::IntParam;
using memory_internal::JSONResponse;
using memory_internal::Param;
using memory_internal::StatusResponse;
using nlohmann::json;

namespace {

std::string Now() { return duration::FormatRFC3339(std::chrono::system_clock::now()); }

// One engine per thread, seeded on first use, so drawing numbers needs no lock.
std::mt19937_64& Rng() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// Lays 128 random bits out as a version 4 UUID: the literal 4 opens the third group, and 0x8000
// over 14 random bits keeps the fourth between 8000 and bfff, which is the variant the format asks
// for.
std::string NewUID() {
  auto a = Rng()(), b = Rng()();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

// The alphabet has 27 characters, and the - 1 leaves out the terminating NUL that sizeof counts.
// Uniqueness is not checked here; CreateLocked answers AlreadyExists if the full name is taken.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  std::string out;
  for (int i = 0; i < 5; ++i) out.push_back(kAlphabet[Rng()() % (sizeof kAlphabet - 1)]);
  return out;
}

// Picks the key that identifies elements of a list of objects in a strategic merge.
std::string MergeKey(const json& patch_list, const json& live_list) {
  // Tried in this order, and the first key found in each patch element wins. A ports patch whose
  // elements carry both name and containerPort merges by name; without names it merges by
  // containerPort. Elements that hold only a "$patch" directive do not rule a key out.
  static const char* kKeys[] = {"name", "containerPort", "mountPath", "devicePath",
                                "ip",   "type",          "port",      "key"};
  for (const char* key : kKeys) {
    // An empty patch list has no key, so MergeList replaces the live list with an empty one.
    bool all = !patch_list.empty();
    for (const auto& e : patch_list) {
      if (!e.is_object() || (!e.contains(key) && !e.contains("$patch"))) {
        all = false;
        break;
      }
    }
    if (all) {
      // The live elements must all carry the chosen key too. If one does not, elements cannot be
      // paired and the empty result makes the caller replace the whole list.
      for (const auto& e : live_list) {
        if (!e.is_object() || !e.contains(key)) return "";
      }
      return key;
    }
  }
  return "";
}

// Declared ahead because MergeList and StrategicMerge call each other.
json StrategicMerge(json live, const json& patch);

// Drops "$" keys at every depth, so that directives never end up in a stored object when part of a
// patch is copied as it stands.
json StripDirectives(json value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (it.key().starts_with("$")) {
        // erase returns the iterator to the next entry, so only the other branch may advance.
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

// Merges element by element, keeping the live order and appending what is new. With key name, live
// [{a, v:1}, {b}] and patch [{a, v:2}, {c}] give [{a, v:2}, {b}, {c}].
json MergeList(const json& live, const json& patch) {
  std::string key = MergeKey(patch, live);
  if (key.empty()) return StripDirectives(patch);
  json out = live;
  for (const auto& element : patch) {
    // value() throws on anything but an object. A non-empty key guarantees objects here, because
    // MergeKey has already checked each patch element.
    bool remove = element.value("$patch", "") == "delete";
    // Searches out rather than live, so a second patch element with the same key meets the result
    // of the first. The search is repeated for each element because erase and push_back invalidate
    // iterators. Both contains tests come first, as a const json must not be indexed with a
    // missing key.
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
  // A scalar, array or null patch has nothing to merge and takes the place of the live value.
  if (!patch.is_object()) return patch;
  if (patch.value("$patch", "") == "replace") return StripDirectives(patch);
  // Lets an object patch land on a scalar or a missing value: the merge starts from an empty
  // object.
  if (!live.is_object()) live = json::object();
  for (const auto& [k, v] : patch.items()) {
    if (k.starts_with("$")) continue;
    if (v.is_null()) {
      live.erase(k);
    } else if (v.is_object()) {
      if (v.value("$patch", "") == "delete") {
        live.erase(k);
      } else {
        // A field that is new to the live object is still merged, into an empty object, instead of
        // being copied. That way nulls nested in the patch objects act as removals and are not
        // stored as values.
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

// What remains is what counts for metadata.generation: UpdateLocked compares two of these copies,
// so a change to labels or status alone does not raise it.
json WithoutMetaAndStatus(const json& obj) {
  json copy = obj;
  copy.erase("metadata");
  copy.erase("status");
  return copy;
}

// Returns a reference into obj, creating metadata or replacing a value that is not an object.
// Callers can then write fields without checking, but must not use the reference once obj is gone.
json& Meta(json& obj) {
  json& md = obj["metadata"];
  if (!md.is_object()) md = json::object();
  return md;
}

// An empty list counts as no finalizers, so a client can release an object either by dropping the
// field or by emptying it.
bool HasFinalizers(const json& obj) {
  auto md = obj.find("metadata");
  if (md == obj.end()) return false;
  auto f = md->find("finalizers");
  return f != md->end() && f->is_array() && !f->empty();
}

// The autoscaling/v1 Scale of an object with replicas.
json ScaleOf(const json& obj) {
  // Missing counts get different defaults: an object without spec.replicas reads as 1 wanted, and
  // one without status.replicas as 0 present. On the way back, UpdateLocked takes only
  // spec.replicas from a Scale.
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
// The singular is the kind in lower case: ConfigMap gives configmap.
std::string ApiKind::singular() const {
  std::string s = kind;
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

// Lists the kinds known from the start, all at version v1. The last argument tells whether the
// kind has a status subresource; where it is false, HandleResource answers 404 for /status and
// UpdateLocked lets an ordinary update change the status field.
std::vector<ApiKind> BuiltinKinds() {
  auto k = [](std::string group, std::string kind, std::string resource, bool namespaced,
              std::vector<std::string> shorts, bool status = true) {
    ApiKind out;
    out.group = group;
    out.version = "v1";
    out.kind = std::move(kind);
    out.resource = std::move(resource);
    out.namespaced = namespaced;
    out.short_names = std::move(shorts);
    out.status = status;
    return out;
  };
  std::vector<ApiKind> kinds = {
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
  // Set after the table to keep its rows short. Only these three kinds answer /scale, and an
  // access review can only be created, so reading or listing one fails the verb check in
  // HandleResource.
  for (auto& kind : kinds) {
    if (kind.kind == "Deployment" || kind.kind == "ReplicaSet" || kind.kind == "StatefulSet") {
      kind.scale = true;
    }
    if (kind.kind == "SelfSubjectAccessReview") kind.verbs = {"create"};
  }
  return kinds;
}

// The parsed address of a request. kind points into kinds_, so a Target is meant for use under
// mu_. For cluster-scoped kinds ns is empty and key() begins with the slash: node n1 is stored
// under "/n1".
struct MemoryApi::Target {
  const ApiKind* kind = nullptr;
  std::string ns;
  std::string name;
  std::string sub;
  std::string gr;  // "deployments.apps"
  std::string key() const { return ns + "/" + name; }
};

// Client() calls shared_from_this, which needs the object to be owned by a shared_ptr from the
// start.
std::shared_ptr<MemoryApi> MemoryApi::New(MemoryApiOptions options) {
  return std::shared_ptr<MemoryApi>(new MemoryApi(std::move(options)));
}

MemoryApi::MemoryApi(MemoryApiOptions options) : options_(std::move(options)) {
  // The kinds come first because Create looks the object's kind up in kinds_; in the other order
  // the three namespaces would be answered with a 404 status and not stored.
  for (const auto& k : BuiltinKinds()) kinds_.push_back(k);
  for (const char* ns : {"default", "kube-system", "kube-public"}) {
    Create({{"apiVersion", "v1"},
            {"kind", "Namespace"},
            {"metadata", {{"name", ns}}},
            {"status", {{"phase", "Active"}}}});
  }
}

MemoryApi::~MemoryApi() = default;

std::shared_ptr<DynamicClient> MemoryApi::Client() {
  auto rest = RestClient::New(InProcessConfig(shared_from_this()));
  // A configuration without a host or files cannot fail.
  return std::make_shared<DynamicClient>(std::move(*rest));
}

// Gives nullopt both for a path that does not parse and for a resource that is not registered; the
// message telling them apart is dropped.
std::optional<MemoryApi::ResourcePath> MemoryApi::Resolve(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string error;
  auto target = ParsePath(path, &error);
  if (!target) return std::nullopt;
  return ResourcePath{*target->kind, target->ns, target->name, target->sub};
}

// Group, version and resource identify a kind. An existing entry is overwritten in place, since
// the lookup returns the first match and an appended duplicate would never be found.
void MemoryApi::Register(const ApiKind& kind) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const ApiKind& k) {
    return k.group == kind.group && k.version == kind.version && k.resource == kind.resource;
  });
  if (it != kinds_.end()) {
    *it = kind;
  } else {
    kinds_.push_back(kind);
  }
}

// Makes one ApiKind for each served version. A CRD for widgets in example.com that serves v1 and
// v1beta1 yields two entries, yet both lead to the store "widgets.example.com", because the group
// resource carries no version. An object created through one version is therefore visible through
// the other.
void MemoryApi::RegisterCRDLocked(const json& crd) {
  const json& spec = crd.value("spec", json::object());
  const json names = spec.value("names", json::object());
  for (const auto& v : spec.value("versions", json::array())) {
    if (!v.value("served", true)) continue;
    ApiKind k;
    k.group = spec.value("group", "");
    k.version = v.value("name", "");
    k.kind = names.value("kind", "");
    k.resource = names.value("plural", "");
    k.namespaced = spec.value("scope", "Namespaced") == "Namespaced";
    k.short_names = names.value("shortNames", std::vector<std::string>{});
    k.status = v.contains("subresources") && v["subresources"].contains("status");
    k.scale = v.contains("subresources") && v["subresources"].contains("scale");
    // A CRD comes through here again on each update, so entries that exist are refreshed in place.
    auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const ApiKind& e) {
      return e.group == k.group && e.version == k.version && e.resource == k.resource;
    });
    if (it != kinds_.end()) {
      *it = k;
    } else {
      kinds_.push_back(k);
    }
  }
}

const ApiKind* MemoryApi::FindKindLocked(const std::string& group, const std::string& version,
                                         const std::string& resource) const {
  for (const auto& k : kinds_) {
    if (k.group == group && k.version == version && k.resource == resource) return &k;
  }
  return nullptr;
}

// Ignores the version and returns the first entry for the kind. That is enough for Get, which
// needs only the resource name and the scope to find the store.
const ApiKind* MemoryApi::FindKindByKindLocked(const std::string& group,
                                               const std::string& kind) const {
  for (const auto& k : kinds_) {
    if (k.group == group && k.kind == kind) return &k;
  }
  return nullptr;
}

// Splits the path and fills a Target, skipping empty segments.
// "/apis/apps/v1/namespaces/ns/deployments/web/scale" gives ns "ns", name "web", sub "scale" and
// gr "deployments.apps". Some failures leave error untouched, and Handle then supplies a general
// message.
std::optional<MemoryApi::Target> MemoryApi::ParsePath(const std::string& path,
                                                      std::string* error) const {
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
  // The older watch form puts "watch" before the resource; skipping it gives the same target as
  // the plain path.
  if (i < parts.size() && parts[i] == "watch") ++i;
  std::vector<std::string> rest(parts.begin() + i, parts.end());
  if (rest.empty()) return std::nullopt;
  Target t;
  std::string resource;
  // "namespaces" can be a prefix or the resource itself. With three or more segments it is a
  // prefix, as in namespaces/x/pods, except that namespaces/x/status and namespaces/x/finalize in
  // the core group address the namespace x. Shorter paths such as namespaces/x fall to the other
  // branch.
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
  // A cluster-scoped kind has no place under a namespace: namespaces/x/nodes is answered like an
  // unknown resource.
  if (!t.kind->namespaced && !t.ns.empty()) {
    *error = "the server could not find the requested resource";
    return std::nullopt;
  }
  // This string is the outer key of objects_ and also the resource name shown in error replies, so
  // its form must match the one built in SeedTargetLocked and Get.
  t.gr = group.empty() ? resource : resource + "." + group;
  return t;
}

// Runs the whole request under mu_. CRDs that are due are established before discovery and path
// parsing, so that a kind whose delay has passed is already known to the request that asks for it.
ApiResponse MemoryApi::Handle(const ApiRequest& request) {
  std::unique_lock lock(mu_);
  EstablishDueCRDsLocked();
  bool handled = false;
  ApiResponse discovery = Discovery(request, &handled);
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

ApiResponse MemoryApi::HandleResource(const ApiRequest& request, const Target& t) {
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
  // Translates the HTTP method into the verb names used in ApiKind::verbs. GET and DELETE depend
  // on the name: without one they mean list and deletecollection. Another method passes through
  // unchanged and is refused unless the kind lists it.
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
  // These verbs branch off before the body is parsed: reads may have none, a delete body is
  // optional, and a patch may be a JSON array or YAML, which the object check below would reject.
  if (verb == "get") return GetLocked(request, t);
  if (verb == "list") return ListLocked(request, t);
  if (verb == "delete") return DeleteLocked(request, t);
  if (verb == "deletecollection") return DeleteCollectionLocked(request, t);
  if (verb == "patch") return PatchLocked(request, t);
  // With exceptions turned off, malformed JSON comes back as a discarded value and ends in a 400
  // reply.
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return StatusResponse(
        kube::BadRequestStatus("the body of the request was in an unknown format - "
                               "accepted media types include: application/json"));
  }
  if (t.kind->kind == "SelfSubjectAccessReview") return ReviewLocked(t, std::move(body));
  if (verb == "create") {
    // Creation goes to the collection; a POST to a named object is refused.
    if (!t.name.empty()) {
      return StatusResponse(kube::MethodNotSupportedStatus(t.gr, "create"));
    }
    return CreateLocked(t, std::move(body), dry_run);
  }
  return UpdateLocked(t, std::move(body), dry_run);
}

ApiResponse MemoryApi::GetLocked(const ApiRequest& request, const Target& t) {
  auto& store = objects_[t.gr];
  auto it = store.find(t.key());
  if (it == store.end()) return StatusResponse(kube::NotFoundStatus(t.gr, t.name));
  // Works on a copy, because the apiVersion is rewritten to the version in the request path while
  // the stored object keeps its own.
  json obj = it->second;
  obj["apiVersion"] = t.kind->group_version();
  if (t.sub == "scale") return JSONResponse(200, ScaleOf(obj));
  return JSONResponse(200, obj);
}

namespace {

// Renders objects as a two-column table. include chooses what goes with each row: "None" adds
// nothing, "Object" the full object, and any other value only the metadata.
json TableOf(const ApiKind& kind, const std::vector<json>& items, const json& list_meta,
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
    // The order of the cells must follow the order of the columns above.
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

// Filters the store and cuts it into pages. With limit=2 and five matches, the first reply has two
// items, remainingItemCount 3 and a token naming the second key; the next has two and a count of
// 1; the last has one item and no token.
ApiResponse MemoryApi::ListLocked(const ApiRequest& request, const Target& t) {
  auto labels = kube::ParseSelector(Param(request, "labelSelector"));
  if (!labels) return StatusResponse(kube::BadRequestStatus(labels.error().message()));
  auto fields = kube::ParseFieldSelector(Param(request, "fieldSelector"));
  if (!fields) return StatusResponse(kube::BadRequestStatus(fields.error().message()));
  // Zero means no limit, and it is also what strtol yields for text that is not a number.
  long limit = 0;
  if (std::string l = Param(request, "limit"); !l.empty())
    limit = std::strtol(l.c_str(), nullptr, 10);
  std::string start;
  if (std::string c = Param(request, "continue"); !c.empty()) {
    auto decoded = base64::Decode(c, base64::kLenient);
    // A token that cannot be decoded becomes a null value, so the object test below refuses it
    // together with malformed JSON.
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
  // Keys are sorted, so a namespace forms one contiguous run: lower_bound jumps to its start and
  // the loop stops at the first key outside it. The slash in the prefix keeps "dev" from taking in
  // "dev2/web".
  auto it = t.ns.empty() ? store.begin() : store.lower_bound(t.ns + "/");
  // upper_bound continues just after the last key delivered and works even if that object has been
  // deleted since.
  if (!start.empty()) it = store.upper_bound(start);
  for (; it != store.end(); ++it) {
    if (!t.ns.empty() && !it->first.starts_with(t.ns + "/")) break;
    const json& obj = it->second;
    if (!labels->MatchesObject(obj) || !fields->MatchesObject(obj)) continue;
    // Once the page is full the walk goes on only to count further matches for remainingItemCount.
    // last_key stays at the last item delivered, which is where the next page resumes.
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

// Allows whatever is asked and echoes the review back. Nothing is stored and no version is used
// up.
ApiResponse MemoryApi::ReviewLocked(const Target& t, json object) {
  object["status"] = {{"allowed", true}};
  object["apiVersion"] = t.kind->group_version();
  object["kind"] = t.kind->kind;
  return JSONResponse(201, object);
}

// Checks type, namespace and name, then fills in the fields the server owns and stores the object.
// The checks run before any version is taken, so a refused create leaves the store and rv_ as they
// were.
ApiResponse MemoryApi::CreateLocked(const Target& t, json object, bool dry_run) {
  const ApiKind& kind = *t.kind;
  auto gvk_ok = object.value("kind", "") == kind.kind &&
                object.value("apiVersion", "") == kind.group_version();
  if (!gvk_ok) {
    return StatusResponse(kube::BadRequestStatus(
        fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                    object.value("apiVersion", ""), kind.group_version())));
  }
  json& md = Meta(object);
  std::string ns = md.value("namespace", "");
  // The namespace may come from the URL, the object or both, but two different ones are refused
  // and at least one is needed. The result is written back to metadata because the storage key is
  // built from it.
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
    // Erased so that the key becomes "/name", the form Target::key() gives for cluster-scoped
    // kinds.
    md.erase("namespace");
  }
  std::string name = md.value("name", "");
  if (name.empty()) {
    std::string prefix = md.value("generateName", "");
    if (prefix.empty()) {
      return StatusResponse(kube::InvalidStatus(
          kind.kind, "", "metadata.name: Required value: name or generateName is required"));
    }
    // generateName is used only when name is empty: "job-" becomes "job-" plus five random
    // characters. The name is written back so that the reply tells the client what was chosen.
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
  // Overwrites whatever the client sent, so identity, creation time and generation come from here.
  md["uid"] = NewUID();
  md["creationTimestamp"] = Now();
  md["generation"] = 1;
  md.erase("deletionTimestamp");
  // A dry run has passed the same checks by now. It leaves before a version is drawn, reports the
  // current rv_, and neither stores, registers nor records anything.
  if (dry_run) {
    md["resourceVersion"] = std::to_string(rv_);
    return JSONResponse(201, object);
  }
  md["resourceVersion"] = std::to_string(NextVersionLocked());
  if (kind.kind == "CustomResourceDefinition") {
    // Without a delay the CRD is established and its kinds are served at once. Otherwise the
    // condition starts as "False" and the key waits in pending_crds_ until EstablishDueCRDsLocked
    // finds it due.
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
  return JSONResponse(201, object);
}

// Replaces a stored object, or only its scale or status, depending on the subresource. live refers
// to the stored object itself, so it shows the old state only until the entry is overwritten or
// erased near the end.
ApiResponse MemoryApi::UpdateLocked(const Target& t, json object, bool dry_run) {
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
  // Optimistic locking: an object that carries a version must carry the current one. Without a
  // version the update is unconditional.
  std::string rv = md.value("resourceVersion", "");
  if (!rv.empty() && rv != live["metadata"].value("resourceVersion", "")) {
    return StatusResponse(kube::ConflictStatus(t.gr, t.name,
                                               "the object has been modified; please apply your "
                                               "changes to the latest version and try again"));
  }
  json updated;
  // For both subresources the stored object is the base and just one part of the request is taken
  // over, so other edits sent along have no effect.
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
    // These fields belong to the server. Each is taken from the stored object, or removed if it is
    // absent there, so a client can neither change its uid nor set or clear a deletion mark.
    for (const char* f :
         {"uid", "creationTimestamp", "deletionTimestamp", "namespace", "generation"}) {
      if (live["metadata"].contains(f))
        umd[f] = live["metadata"][f];
      else
        umd.erase(f);
    }
    umd["name"] = t.name;
    // Where status is a subresource, an ordinary update keeps the stored status; it changes only
    // through /status.
    if (t.kind->status) {
      if (live.contains("status"))
        updated["status"] = live["status"];
      else
        updated.erase("status");
    }
    // Counts changes outside metadata and status. At generation 3, a new spec.replicas gives 4,
    // while a new label leaves 3, which was copied from the stored object above.
    if (WithoutMetaAndStatus(updated) != WithoutMetaAndStatus(live)) {
      umd["generation"] = live["metadata"].value("generation", 1) + 1;
    }
  }
  if (dry_run) return JSONResponse(200, t.sub == "scale" ? ScaleOf(updated) : updated);
  // Copied now because live is a reference into the store and would show the new state after the
  // assignment below.
  json old = live;
  Meta(updated)["resourceVersion"] = std::to_string(NextVersionLocked());
  // Finishes a deletion that finalizers had held up: once the last one is removed from an object
  // already marked, the update erases it and deletes its dependents. The record is DELETED and not
  // MODIFIED.
  if (updated["metadata"].contains("deletionTimestamp") && !HasFinalizers(updated)) {
    store.erase(it);
    RecordLocked(t.gr, "DELETED", updated, nullptr);
    CascadeLocked(t.gr, updated, "Background");
    return JSONResponse(200, updated);
  }
  it->second = updated;
  if (t.kind->kind == "CustomResourceDefinition") RegisterCRDLocked(updated);
  RecordLocked(t.gr, "MODIFIED", updated, old);
  return JSONResponse(200, t.sub == "scale" ? ScaleOf(updated) : updated);
}

// A configured merge function gets the first try; if it yields nothing, the built-in merge is
// used.
errors::Result<json> MemoryApi::StrategicMergeOf(const json& live, const json& patch) const {
  if (options_.strategic_merge) {
    if (auto merged = options_.strategic_merge(live, patch)) return std::move(*merged);
  }
  return StrategicMerge(live, patch);
}

// Computes the patched object by media type and leaves storing it to UpdateLocked, or to
// CreateLocked when an apply names an object that does not exist yet. The other patch types answer
// NotFound in that case.
ApiResponse MemoryApi::PatchLocked(const ApiRequest& request, const Target& t) {
  // Cuts parameters off, so "application/merge-patch+json; charset=utf-8" is compared without its
  // charset. Without a semicolon find returns npos and the whole string is kept.
  std::string type = request.content_type.substr(0, request.content_type.find(';'));
  bool dry_run = Param(request, "dryRun") == "All";
  auto& store = objects_[t.gr];
  auto it = store.find(t.key());
  auto decoded = jsonread::Parse(request.body);
  // JSON is tried first for all types, and YAML only for apply. If both fail, the reply carries
  // the JSON error.
  if (!decoded && type == "application/apply-patch+yaml") {
    auto parsed = yaml::ParseYAML(request.body);
    if (parsed) decoded = std::move(*parsed);
  }
  if (!decoded) {
    return StatusResponse(
        kube::BadRequestStatus("error decoding patch: " + decoded.error().message()));
  }
  json patch = std::move(*decoded);
  if (type == "application/apply-patch+yaml") {
    std::string manager = Param(request, "fieldManager");
    if (manager.empty()) {
      return StatusResponse(
          kube::InvalidStatus("PatchOptions.meta.k8s.io", "",
                              "fieldManager: Required value: is required for apply patch"));
    }
    // The URL decides which object is applied, whatever name or namespace the body holds.
    Meta(patch)["name"] = t.name;
    if (!t.ns.empty()) Meta(patch)["namespace"] = t.ns;
    // A null live tells the merge step that there is no object yet; without an apply function the
    // patch itself then becomes the object.
    json live = it == store.end() ? json() : it->second;
    errors::Result<json> merged = json();
    if (options_.apply) {
      merged = options_.apply(live, patch, manager, Param(request, "force") == "true", Now());
    } else if (live.is_null()) {
      merged = patch;
    } else {
      merged = StrategicMergeOf(live, patch);
    }
    if (!merged) {
      int code = kube::IsConflict(merged.error()) ? 409 : 422;
      return StatusResponse(
          kube::StatusBody(code, code == 409 ? kube::reason::kConflict : kube::reason::kInvalid,
                           merged.error().message()));
    }
    if (it == store.end()) return CreateLocked(t, std::move(*merged), dry_run);
    // Carries the current version over so that the version check in UpdateLocked passes. Whether
    // an apply conflicts has been settled by the merge above.
    Meta(*merged)["resourceVersion"] = it->second["metadata"]["resourceVersion"];
    return UpdateLocked(t, std::move(*merged), dry_run);
  }
  if (it == store.end()) return StatusResponse(kube::NotFoundStatus(t.gr, t.name));
  json base = it->second;
  // A patch to /scale is written against the Scale form, so it is applied to that; UpdateLocked
  // then picks spec.replicas out of the result.
  if (t.sub == "scale") base = ScaleOf(base);
  json result;
  if (type == "application/json-patch+json") {
    // A patch that is malformed gets 400, while one that is well formed but does not fit the
    // object, such as a failing test operation, gets 422.
    if (auto st = jsonpatch::Validate(patch); !st) {
      return StatusResponse(kube::BadRequestStatus(st.error().message()));
    }
    auto patched = jsonpatch::Apply(base, patch);
    if (!patched) {
      return StatusResponse(
          kube::StatusBody(422, kube::reason::kInvalid, patched.error().message()));
    }
    result = std::move(*patched);
  } else if (type == "application/merge-patch+json") {
    result = base;
    result.merge_patch(patch);
  } else if (type == "application/strategic-merge-patch+json") {
    if (!patch.is_object()) {
      return StatusResponse(kube::BadRequestStatus("strategic merge patch must be an object"));
    }
    auto merged = StrategicMergeOf(base, patch);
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
  // A patch that names a resource version must name the current one.
  std::string want_rv = result.is_object() && result.contains("metadata")
                            ? result["metadata"].value("resourceVersion", "")
                            : "";
  // result starts from base, so a patch that leaves the version alone matches by itself. One that
  // sets it to "7" while the object is at "9" gets a conflict.
  if (want_rv != base["metadata"].value("resourceVersion", "")) {
    return StatusResponse(kube::ConflictStatus(t.gr, t.name,
                                               "the object has been modified; please apply your "
                                               "changes to the latest version and try again"));
  }
  return UpdateLocked(t, std::move(result), dry_run);
}

ApiResponse MemoryApi::DeleteLocked(const ApiRequest& request, const Target& t) {
  auto& store = objects_[t.gr];
  auto it = store.find(t.key());
  if (it == store.end()) return StatusResponse(kube::NotFoundStatus(t.gr, t.name));
  // Delete options are optional: an empty, unparsable or non-object body is treated as no options.
  json options = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
  if (!options.is_object()) options = json::object();
  // The body takes precedence over the query parameter here, and orphanDependents overrides both.
  // For a dry run it is enough that either place asks for it.
  std::string propagation = options.value("propagationPolicy", Param(request, "propagationPolicy"));
  bool dry_run = Param(request, "dryRun") == "All";
  if (auto d = options.find("dryRun"); d != options.end() && d->is_array()) {
    for (const auto& v : *d) dry_run = dry_run || v == "All";
  }
  if (options.value("orphanDependents", false)) propagation = "Orphan";
  // Lets a client delete exactly the object it has seen: if it was deleted and created again under
  // the same name, the uid differs and the delete is refused.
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

// Marks an object that has finalizers, or removes it and then handles its dependents. object is
// taken by value because callers pass a reference into the store, which erasing the entry would
// leave dangling.
void MemoryApi::DeleteObjectLocked(const std::string& gr, const std::string& key, json object,
                                   const std::string& propagation, bool dry_run, json* result) {
  json& md = Meta(object);
  if (HasFinalizers(object)) {
    // Only the first delete sets the mark and takes a version. Repeating it returns the object
    // unchanged; it goes away when UpdateLocked sees the last finalizer removed.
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
  // Erased before the cascade, so the recursion cannot come back to it. If A and B own each other,
  // deleting A removes B, and the search for B's dependents no longer finds A.
  objects_[gr].erase(key);
  md["resourceVersion"] = std::to_string(NextVersionLocked());
  RecordLocked(gr, "DELETED", object, nullptr);
  *result = object;
  CascadeLocked(gr, object, propagation);
}

// Deletes or releases what depended on an object that is already gone from the store. The
// recursion through DeleteObjectLocked follows chains of owners, such as Deployment, ReplicaSet,
// Pod, across all stores.
void MemoryApi::CascadeLocked(const std::string& gr, const json& object,
                              const std::string& propagation) {
  const json& md = object["metadata"];
  // Dependents: objects owned by this one, and everything inside a deleted namespace.
  std::string uid = md.value("uid", "");
  bool is_namespace = gr == "namespaces";
  std::string name = md.value("name", "");
  for (auto& [other_gr, store] : objects_) {
    // Keys are gathered first, since changing the store during the walk would invalidate its
    // iterator. Each is looked up again below because a nested cascade may have removed it
    // already.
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
      // Orphaning removes only the reference to this owner and keeps the object along with its
      // other owners. The contents of a namespace are deleted even then, as they cannot outlive
      // it.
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

// Selects by namespace, labels and fields, then deletes one by one with the default propagation,
// so dependents go too. The reply lists the objects as DeleteObjectLocked returned them.
ApiResponse MemoryApi::DeleteCollectionLocked(const ApiRequest& request, const Target& t) {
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
    // An earlier deletion in this loop may have cascaded to this key, for example when owner and
    // dependent are of the same kind.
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

// Affects CRDs created from now on; those already waiting keep the due time stored with them.
void MemoryApi::SetCRDEstablishDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  crd_delay_ = delay;
}

void MemoryApi::EstablishDueCRDsLocked() {
  auto now = std::chrono::steady_clock::now();
  auto& store = objects_["customresourcedefinitions.apiextensions.k8s.io"];
  // The predicate does the work as well as the filtering: false keeps an entry that is not yet
  // due, true drops one that was established or whose CRD has been deleted in the meantime.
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

// The flag is set under mu_ before the notification, so a thread that wakes on changed_ finds it
// already true.
void MemoryApi::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  changed_.notify_all();
}

// The target of a seeding call: the object's own kind, namespace and name.
std::optional<MemoryApi::Target> MemoryApi::SeedTargetLocked(const json& object,
                                                             json* failure) const {
  // Splits at the slash: "apps/v1" gives group apps and version v1, while a plain "v1" means the
  // core group with an empty name.
  auto gv = object.value("apiVersion", "");
  auto slash = gv.find('/');
  std::string group = slash == std::string::npos ? "" : gv.substr(0, slash);
  std::string version = slash == std::string::npos ? gv : gv.substr(slash + 1);
  const ApiKind* kind = nullptr;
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

// Seeds an object without going through Handle. The result is either the stored object or a
// failure status in JSON, so the caller has to look at it to tell which. A namespaced object
// without a namespace goes to "default".
json MemoryApi::Create(const json& object) {
  std::lock_guard lock(mu_);
  json failure;
  auto t = SeedTargetLocked(object, &failure);
  if (!t) return failure;
  ApiResponse r = CreateLocked(*t, object, false);
  return json::parse(r.body);
}

// Follows the rules of an ordinary update: sub is empty, so for kinds with a status subresource
// the stored status is kept and the one passed in is ignored.
json MemoryApi::Update(const json& object) {
  std::lock_guard lock(mu_);
  json failure;
  auto t = SeedTargetLocked(object, &failure);
  if (!t) return failure;
  ApiResponse r = UpdateLocked(*t, object, false);
  return json::parse(r.body);
}

std::vector<json> MemoryApi::List(const std::string& group_resource) {
  std::lock_guard lock(mu_);
  std::vector<json> items;
  for (const auto& [key, object] : objects_[group_resource]) items.push_back(object);
  return items;
}

std::string MemoryApi::NamespaceOrDefault(const json& object) {
  auto md = object.find("metadata");
  std::string ns = md != object.end() ? md->value("namespace", "") : "";
  return ns.empty() ? "default" : ns;
}

// Uses only the group part of api_version, so the object comes back with the apiVersion it is
// stored under. ns is ignored for cluster-scoped kinds, and an unknown kind or object gives null.
json MemoryApi::Get(const std::string& api_version, const std::string& kind, const std::string& ns,
                    const std::string& name) {
  std::lock_guard lock(mu_);
  auto slash = api_version.find('/');
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  const ApiKind* k = FindKindByKindLocked(group, kind);
  if (!k) return nullptr;
  std::string gr = group.empty() ? k->resource : k->resource + "." + group;
  auto& store = objects_[gr];
  auto it = store.find((k->namespaced ? ns : "") + "/" + name);
  return it == store.end() ? json(nullptr) : it->second;
}

size_t MemoryApi::Count(const std::string& group_resource) {
  std::lock_guard lock(mu_);
  return objects_[group_resource].size();
}

// Raises the generation so that a waiter holding the earlier number can tell that it should end.
// Objects, events and rv_ stay as they are.
void MemoryApi::EndWatches() {
  std::lock_guard lock(mu_);
  ++watch_generation_;
  changed_.notify_all();
}

// Forgets the event history but keeps the objects. The version of the newest event must be read
// before the log is cleared; if the log is already empty, dropped_through_ keeps its earlier
// value.
void MemoryApi::Compact() {
  std::lock_guard lock(mu_);
  if (!events_.empty()) dropped_through_ = events_.back().rv;
  events_.clear();
  compacted_ = rv_;
  changed_.notify_all();
}

int64_t MemoryApi::ResourceVersion() {
  std::lock_guard lock(mu_);
  return rv_;
}

}  // namespace vuvedu::kube
