// The Git webhook handler: the API server's "/api/webhook" endpoint, where Git hosting
// services (GitHub, GitLab, Bitbucket Cloud, Bitbucket Server, Gogs, Azure DevOps) report
// pushes. Each push refreshes the applications whose sources follow the pushed repository and
// revision; when a push leaves an application's refresh paths untouched, the manifests cached
// for the commit before it are moved to the commit after it instead, so the next generation
// for the new commit is answered from the cache.
//
//   auto handler = webhook::NewHandler(
//       ns, app_namespaces, /*parallelism=*/4, app_client, settings_record, app_lister,
//       webhook::SettingsSourceOf(settings_manager), repo_cache, server_cache, &db,
//       settings_manager.GetMaxWebhookPayloadSize());
//   router.Handle("/api/webhook", [handler](const auto& req, auto& res) {
//     handler->Handler(req, res);
//   });
//
// Handler parses and checks a request, answers at once (200 with an empty body when the
// payload was queued; 400, 405 or 503 otherwise) and leaves the work to the workers, which
// take payloads from a bounded queue (kQueueCapacity) and run HandleEvent on each under
// guard::RecoverAndLog. A handler built without workers refuses every payload with 503: it
// would never process one.
//
// The handler is built once per server: the credentials and the Bitbucket UUID are those of
// the settings record it was given; the tracking method, the instance label key and the
// installation ID are read again for every event. It is shared by the HTTP serving threads
// and the workers; its destructor stops the workers (payloads still queued are dropped) and
// waits for the events in progress, whose refreshes and lookups it cancels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/apis/application/v1alpha1/repository.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "platform/gitwebhook/gitwebhook.h"
#include "platform/kube/indexer.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"

namespace re2 {
class RE2;
}
namespace vuvedu::kube {
class DynamicClient;
}
namespace vuvedu::settings {
class SettingsManager;
struct VuveDUSettings;
}  // namespace vuvedu::settings
namespace vuvedu::reposerver::cache {
class Cache;
}
namespace vuvedu::server::cache {
class Cache;
}
namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::server::broadcast {
template <typename E>
class Queue;
}

namespace vuvedu::webhook {

namespace internal {
class ApplicationSummaries;
}

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace gitwebhook = ::vuvedu::platform::gitwebhook;

// Payloads waiting for a worker at most; one more is refused with 503.
inline constexpr std::size_t kQueueCapacity = 50000;

// The settings read for every event (the settings manager's, through SettingsSourceOf).
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  virtual errors::Result<std::string> GetAppInstanceLabelKey() = 0;
  virtual errors::Result<std::string> GetInstallationID() = 0;
  virtual errors::Result<std::string> GetTrackingMethod() = 0;
};

// The settings manager as a settings source; it must outlive the source.
std::shared_ptr<SettingsSource> SettingsSourceOf(settings::SettingsManager& manager);

// What one event says about a push.
struct RevisionInfo {
  std::vector<std::string> web_urls;  // the repository, as the sender names it
  std::string revision;               // the pushed branch or tag
  std::string commit_before;
  std::string commit_after;
  bool touched_head = false;               // the push touched the default branch
  std::vector<std::string> changed_files;  // repository-relative paths
};

// The expression of a web URL (GetWebURLRegex): matches the repository URLs that name the same
// repository in any of the usual ways.
class WebURLRegex {
 public:
  ~WebURLRegex();
  WebURLRegex(WebURLRegex&&) noexcept;
  WebURLRegex& operator=(WebURLRegex&&) noexcept;
  bool Matches(std::string_view repo_url) const;
  // The expression's text.
  const std::string& String() const;

 private:
  friend errors::Result<WebURLRegex> GetWebURLRegex(std::string_view web_url);
  explicit WebURLRegex(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

// The expression for `web_url`: scheme ("http", "https" or "ssh") optional, a user name
// optional, an "ssh." or "altssh." prefix of the host optional, a port optional, ":" or "/"
// before the path, ".git" at the end optional, letter case ignored; the host (without port)
// and the path (escaped, without its leading "/") taken literally. Errors: "failed to parse URL
// '<url>'", "failed to compile regexp for URL '<url>'".
errors::Result<WebURLRegex> GetWebURLRegex(std::string_view web_url);

// Whether the source's repository URL matches `regex` (debug-logged either way).
bool SourceUsesURL(const v1alpha1::ApplicationSource& source, std::string_view web_url,
                   const WebURLRegex& regex);

// The last of at most three "/"-separated parts of a reference: refs/heads/feature/x gives
// feature/x, refs/tags/2.0 gives 2.0, main gives main, origin/HEAD gives HEAD.
std::string ParseRevision(std::string_view ref);

// Whether a push of `revision` changes what `source` follows: a source following HEAD (or no
// revision) follows `touched_head`; otherwise the revisions must be equal, or the pushed one a
// semantic version within the source's constraint (">= 1.0.0" follows a push of the tag 1.2.0).
bool SourceRevisionHasChanged(const v1alpha1::ApplicationSource& source, std::string_view revision,
                              bool touched_head);

class VuveDUWebhookHandler;

// Builds the handler and starts `webhook_parallelism` workers. A parser whose credential
// cannot be used is logged at warning level ("Unable to init the GitHub webhook", ...) and its
// sender's requests are refused; the handler is built all the same. `repo_cache` and
// `server_cache` may be null: cache entries then cannot be carried over (each attempt is
// logged). `db` must outlive the handler. `queue_capacity` is for tests.
std::shared_ptr<VuveDUWebhookHandler> NewHandler(
    std::string ns, std::vector<std::string> app_ns, int webhook_parallelism,
    std::shared_ptr<kube::DynamicClient> app_clientset,
    std::shared_ptr<const settings::VuveDUSettings> settings, kube::Lister apps_lister,
    std::shared_ptr<SettingsSource> settings_src,
    std::shared_ptr<reposerver::cache::Cache> repo_cache,
    std::shared_ptr<server::cache::Cache> server_cache, db::VornDB* db,
    std::int64_t max_webhook_payload_size_b, std::size_t queue_capacity = kQueueCapacity);

class VuveDUWebhookHandler {
 public:
  // Stops the workers and waits for them.
  ~VuveDUWebhookHandler();
  VuveDUWebhookHandler(const VuveDUWebhookHandler&) = delete;
  VuveDUWebhookHandler& operator=(const VuveDUWebhookHandler&) = delete;

  // The HTTP entry. The body must have been read whole; it is checked against the payload
  // limit here.
  void Handler(const httpserver::Request& request, httpserver::Response& response);

  // Processes one payload (the workers call it): refreshes applications or carries their
  // cached manifests over, logging every failure; nothing is returned.
  void HandleEvent(const gitwebhook::Payload& payload);
  // What HandleEvent does with the payload's revision information.
  void HandlePush(const RevisionInfo& info);

  // The revision information of a payload; for a Bitbucket Cloud push with the UUID set, the
  // changed files and the head check come from the Bitbucket API (within 10 s). Error: a
  // payload whose shape stops its processing (a Bitbucket Server clone link that is not an
  // object, a changed path in the diff statistics that is not text).
  errors::Result<RevisionInfo> AffectedRevisionInfo(const gitwebhook::Payload& payload);

  // The largest body accepted, in bytes.
  std::int64_t max_payload_bytes() const { return max_webhook_payload_size_b_; }
  // Payloads waiting for a worker.
  std::size_t QueueLength() const;

 private:
  friend std::shared_ptr<VuveDUWebhookHandler> NewHandler(
      std::string, std::vector<std::string>, int, std::shared_ptr<kube::DynamicClient>,
      std::shared_ptr<const settings::VuveDUSettings>, kube::Lister,
      std::shared_ptr<SettingsSource>, std::shared_ptr<reposerver::cache::Cache>,
      std::shared_ptr<server::cache::Cache>, db::VornDB*, std::int64_t, std::size_t);
  VuveDUWebhookHandler(kube::Lister apps_lister, std::size_t queue_capacity);

  // One worker: payloads from the queue until the handler stops.
  void Work();
  void RefreshApp(const v1alpha1::Application& app, const v1alpha1::ApplicationSource& source);
  errors::Status StorePreviouslyCachedManifests(const v1alpha1::Application& app,
                                                const std::string& commit_before,
                                                const std::string& commit_after,
                                                const std::string& tracking_method,
                                                const std::string& label_key,
                                                const std::string& installation_id,
                                                const v1alpha1::ApplicationSource& source);
  // Step 5 of a Bitbucket Cloud push: changed files and the head check.
  errors::Status AddBitbucketChanges(const gitwebhook::BitbucketPushPayload& push,
                                     RevisionInfo& info);
  errors::Result<v1alpha1::Repository> LookupRepository(const context::Context& ctx,
                                                        const std::string& url);
  // The applications HandleEvent considers for the web URLs, in list order.
  std::vector<v1alpha1::Application> CandidateApplications(
      const std::vector<WebURLRegex*>& regexes);

  std::shared_ptr<reposerver::cache::Cache> repo_cache_;
  std::shared_ptr<server::cache::Cache> server_cache_;
  db::VornDB* db_ = nullptr;
  std::string ns_;
  std::vector<std::string> app_ns_;
  std::shared_ptr<kube::DynamicClient> app_clientset_;
  kube::Lister apps_lister_;
  std::optional<gitwebhook::GitHubParser> github_;
  std::optional<gitwebhook::GitLabParser> gitlab_;
  std::optional<gitwebhook::BitbucketParser> bitbucket_;
  std::optional<gitwebhook::BitbucketServerParser> bitbucketserver_;
  std::optional<gitwebhook::AzureDevOpsParser> azuredevops_;
  std::optional<gitwebhook::GogsParser> gogs_;
  std::shared_ptr<const settings::VuveDUSettings> settings_;
  std::shared_ptr<SettingsSource> settings_src_;
  std::shared_ptr<server::broadcast::Queue<gitwebhook::Payload>> queue_;
  std::int64_t max_webhook_payload_size_b_ = 0;
  int worker_count_ = 0;
  // Ends when the handler goes: the workers stop, and the work in progress is cancelled.
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::vector<std::thread> workers_;
  // What the scans for candidates read of the stored applications, kept between events.
  std::unique_ptr<internal::ApplicationSummaries> summaries_;
};

}  // namespace vuvedu::webhook
