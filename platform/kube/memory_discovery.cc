// The discovery documents of the in-memory API.
#include <algorithm>

#include "platform/kube/memory_api.h"
#include "platform/kube/memory_api_internal.h"
#include "platform/kube/status.h"

namespace vuvedu::kube {

using memory_internal::JSONResponse;
using memory_internal::StatusResponse;
using nlohmann::json;

// Answers the discovery paths from kinds_. The handled flag starts as true and goes back to false
// only on the two paths that return an empty response, so a caller must look at the flag before
// the response. A 404 built here still counts as handled.
ApiResponse MemoryApi::Discovery(const ApiRequest& request, bool* handled) {
  *handled = true;
  const std::string& p = request.path;
  if (request.method != "GET") {
    *handled = false;
    return {};
  }
  // Collects the kinds whose group and version both match exactly, in the order of kinds_. A pair
  // that matches nothing gives an empty list and no error, which is why the
  // "/apis/<group>/<version>" branch checks that the pair is known before calling this.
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
      // Subresources are entries of their own after their parent, named such as
      // "deployments/status", with an empty singular name and a fixed set of verbs instead of the
      // kind's own.
      if (k.status) {
        resources.push_back({{"name", k.resource + "/status"},
                             {"singularName", ""},
                             {"namespaced", k.namespaced},
                             {"kind", k.kind},
                             {"verbs", {"get", "patch", "update"}}});
      }
      // The entry names its own group and version because Scale belongs to autoscaling/v1,
      // whatever group the parent resource is in.
      if (k.scale) {
        resources.push_back({{"name", k.resource + "/scale"},
                             {"singularName", ""},
                             {"namespaced", k.namespaced},
                             {"group", "autoscaling"},
                             {"version", "v1"},
                             {"kind", "Scale"},
                             {"verbs", {"get", "patch", "update"}}});
      }
      // The empty group is part of the test, so a kind called Pod in another group does not get
      // these entries. In the loop, comparing with a std::string compares the text and not the
      // pointers.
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
                              {"gitVersion", "v1.32.0-in-memory"},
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
    // The map sorts by group name, so `order` keeps the groups as they first appear in kinds_, and
    // the list is built from that.
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<std::string> order;
    for (const auto& k : kinds_) {
      // The core group has no name and is served under "/api", so it is left out of the group
      // list.
      if (k.group.empty()) continue;
      if (!groups.contains(k.group)) order.push_back(k.group);
      auto& versions = groups[k.group];
      // Several kinds usually share a version: two kinds in apps/v1 must give one "v1" entry, not
      // two.
      if (std::find(versions.begin(), versions.end(), k.version) == versions.end()) {
        versions.push_back(k.version);
      }
    }
    json list = json::array();
    for (const auto& g : order) {
      json versions = json::array();
      for (const auto& v : groups[g])
        versions.push_back({{"groupVersion", g + "/" + v}, {"version", v}});
      // versions[0] exists because a group enters `order` in the same pass that stores its first
      // version. The version that comes first in kinds_ is thus the preferred one.
      list.push_back({{"name", g}, {"versions", versions}, {"preferredVersion", versions[0]}});
    }
    return JSONResponse(200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}});
  }
  if (p == "/api/v1" || p == "/api/v1/") return JSONResponse(200, resource_list("", "v1"));
  if (p.starts_with("/apis/")) {
    // Drops the six characters of "/apis/" and then trailing slashes: "/apis/apps/v1/" becomes
    // "apps/v1", with the slash found at index 4.
    std::string rest = p.substr(6);
    while (rest.ends_with("/")) rest.pop_back();
    auto slash = rest.find('/');
    // Without a slash the rest is a group name alone, and the answer describes that one group.
    if (slash == std::string::npos) {
      json versions = json::array();
      for (const auto& k : kinds_) {
        if (k.group != rest) continue;
        json v = {{"groupVersion", k.group + "/" + k.version}, {"version", k.version}};
        if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(v);
      }
      // Also guards versions[0] below, which needs at least one entry.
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
    // Exactly one slash means group and version. A longer path such as "/apis/apps/v1/deployments"
    // names a resource and falls through to the unhandled return.
    if (rest.find('/', slash + 1) == std::string::npos) {
      std::string group = rest.substr(0, slash), version = rest.substr(slash + 1);
      bool known = std::any_of(kinds_.begin(), kinds_.end(), [&](const ApiKind& k) {
        return k.group == group && k.version == version;
      });
      if (!known) {
        return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                               "the server could not find the requested resource"));
      }
      return JSONResponse(200, resource_list(group, version));
    }
  }
  // The schema paths get a 404 that counts as handled, while the three health paths answer with
  // plain text instead of JSON.
  if (p.starts_with("/openapi") || p == "/healthz" || p == "/readyz" || p == "/livez") {
    if (p.starts_with("/openapi")) {
      return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                             "the server could not find the requested resource"));
    }
    return {200, "text/plain", "ok"};
  }
  *handled = false;
  return {};
}

}  // namespace vuvedu::kube
