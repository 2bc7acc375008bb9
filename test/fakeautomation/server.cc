/*
 * Answers HTTP requests on one loopback address from two sources: a few fixed REST paths served
 * out of data the test has set, and an in-memory Kubernetes API for the rest. Impl::Serve turns an
 * incoming request into a fakekube request, records it and offers it to Automation; if that
 * declines, MaybeFlip may update the instance before api.Handle answers. The public methods that
 * set or read the shared data take Impl::mu, as the request path does. The mutex is not recursive,
 * so code that holds it must not call anything that locks it again.
 */
#include "test/fakeautomation/server.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "test/loopback/server.h"
#include "util/http/http.h"

namespace vuvedu::fakeautomation {

using nlohmann::json;

namespace {

// Has no trailing slash because the list matches it exactly, while the detail route adds "/"
// before taking the rest as the id. The two paths below end in a slash, so what follows the prefix
// can be used directly.
constexpr const char* kInventoryPath = "/deployment/api/stavel-resources";
constexpr const char* kServiceAccountsPath = "/cloudapi/1.0.0/serviceAccounts/";
constexpr const char* kInstanceGroupPath = "/apis/vuvedu-service.ostrel.tolvar.com/v1alpha1/";

// An absent key and an empty value both give "", which callers treat as "not set". If a key is
// repeated, one of its values is returned, and multimap::find does not promise which.
std::string QueryValue(const std::multimap<std::string, std::string>& query, const char* key) {
  auto it = query.find(key);
  return it == query.end() ? "" : it->second;
}

// Leaves `namespaced` at its default; only the project kind in the constructor sets it to false.
fakekube::Kind InstanceKind(const char* kind, const char* resource) {
  fakekube::Kind k;
  k.group = "vuvedu-service.ostrel.tolvar.com";
  k.version = "v1alpha1";
  k.kind = kind;
  k.resource = resource;
  return k;
}

}  // namespace

struct Server::Impl {
  fakekube::Api api;
  // The mutex and data below are declared later and so would be destroyed before this server,
  // whose handler uses them. ~Server therefore stops it explicitly first.
  std::unique_ptr<loopback::Server> http;

  mutable std::mutex mu;  // guards everything below
  std::vector<json> inventory;
  json auth_context = json::object();
  json session = json::object();
  std::map<std::string, json> service_accounts;
  json roles = json::array();
  int flip_reads = 0;
  std::string flip_sa_id, flip_sa_name;
  // Reads counted per instance, keyed "NAMESPACE/NAME", so each instance reaches flip_reads on its
  // own.
  std::map<std::string, int> instance_reads;
  std::vector<RecordedRequest> requests;
  // When set, replaces the built-in filtering and paging. It is called with mu held, so it must
  // not call Server methods that lock, such as AddInventory or Requests.
  std::function<json(int)> inventory_pages;

  fakekube::Response Json(int status, const json& body) {
    fakekube::Response r;
    r.status = status;
    r.body = body.dump();
    return r;
  }

  // Sets `handled` to false only when no route matched, and the caller then ignores the returned
  // response. Holds mu for the whole call, so an answer is built from one consistent state of the
  // data.
  fakekube::Response Automation(const fakekube::Request& req, bool* handled) {
    *handled = true;
    std::lock_guard lock(mu);
    const std::string& path = req.path;
    if (req.method == "GET" && path == kInventoryPath) {
      // Pages count from zero, so a missing or empty parameter means the first page. Text that is
      // not a number makes std::stoi throw.
      int page =
          std::stoi(QueryValue(req.query, "page").empty() ? "0" : QueryValue(req.query, "page"));
      if (inventory_pages) return Json(200, inventory_pages(page));
      int size =
          std::stoi(QueryValue(req.query, "size").empty() ? "20" : QueryValue(req.query, "size"));
      std::string ns = QueryValue(req.query, "namespaces");
      std::string project = QueryValue(req.query, "projects");
      std::vector<json> matching;
      for (const auto& record : inventory) {
        // Both filters must match when both are given, and each is compared as one whole value. A
        // filtered record must contain "metadata" or "project" respectively, because operator[] on
        // a const json requires the key to exist.
        if (!ns.empty() && record["metadata"].value("namespace", "") != ns) continue;
        if (!project.empty() && record["project"].value("id", "") != project) continue;
        matching.push_back(record);
      }
      json content = json::array();
      // Page 2 with size 20 starts at index 40. A start beyond the last match leaves the content
      // empty, and the answer is still a 200.
      size_t first = static_cast<size_t>(page) * static_cast<size_t>(size);
      for (size_t i = first; i < matching.size() && i < first + size; ++i) {
        content.push_back(matching[i]);
      }
      // Rounds up: 45 matches with size 20 give (45 + 19) / 20 = 3 pages. The check on size avoids
      // a division by zero.
      int total_pages = size > 0 ? static_cast<int>((matching.size() + size - 1) / size) : 0;
      json body = {{"content", content},
                   {"pageable", {{"pageNumber", page}, {"pageSize", size}, {"offset", first}}},
                   {"totalElements", matching.size()},
                   {"totalPages", total_pages},
                   {"last", page + 1 >= total_pages},
                   {"size", size},
                   {"number", page},
                   {"numberOfElements", content.size()},
                   {"first", page == 0},
                   {"empty", content.empty()}};
      return Json(200, body);
    }
    // The first record added with this id wins. The added "/" keeps the list path itself out of
    // this branch.
    if (req.method == "GET" && path.rfind(std::string(kInventoryPath) + "/", 0) == 0) {
      std::string id = path.substr(std::string(kInventoryPath).size() + 1);
      for (const auto& record : inventory) {
        if (record.value("id", "") == id) {
          // Works on a copy, so the erased keys stay in the stored record, where the list and the
          // project filter need them.
          json detail = record;
          detail.erase("id");
          detail.erase("orgId");
          detail.erase("project");
          return Json(200, detail);
        }
      }
      return Json(404, {{"message", "resource " + id + " not found"}});
    }
    if (req.method == "GET" && path == "/rbac-service/api/auth-context") {
      return Json(200, auth_context);
    }
    if (req.method == "GET" && path == "/cloudapi/1.0.0/sessions/current") {
      return Json(200, session);
    }
    // An unknown id is a 404 whatever the method. For a known id, methods other than GET and PUT
    // fall through to the Kubernetes API.
    if (path.rfind(kServiceAccountsPath, 0) == 0) {
      std::string id = path.substr(std::string(kServiceAccountsPath).size());
      auto it = service_accounts.find(id);
      if (it == service_accounts.end()) return Json(404, {{"message", "no such service account"}});
      if (req.method == "GET") return Json(200, it->second);
      if (req.method == "PUT") {
        // With exceptions turned off, bad JSON comes back as a discarded value, and the stored
        // account is left as it was.
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return Json(400, {{"message", "bad body"}});
        it->second = body;
        return Json(200, body);
      }
    }
    if (req.method == "GET" && path == "/cloudapi/1.0.0/roles") {
      std::string filter = QueryValue(req.query, "filter");
      // "name==Admin" gives "Admin". A filter in another form gives an empty name, which lets the
      // whole list through.
      std::string name = filter.rfind("name==", 0) == 0 ? filter.substr(6) : "";
      json values = roles.is_array() ? json::array() : roles;  // a malformed answer as set
      if (roles.is_array()) {
        for (const auto& role : roles) {
          // Entries that are not objects pass the filter, so a test can plant them in the list.
          // The is_object check must come before value(), which throws on other types.
          if (name.empty() || !role.is_object() || role.value("name", "") == name) {
            values.push_back(role);
          }
        }
      }
      // Everything is sent as a single page, and resultTotal is taken after filtering.
      return Json(200, {{"resultTotal", values.size()},
                        {"pageCount", 1},
                        {"page", 1},
                        {"pageSize", 25},
                        {"associations", json::array()},
                        {"values", values}});
    }
    *handled = false;
    return {};
  }

  // The platform's controller: after a few reads of an instance, its service account is ready.
  void MaybeFlip(const fakekube::Request& req) {
    if (req.method != "GET" || req.path.rfind(kInstanceGroupPath, 0) != 0) return;
    // .../namespaces/NS/vuvedus/NAME
    std::string rest = req.path.substr(std::string(kInstanceGroupPath).size());
    std::vector<std::string> parts;
    // Splits on "/" without dropping empty parts. With no slash left, npos as the length takes the
    // remainder and the loop ends.
    for (size_t start = 0;;) {
      size_t slash = rest.find('/', start);
      parts.push_back(rest.substr(start, slash == std::string::npos ? slash : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // Four parts mean a read of one named instance. Listing a namespace gives three and a
    // subresource such as "/status" gives five, so neither counts as a read.
    if (parts.size() != 4 || parts[0] != "namespaces" || parts[2] != "vuvedus") return;
    std::string sa_id, sa_name;
    {
      // The account values are copied out under the lock, so the calls into api below run without
      // holding mu.
      std::lock_guard lock(mu);
      if (flip_reads <= 0) return;
      // Testing for equality makes the flip happen once per instance. With flip_reads at 2, the
      // first read counts 1 and returns, the second flips, and the third counts 3 and returns.
      if (++instance_reads[parts[1] + "/" + parts[3]] != flip_reads) return;
      sa_id = flip_sa_id;
      sa_name = flip_sa_name;
    }
    json object =
        api.Get("vuvedu-service.ostrel.tolvar.com/v1alpha1", "VuveDU", parts[1], parts[3]);
    if (object.is_null()) return;
    // Replaces the whole conditions array, so conditions set earlier by a test are gone after the
    // flip.
    object["status"]["conditions"] = json::array({{{"type", "QMVAServiceAccountReady"},
                                                   {"status", "True"},
                                                   {"lastTransitionTime", "2024-05-01T12:30:00Z"},
                                                   {"reason", "Created"},
                                                   {"message", ""}}});
    object["status"]["serviceAccounts"] = {{"platform", {{"id", sa_id}, {"name", sa_name}}}};
    object["status"]["phase"] = "Ready";
    // The change goes in as a PUT on the status subresource, passed straight to api, so it does
    // not appear among the recorded requests.
    fakekube::Request put;
    put.method = "PUT";
    put.path = req.path + "/status";
    put.content_type = "application/json";
    put.body = object.dump();
    api.Handle(put);
  }

  void Serve(const loopback::Request& request, loopback::Conn& conn) {
    size_t q = request.target.find('?');
    fakekube::Request req;
    req.method = request.method;
    // Without a "?", q is npos and substr keeps the whole target.
    req.path = request.target.substr(0, q);
    std::string raw_query = q == std::string::npos ? "" : request.target.substr(q + 1);
    auto fields = http::ParseQuery(raw_query);
    req.query.insert(fields.begin(), fields.end());
    auto header = [&](const char* name) {
      auto it = request.headers.find(name);
      return it == request.headers.end() ? std::string() : it->second;
    };
    req.content_type = header("content-type");
    req.accept = header("accept");
    req.body = request.body;
    {
      // Recording comes before answering, so requests that end in an error are kept too. The lock
      // is scoped to this block because Automation and MaybeFlip take mu themselves.
      std::lock_guard lock(mu);
      requests.push_back({req.method, req.path, raw_query, request.headers, req.body});
    }
    bool handled = false;
    fakekube::Response res = Automation(req, &handled);
    if (!handled) {
      // Runs before Handle so that the read which reaches the count already sees the ready status.
      MaybeFlip(req);
      res = api.Handle(req);
    }
    conn.Write(loopback::Response(res.status, res.content_type, res.body));
  }
};

// The kinds are registered before the server starts, so no request can arrive while one is still
// missing. A failed start is thrown, as a constructor has no result to return.
Server::Server() : impl_(std::make_unique<Impl>()) {
  impl_->api.Register(InstanceKind("VuveDU", "vuvedus"));
  impl_->api.Register(InstanceKind("VuveDUVersion", "vuveduversions"));
  impl_->api.Register(InstanceKind("ManagedEntity", "managedentities"));
  impl_->api.Register(InstanceKind("EntityManagementPolicy", "entitymanagementpolicies"));
  fakekube::Kind project;
  project.group = "project.hqz.tolvar.com";
  project.version = "v1alpha2";
  project.kind = "Project";
  project.resource = "projects";
  project.namespaced = false;
  impl_->api.Register(project);

  // The handler captures the heap-allocated Impl, whose address stays the same for the life of the
  // Server.
  Impl* impl = impl_.get();
  impl_->http = std::make_unique<loopback::Server>(
      [impl](const loopback::Request& request, loopback::Conn& conn) { impl->Serve(request, conn); });
  if (auto started = impl_->http->Start(); !started) {
    throw std::runtime_error("fake automation server: " + started.error().message());
  }
}

// The HTTP side stops before the API it calls into is shut down.
Server::~Server() {
  impl_->http->Stop();
  impl_->api.Shutdown();
}

fakekube::Api& Server::kube() { return impl_->api; }

std::string Server::URL() const { return "http://" + impl_->http->address(); }

// The names go into the YAML unquoted, so they must be valid as plain YAML scalars. A second call
// with the same directory overwrites the file. The stream closes when the function returns, so the
// caller finds the content written.
std::string Server::WriteKubeconfig(const std::string& dir, const std::string& context_name,
                                    const std::string& ns) const {
  std::filesystem::create_directories(dir);
  std::string path = (std::filesystem::path(dir) / "kubeconfig").string();
  std::ofstream out(path);
  out << "apiVersion: v1\nkind: Config\n"
      << "current-context: " << context_name << "\n"
      << "clusters:\n- name: " << context_name << "\n  cluster:\n    server: " << URL() << "\n"
      << "users:\n- name: " << context_name << "\n  user:\n    token: fake-token\n"
      << "contexts:\n- name: " << context_name << "\n  context:\n    cluster: " << context_name
      << "\n    user: " << context_name << "\n    namespace: " << ns << "\n";
  return path;
}

void Server::AddInventory(const json& record) {
  std::lock_guard lock(impl_->mu);
  impl_->inventory.push_back(record);
}
void Server::ServeInventoryPages(std::function<json(int)> pages) {
  std::lock_guard lock(impl_->mu);
  impl_->inventory_pages = std::move(pages);
}
void Server::SetAuthContext(const json& body) {
  std::lock_guard lock(impl_->mu);
  impl_->auth_context = body;
}
void Server::SetSession(const json& body) {
  std::lock_guard lock(impl_->mu);
  impl_->session = body;
}
void Server::PutServiceAccount(const std::string& id, const json& body) {
  std::lock_guard lock(impl_->mu);
  impl_->service_accounts[id] = body;
}
// Gives a null json for an unknown id, otherwise the body last set by the test or by a client's
// PUT.
json Server::ServiceAccount(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->service_accounts.find(id);
  return it == impl_->service_accounts.end() ? json() : it->second;
}
void Server::SetRoles(const json& values) {
  std::lock_guard lock(impl_->mu);
  impl_->roles = values;
}
// Clearing the counts makes reads before this call irrelevant and lets an instance that has
// already flipped do so again.
void Server::FlipReadyAfterReads(int reads, const std::string& sa_id, const std::string& sa_name) {
  std::lock_guard lock(impl_->mu);
  impl_->flip_reads = reads;
  impl_->flip_sa_id = sa_id;
  impl_->flip_sa_name = sa_name;
  impl_->instance_reads.clear();
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Requests() takes the lock and returns a copy, so the matching entries can be moved out of it
// without touching the stored list.
std::vector<RecordedRequest> Server::RequestsTo(const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    if (r.path.rfind(prefix, 0) == 0) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vuvedu::fakeautomation
