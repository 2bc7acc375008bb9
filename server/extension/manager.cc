/*
 * Serves calls to proxy extensions: it checks the request and the caller's rights, picks the
 * backend for the application's destination and forwards the request with identity headers of its
 * own. RegisterExtensions and UpdateExtensionRegistry build a new registry from the settings and
 * swap it in under registry_mu_, while a request works on the snapshot it took. The handler from
 * CallExtension runs Serve, which goes through ValidateHeaders, LoadRegistry, Authorize and
 * FindProxy in that order. Until a first update succeeds the registry is empty, and an authorized
 * call is answered with 404.
 */
#include "server/extension/manager.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "pkg/apiclient/client_options.h"
#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/httpserver/reverse_proxy.h"
#include "util/rbac/rbac.h"
#include "util/security/security.h"
#include "util/session/session.h"
#include "util/settings/record.h"
#include "util/vorn/destination.h"
#include "util/vorn/names.h"

namespace vuvedu::server::extension {

namespace {

// The identity headers, lower case: the manager alone sets them.
constexpr std::string_view kIdentityHeaders[] = {
    "vuvedu-namespace", "vuvedu-target-cluster-name", "vuvedu-target-cluster-url", "vuvedu-user-id",
    "vuvedu-username",  "vuvedu-user-groups"};

// Whether a header name is one of the identity headers once letter case is ignored and "_" is
// read as "-" (servers that map header names onto variables cannot tell the two apart).
bool IsIdentityHeader(std::string_view name) {
  // Folding works on a copy, so the stored name keeps its spelling. For example "Vuvedu_User-ID"
  // folds to "vuvedu-user-id" and matches.
  std::string folded(name);
  for (char& c : folded) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // a plain char may hold for bytes above 127.
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::find(std::begin(kIdentityHeaders), std::end(kIdentityHeaders), folded) !=
         std::end(kIdentityHeaders);
}

// Walks the whole map instead of erasing by key, because each spelling of an identity header can
// be an entry of its own.
void StripIdentityHeaders(http::Header& header) {
  std::erase_if(header, [](const auto& entry) { return IsIdentityHeader(entry.first); });
}

// A header value without the characters that would end it early.
std::string HeaderValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The characters are dropped, not replaced, so "a\r\nb" becomes "ab" and stays one value.
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  return out;
}

// The separator goes between items only: {"a", "b"} gives "a,b", and an empty list gives "".
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Replaces the response as a whole, so headers set earlier do not survive. It returns void, which
// lets Serve answer and leave in one return statement.
void Answer(httpserver::Response& response, int status, std::string_view text) {
  response.status = status;
  response.header.clear();
  response.body = std::string(text) + "\n";
}

// The credentials the caller sent: its session token (also in the pieces of a split cookie),
// every cookie value, the authorization values and core mode's access token. Short values are
// left out: masking them would garble ordinary text.
std::vector<std::string> CallerSecrets(const httpserver::Request& request) {
  constexpr size_t kMinSecret = 8;
  std::vector<std::string> secrets;
  auto add = [&](std::string_view value) {
    if (value.size() >= kMinSecret) secrets.emplace_back(value);
  };
  // The cookies of all lines are gathered before joining, so a split token is found even when its
  // pieces arrive on different lines.
  if (auto it = request.header.find("Cookie"); it != request.header.end()) {
    std::vector<http::Cookie> cookies;
    for (const auto& line : it->second) {
      for (auto& cookie : http::ParseCookieHeader(line)) cookies.push_back(std::move(cookie));
    }
    // The joined token is added on its own because with a split token no single cookie value
    // contains it.
    if (auto token = http::JoinCookies(http::kAuthCookieName, cookies)) add(*token);
    for (const auto& cookie : cookies) {
      add(cookie.value);
      // The first piece of a split token stands after its count ("3:<piece>").
      if (auto colon = cookie.value.find(':'); colon != std::string::npos) {
        // A cookie value "3:abcdefgh" thus yields two entries, the full value and "abcdefgh". The
        // length limit applies to each separately.
        add(std::string_view(cookie.value).substr(colon + 1));
      }
    }
  }
  for (const char* name : {"Authorization", apiclient::kAccessTokenKey}) {
    auto it = request.header.find(name);
    if (it == request.header.end()) continue;
    for (const auto& value : it->second) {
      add(value);
      // "Bearer abcdefgh" is added whole and again as "abcdefgh", since a backend may repeat the
      // token without its scheme.
      if (auto space = value.find(' '); space != std::string::npos) {
        add(std::string_view(value).substr(space + 1));
      }
    }
  }
  // Longer first, so that a whole token goes before the pieces it contains.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

// Expects the order CallerSecrets gives, longest first. No secret may be empty: an empty string
// matches at every position, and the loop would insert masks without end. The minimum length in
// CallerSecrets rules that out.
void MaskSecrets(std::string& body, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMask = "******";
  for (const auto& secret : secrets) {
    // The search goes on behind the mask just written, so each replacement moves forward through
    // the body.
    for (size_t at = body.find(secret); at != std::string::npos;
         at = body.find(secret, at + kMask.size())) {
      body.replace(at, secret.size(), kMask);
    }
  }
}

}  // namespace

// Records request metrics on a thread of its own, so that a slow registry never delays an
// answer.
struct Manager::MetricsQueue {
  // Holds its own copy of the name, as the request may be long finished when the worker gets to
  // the item.
  struct Item {
    std::string extension;
    int status = 0;
    std::chrono::nanoseconds duration{0};
  };

  // The thread captures this, so the queue must stay at one address for its whole life. Manager
  // keeps it behind a unique_ptr.
  explicit MetricsQueue(std::shared_ptr<ExtensionMetricsRegistry> registry)
      : registry(std::move(registry)), worker([this] { Work(); }) {}
  // The flag is set under the mutex so that the worker cannot miss it between testing its
  // condition and going to sleep. The join then waits until the items still queued are recorded,
  // so a slow registry delays destruction.
  ~MetricsQueue() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    worker.join();
  }

  // The lock covers a single append and is never held during a registry call, so a request thread
  // does not wait for the registry.
  void Push(Item item) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(item));
    }
    cv.notify_one();
  }

  void Work() {
    std::unique_lock lock(mu);
    while (true) {
      // The condition guards against spurious wakeups and against a notification sent before the
      // wait began. When stopping is set but items remain, the loop keeps going until the queue is
      // empty.
      cv.wait(lock, [this] { return stopping || !items.empty(); });
      if (items.empty()) return;  // stopping, and everything recorded
      Item item = std::move(items.front());
      items.pop_front();
      // The item has already been moved out, so the registry can be called without the lock while
      // other threads push. The lock is taken again before the deque and the flag are next read.
      lock.unlock();
      registry->IncExtensionRequestCounter(item.extension, item.status);
      registry->ObserveExtensionRequestDuration(item.extension, item.duration);
      lock.lock();
    }
  }

  std::shared_ptr<ExtensionMetricsRegistry> registry;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  bool stopping = false;
  std::thread worker;  // last: starts once the rest is built
};

// Turns the two request headers into names that have passed their format checks, before they are
// used in an RBAC object or a lookup. The application header is read first, so a request lacking
// both is told about that one. Whether the application exists and belongs to the project is left
// to Authorize.
errors::Result<RequestResources> ValidateHeaders(const httpserver::Request& request) {
  // The one value of a header; a second value could make the backend read another
  // application than the one authorized.
  auto single = [&](const char* name) -> errors::Result<std::string> {
    // A missing header, one without values and one whose first value is empty all count as not
    // provided.
    auto it = request.header.find(name);
    if (it == request.header.end() || it->second.empty() || it->second.front().empty()) {
      return std::unexpected(errors::Error(gofmt::Sprintf("header %q must be provided", name)));
    }
    if (it->second.size() > 1) {
      return std::unexpected(
          errors::Error(gofmt::Sprintf("header %q must be provided only once", name)));
    }
    return it->second.front();
  };
  auto app = single(kHeaderApplicationName);
  if (!app) return std::unexpected(app.error());
  // Exactly one colon is accepted. "ns:app" has it at index 2 and splits into "ns" and "app",
  // while "app" and "ns:app:x" are refused.
  const size_t colon = app->find(':');
  if (colon == std::string::npos || app->find(':', colon + 1) != std::string::npos) {
    return std::unexpected(
        gofmt::Errorf("error getting app details: %w",
                      errors::Error(gofmt::Sprintf(
                          "invalid value for %q header: expected format: <namespace>:<app-name>",
                          kHeaderApplicationName))));
  }
  RequestResources out;
  out.application_namespace = app->substr(0, colon);
  out.application_name = app->substr(colon + 1);
  // The split itself lets ":app" through with an empty namespace, so it is these checks that judge
  // each part.
  if (!vorn::IsValidNamespaceName(out.application_namespace)) {
    return errors::Fail("invalid value for namespace");
  }
  if (!vorn::IsValidAppName(out.application_name)) {
    return errors::Fail("invalid value for application name");
  }
  auto project = single(kHeaderProjectName);
  if (!project) return std::unexpected(project.error());
  if (!vorn::IsValidProjectName(*project)) return errors::Fail("invalid value for project name");
  out.project_name = std::move(*project);
  return out;
}

// The registry starts as an empty object instead of null, so LoadRegistry can be dereferenced
// before any settings were read. The cluster getter is borrowed and must outlive the manager.
Manager::Manager(log::Entry log, std::string namespace_, std::shared_ptr<SettingsGetter> settings,
                 std::shared_ptr<ApplicationGetter> application,
                 std::shared_ptr<ProjectGetter> project, db::ClusterGetter* cluster,
                 std::shared_ptr<RbacEnforcer> rbac, std::shared_ptr<UserGetter> user_getter)
    : log_(std::move(log)),
      namespace_(std::move(namespace_)),
      settings_(std::move(settings)),
      application_(std::move(application)),
      project_(std::move(project)),
      cluster_(cluster),
      rbac_(std::move(rbac)),
      registry_(std::make_shared<const ExtensionRegistry>()),
      user_getter_(std::move(user_getter)) {}

// Defined here because destroying metrics_ needs the complete MetricsQueue type. It also joins the
// queue's worker thread.
Manager::~Manager() = default;

// CallExtension relies on shared_from_this, which throws std::bad_weak_ptr unless a shared_ptr
// owns the manager, so managers are to be created through this function.
std::shared_ptr<Manager> NewManager(log::Entry log, std::string namespace_,
                                    std::shared_ptr<SettingsGetter> settings,
                                    std::shared_ptr<ApplicationGetter> application,
                                    std::shared_ptr<ProjectGetter> project,
                                    db::ClusterGetter* cluster, std::shared_ptr<RbacEnforcer> rbac,
                                    std::shared_ptr<UserGetter> user_getter) {
  return std::make_shared<Manager>(std::move(log), std::move(namespace_), std::move(settings),
                                   std::move(application), std::move(project), cluster,
                                   std::move(rbac), std::move(user_getter));
}

errors::Status Manager::RegisterExtensions() {
  auto current = settings_->Get();
  if (!current)
    return std::unexpected(gofmt::Errorf("error getting settings: %w", current.error()));
  // Parsing treats an empty configuration as an error, so having no extensions is handled before
  // it and counts as success. The registry stays as it was.
  if ((*current)->extension_config.empty()) {
    log_.Info("No extensions configured.");
    return {};
  }
  if (auto st = UpdateExtensionRegistry(**current); !st) {
    return std::unexpected(gofmt::Errorf("error updating extension registry: %w", st.error()));
  }
  return {};
}

// All or nothing: the new registry is built aside, and any error returns before the swap, so
// requests continue with the previous one.
errors::Status Manager::UpdateExtensionRegistry(const ::vuvedu::settings::VuveDUSettings& s) {
  auto configs = ParseAndValidateConfig(s);
  if (!configs) {
    return std::unexpected(gofmt::Errorf("error parsing extension config: %w", configs.error()));
  }
  // Read once, so that each proxy of this update gets the same timeout.
  const std::chrono::seconds response_timeout = response_timeout_;
  auto next = std::make_shared<ExtensionRegistry>();
  for (const auto& ext : configs->extensions) {
    ProxyRegistry proxies;
    // Validation demands a cluster on each service as soon as there are two or more. A null
    // cluster therefore reaches AppendProxy only together with single being true.
    const bool single = ext.backend.services.size() == 1;
    for (const auto& svc : ext.backend.services) {
      auto proxy = NewProxy(svc.url, svc.headers, ext.backend.proxy_config, response_timeout);
      if (!proxy) return std::unexpected(gofmt::Errorf("error creating proxy: %w", proxy.error()));
      const ClusterConfig* cluster = svc.cluster ? &*svc.cluster : nullptr;
      if (auto st = AppendProxy(proxies, ext.name, cluster, std::move(*proxy), single); !st) {
        return std::unexpected(gofmt::Errorf("error appending proxy: %w", st.error()));
      }
    }
    (*next)[ext.name] = std::move(proxies);
  }
  // Takes over the old registry's reference, so that letting go of it happens after the lock scope
  // ends.
  std::shared_ptr<const ExtensionRegistry> previous;
  {
    std::lock_guard lock(registry_mu_);
    previous = std::exchange(registry_, std::move(next));
  }
  // The old registry is released here, outside the lock (requests may still hold it).
  return {};
}

// The copy of the shared_ptr keeps this registry alive for the caller, even when an update
// replaces it a moment later. The lock is held just for the copy.
std::shared_ptr<const ExtensionRegistry> Manager::LoadRegistry() const {
  std::lock_guard lock(registry_mu_);
  return registry_;
}

// A null registry turns recording off. Replacing an existing queue waits until its worker has
// recorded what is left. Serve reads metrics_ without a lock, so this has to be called before
// requests are served.
void Manager::AddMetricsRegistry(std::shared_ptr<ExtensionMetricsRegistry> metrics) {
  metrics_ = metrics ? std::make_unique<MetricsQueue>(std::move(metrics)) : nullptr;
}

// Returns a copy, which a later update does not change; nullopt means that no extension of this
// name is registered.
std::optional<ProxyRegistry> Manager::GetProxyRegistry(const std::string& extension_name) const {
  auto registry = LoadRegistry();
  auto it = registry->find(extension_name);
  if (it == registry->end()) return std::nullopt;
  return it->second;
}

// The handler holds a shared reference, so the manager lives at least as long as any copy of the
// handler.
ContextHandler Manager::CallExtension() {
  return [self = shared_from_this()](
             const context::Context& ctx, const httpserver::Request& request,
             httpserver::Response& response) { self->Serve(ctx, request, response); };
}

// Both RBAC checks use names from the request and come before any lookup, so a caller without
// rights causes no reads and learns nothing about which applications exist. The later steps tie
// those names to the stored application, its project and its cluster. The application is returned
// so that Serve routes by the same destination that was checked here.
errors::Result<v1alpha1::Application> Manager::Authorize(const context::Context& ctx,
                                                         const RequestResources& resources,
                                                         const std::string& extension_name) {
  if (!rbac_) return errors::Fail("rbac enforcer not set in extension manager");
  // The subject pointer refers into claims, which therefore has to stay in scope for both checks.
  // A session without claims gives a null subject, and the enforcer decides about it.
  const auto claims = session::ClaimsOf(ctx);
  const nlohmann::json* subject = claims ? &*claims : nullptr;
  // The project in this name is the one the caller stated, since the application has not been read
  // yet. The comparison with spec.GetProject() further down confirms it.
  const std::string object =
      security::RBACName(namespace_, resources.project_name, resources.application_namespace,
                         resources.application_name);
  if (auto st = rbac_->EnforceErr(subject, rbac::kResourceApplications, rbac::kActionGet, object);
      !st) {
    return std::unexpected(gofmt::Errorf("application authorization error: %w", st.error()));
  }
  // The object is the extension's name alone, so this right covers the extension for all
  // applications; the check above covers the single application.
  if (auto st = rbac_->EnforceErr(subject, rbac::kResourceExtensions, rbac::kActionInvoke,
                                  extension_name);
      !st) {
    return std::unexpected(
        gofmt::Errorf("unauthorized to invoke extension %q: %w", extension_name, st.error()));
  }
  auto app = application_->Get(resources.application_namespace, resources.application_name);
  if (!app) return std::unexpected(gofmt::Errorf("error getting application: %w", app.error()));
  if (!*app) {
    return std::unexpected(errors::Error(
        gofmt::Sprintf("invalid Application provided in the %q header", kHeaderApplicationName)));
  }
  // The RBAC decision was made for the project named in the header. Without this comparison, a
  // caller with rights in project "a" could state "a" for an application that belongs to "b".
  if ((*app)->spec.GetProject() != resources.project_name) {
    return std::unexpected(errors::Error(
        gofmt::Sprintf("project mismatch provided in the %q header", kHeaderProjectName)));
  }
  auto project = project_->Get(resources.project_name);
  if (!project) return std::unexpected(gofmt::Errorf("error getting project: %w", project.error()));
  if (!*project) {
    return std::unexpected(errors::Error(
        gofmt::Sprintf("invalid project provided in the %q header", kHeaderProjectName)));
  }
  if (cluster_ == nullptr) return errors::Fail("error getting destination cluster: no storage");
  auto cluster = vorn::GetDestinationCluster(ctx, (*app)->spec.destination, *cluster_);
  if (!cluster) {
    return std::unexpected(gofmt::Errorf("error getting destination cluster: %w", cluster.error()));
  }
  // The project's clusters are passed as a function, which leaves it to the check whether they
  // have to be fetched.
  auto permitted = (*project)->IsDestinationPermitted(
      &*cluster, (*app)->spec.destination.namespace_,
      [this](const std::string& name) { return project_->GetClusters(name); });
  if (!permitted) {
    return std::unexpected(
        gofmt::Errorf("error validating project destinations: %w", permitted.error()));
  }
  // A check that failed and a check that said no are separate outcomes, and both refuse the
  // request.
  if (!*permitted) {
    return errors::Fail(
        "the provided project is not allowed to access the cluster configured in the Application "
        "destination");
  }
  return std::move(**app);
}

// Each step that fails writes its answer and returns, so requests turned away before the proxy
// call do not appear in the metrics. Rights are checked before the extension is looked up, so the
// 404 for an unknown extension is given only to callers who passed authorization.
void Manager::Serve(const context::Context& ctx, const httpserver::Request& request,
                    httpserver::Response& response) {
  // 1. The extension's name from the path.
  std::string_view path = request.path;
  // The view points into request.path and is cut, not copied. "/extensions/metrics/api" becomes
  // "extensions/metrics/api", with its first slash at index 10 and the segment "metrics".
  if (path.starts_with('/')) path.remove_prefix(1);
  const size_t first_slash = path.find('/');
  // Without a slash, substr takes the whole path, so "/extensions" passes this test and is refused
  // below for its empty segment.
  if (path.substr(0, first_slash) != "extensions") {
    return Answer(response, 400, "Invalid URL: first segment must be /extensions");
  }
  std::string_view segment;
  if (first_slash != std::string_view::npos) {
    segment = path.substr(first_slash + 1);
    segment = segment.substr(0, segment.find('/'));
  }
  if (segment.empty()) return Answer(response, 400, "Invalid URL: extension name must be provided");
  std::string name;
  for (char c : segment) {
    // Line breaks are left out of name, which goes into log lines and error texts. The segment
    // keeps its original length, and the rest of the path is measured by that, not by name.
    if (c != '\n' && c != '\r') name.push_back(c);
  }

  // 2. The headers.
  auto resources = ValidateHeaders(request);
  // Format errors are told to the caller in full, unlike authorization errors.
  if (!resources) {
    return Answer(response, 400, "Invalid headers: " + resources.error().message());
  }

  // The registry of this request, whatever updates come while it runs.
  const std::shared_ptr<const ExtensionRegistry> registry = LoadRegistry();

  // 3. The caller's rights.
  auto app = Authorize(ctx, *resources, name);
  if (!app) {
    // The reason is written to the log, while the caller gets one fixed text that does not reveal
    // which check refused the request.
    log_.Infof("unauthorized extension request: %s", app.error());
    return Answer(response, 401, "Unauthorized extension request");
  }

  // 4-5. The proxy.
  auto proxies = registry->find(name);
  if (proxies == registry->end()) {
    log_.Warnf("proxy extension warning: attempt to call unregistered extension: %s", name);
    return Answer(response, 404, "Extension not found");
  }
  // The destination comes from the stored application that Authorize returned, not from anything
  // the caller sent.
  auto proxy = FindProxy(proxies->second, name, app->spec.destination);
  if (!proxy) {
    log_.Errorf("findProxy error: %s", proxy.error());
    return Answer(response, 400, "invalid extension");
  }

  // 6-7. The request as the backend sees it.
  const std::string user_id = user_getter_->GetUserId(ctx);
  const std::string username = user_getter_->GetUsername(ctx);
  const std::vector<std::string> groups = user_getter_->GetGroups(ctx);
  // A copy is changed, because the original request is needed again when secrets are masked.
  httpserver::Request prepared = request;
  // What follows "extensions/<name>" ("" or "/...").
  const std::string_view rest = path.substr(first_slash + 1 + segment.size());
  // For "extensions/metrics/api" the rest starts at 10 + 1 + 7 = 18 and is "/api". For
  // "extensions/metrics" it is empty, and the backend is asked for "/".
  prepared.path = rest.empty() ? "/" : std::string(rest);
  // The target repeats path and query, so it has to be rebuilt along with the path: "/api" with
  // the query "a=1" gives "/api?a=1".
  prepared.target = prepared.path + (request.query.empty() ? "" : "?" + request.query);
  StripIdentityHeaders(prepared.header);
  const v1alpha1::ApplicationDestination& dest = app->spec.destination;
  // Captures local variables by reference, so it may be called only while Serve is running.
  auto identity = [&](http::Request& out) {
    // Set after the proxy dropped the connection headers, so that no header the caller names
    // in "Connection" can take them away.
    StripIdentityHeaders(out.header);
    out.header[kHeaderNamespace] = {HeaderValue(namespace_)};
    // An empty value leaves its header out. As the caller's versions have been stripped, the
    // backend then sees no such header at all.
    if (!dest.name.empty()) out.header[kHeaderTargetClusterName] = {HeaderValue(dest.name)};
    if (!dest.server.empty()) out.header[kHeaderTargetClusterURL] = {HeaderValue(dest.server)};
    if (!user_id.empty()) out.header[kHeaderUserId] = {HeaderValue(user_id)};
    if (!username.empty()) out.header[kHeaderUsername] = {HeaderValue(username)};
    if (!groups.empty()) out.header[kHeaderUserGroups] = {HeaderValue(Join(groups, ","))};
  };

  // 8. Logged.
  log_.WithFields({{kHeaderUserId, user_id},
                   {kHeaderUsername, username},
                   {kHeaderUserGroups, Join(groups, ",")},
                   {kHeaderNamespace, namespace_},
                   {kHeaderApplicationName,
                    resources->application_namespace + ":" + resources->application_name},
                   {"extension", name},
                   {"path", prepared.path}})
      .Info("sending proxy extension request");

  // 9. Served, timed and counted.
  const auto start = std::chrono::steady_clock::now();
  (*proxy)->ServeHTTP(ctx, prepared, response, identity);
  // Taken before masking and measured on the steady clock, so the duration covers the proxy call
  // alone and is not affected by changes to the system time.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Error bodies are masked because a backend may echo the request it refused. Bodies with a
  // status below 400 are passed on unchanged.
  if (response.status >= 400 && !response.body.empty()) {
    MaskSecrets(response.body, CallerSecrets(request));
  }
  // The metrics get the status the proxy left in the response, and nothing is recorded when no
  // registry was added.
  if (metrics_) metrics_->Push({name, response.status, elapsed});
}

}  // namespace vuvedu::server::extension
