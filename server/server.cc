// Building a server and starting its informers.
#include "server/server.h"

#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/register.h"
#include "pkg/codec/codec.h"
#include "platform/kube/status.h"
#include "platform/notifications/notifications.h"
#include "server/forwarders.h"
#include "server/gateway.h"
#include "server/http_server.h"
#include "server/metrics/metrics.h"
#include "server/run_state.h"
#include "server/services.h"
#include "server/signals.h"
#include "util/cli/fatal.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/log/log.h"
#include "util/notification/service.h"
#include "util/notification/settings.h"
#include "util/rbac/builtin.h"
#include "util/rbac/enforcer.h"
#include "util/settings/cluster_informer.h"
#include "util/settings/settings.h"
#include "util/unanswered/unanswered.h"
#include "util/vorn/project.h"

namespace vuvedu::server {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace cdsettings = ::vuvedu::settings;
namespace db = ::vuvedu::db;
namespace cdnotification = ::vuvedu::notification;

namespace {

// These three constants serve both sides of an informer: the whole triple addresses the collection
// that is listed and watched on the API server, while a lister over the cache is made from the
// group and resource alone, without the version.
const kube::GroupVersionResource kAppProjects{"dovivudu.re", "v1alpha1", "appprojects"};
const kube::GroupVersionResource kApplications{"dovivudu.re", "v1alpha1", "applications"};
const kube::GroupVersionResource kApplicationSets{"dovivudu.re", "v1alpha1", "applicationsets"};

// Fills in the typed project and turns it into JSON, the form in which the dynamic client takes an
// object to create. API version and kind are set by hand because the object has to carry them
// itself.
nlohmann::json DefaultProject(const std::string& ns) {
  v1alpha1::AppProject project;
  project.api_version = std::string(v1alpha1::kAPIVersion);
  project.kind = std::string(v1alpha1::kAppProjectKind);
  project.metadata.name = kDefaultProjectName;
  project.metadata.namespace_ = ns;
  project.spec.source_repos = {"*"};
  v1alpha1::ApplicationDestination dest;
  dest.server = "*";
  dest.namespace_ = "*";
  project.spec.destinations = {dest};
  project.spec.cluster_resource_whitelist = {{"*", "*"}};
  return codec::ToJSONValue(project);
}

// Reads first and creates only when the project is not found, so a default project that already
// exists keeps its spec, whatever was changed in it. A failed read of another kind is returned and
// not taken for absence.
errors::Status EnsureDefaultProject(const context::Context& ctx, kube::DynamicClient& client,
                                    const std::string& ns) {
  auto projects = client.Resource(kAppProjects).Namespace(ns);
  auto got = projects.Get(ctx, kDefaultProjectName);
  if (got) return {};
  if (!kube::IsNotFound(got.error())) return std::unexpected(got.error());
  auto created = projects.Create(ctx, DefaultProject(ns));
  // Another process may create the project between the Get above and this Create. Its existence is
  // all that matters here, so "already exists" counts as success.
  if (!created && !kube::IsAlreadyExists(created.error())) {
    return std::unexpected(created.error());
  }
  return {};
}

}  // namespace

// Makes only the parts that need no cluster; BuildServer fills in the rest. Members are
// initialised in the order the class declares them, which has to keep opts_ and registry_ before
// gateway_, and router_ before switcher_. The initialisers read opts_ because the parameter has
// been moved from by then.
VuveDUServer::VuveDUServer(VuveDUServerOpts opts, ApplicationSetOpts appset_opts)
    : opts_(std::move(opts)),
      appset_opts_(std::move(appset_opts)),
      stop_ch_(std::make_shared<StopChannel>(1)),
      router_(std::make_shared<httpserver::ServeMux>()),
      switcher_(std::make_shared<HandlerSwitcher>(router_)),
      gateway_(std::make_shared<Gateway>(registry_, APIMethods(),
                                         GatewayOptions{.response_hook = TranslateGrpcCookieHeader(
                                                            opts_.base_href, !opts_.insecure)})),
      metrics_router_(std::make_shared<httpserver::ServeMux>()),
      metrics_server_(metrics::NewMetricsServer()),
      run_state_(std::make_shared<RunState>()),
      builtin_policy_(rbac::BuiltinPolicyCSV()) {
  // Rooted in the background context, not in one a caller gave, so that only request_restart_ can
  // end it. RestartRequested would otherwise report a restart when a caller's context merely
  // ended.
  std::tie(restarting_, request_restart_) = context::WithCancel(context::Background());
  metrics_server_->Mount(*metrics_router_);
  InstallForwarders(*gateway_);
  // Keeps shutdown_ callable from the start: Shutdown calls its copy without a check, and an empty
  // std::function would throw.
  shutdown_ = [] {
    log::Error("API Server Shutdown function called but server is not started yet.");
  };
}

// The wait has to be in the body, because members are destroyed right after it and the counted
// work still uses them. Informer threads are not counted: they are told to stop and own what they
// need.
VuveDUServer::~VuveDUServer() {
  StopInformers();
  run_state_->WaitIdle();
}

void VuveDUServer::HandleURL(std::string path, httpserver::Handler handler) {
  switcher_->HandleURL(std::move(path), std::move(handler));
}

// A failing step returns at once and the half-built server is destroyed. That works at any step,
// since the destructor finds no stop function to call and a run count of zero. No informer made
// here runs before Init.
errors::Result<std::unique_ptr<VuveDUServer>> BuildServer(const context::Context& ctx,
                                                          VuveDUServerOpts opts,
                                                          ApplicationSetOpts appset_opts) {
  // Only these two clients are required, because the steps below dereference them. A null
  // dynamic_clientset is replaced by app_clientset where the notification service is made.
  if (!opts.kube_clientset || !opts.app_clientset) {
    return errors::Fail("the server needs a Kubernetes client and a resource client");
  }
  // Plain new, because the constructor is private: this function is a friend of the class,
  // std::make_unique is not. From here on the options are read through s->opts_, as the parameters
  // have been moved from.
  std::unique_ptr<VuveDUServer> s(new VuveDUServer(std::move(opts), std::move(appset_opts)));
  const std::string& ns = s->opts_.namespace_;

  // 1. Settings, initialised (admin password, server signature, certificate unless insecure).
  s->settings_mgr_ =
      std::make_shared<cdsettings::SettingsManager>(ctx, s->opts_.kube_clientset, ns);
  // Has to come before InitializeSettings, so that the limit is already in force when the settings
  // are first read.
  s->settings_mgr_->SetFirstSyncLimit(s->opts_.settings_sync_limit);
  auto initialized = s->settings_mgr_->InitializeSettings(s->opts_.insecure);
  if (!initialized) return std::unexpected(*initialized.err);
  s->SetSettings(initialized.settings);

  // 2. The default project.
  if (auto st = EnsureDefaultProject(ctx, *s->opts_.app_clientset, ns); !st) {
    return std::unexpected(st.error());
  }

  // 3. The cluster informer.
  auto clusters = ::vuvedu::settings::NewClusterInformer(s->opts_.kube_clientset, ns);
  if (!clusters) return std::unexpected(clusters.error());
  s->cluster_informer_ = std::shared_ptr<::vuvedu::settings::ClusterInformer>(std::move(*clusters));

  // 4. Projects in the control-plane namespace; applications and application sets there, or
  // in every namespace when further application namespaces are allowed.
  const kube::Indexers by_namespace{{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}};
  // An empty namespace means all of them. With control-plane namespace "vorncd" and no further
  // namespaces this is "vorncd"; with {"team-a"} it is "", and the caches then also hold objects
  // from namespaces that are not allowed, so this choice alone does not restrict what readers see.
  // ReadWait repeats the rule and must stay in step.
  const std::string app_ns = s->opts_.application_namespaces.empty() ? ns : "";
  auto& apps = *s->opts_.app_clientset;
  s->proj_informer_ = std::make_shared<kube::SharedIndexInformer>(
      kube::NewListWatch(apps.Resource(kAppProjects).Namespace(ns)), std::chrono::nanoseconds(0),
      by_namespace);
  s->proj_lister_ = vorn::NewProjectLister(
      s->proj_informer_->MakeLister({kAppProjects.group, kAppProjects.resource}));
  s->app_informer_ = std::make_shared<kube::SharedIndexInformer>(
      kube::NewListWatch(apps.Resource(kApplications).Namespace(app_ns)),
      std::chrono::nanoseconds(0), by_namespace);
  s->appset_informer_ = std::make_shared<kube::SharedIndexInformer>(
      kube::NewListWatch(apps.Resource(kApplicationSets).Namespace(app_ns)),
      std::chrono::nanoseconds(0), by_namespace);

  // 9. Notifications: the template data service, the informers of the notification secret
  // and config map, and the toolkit's factory over them.
  auto notification_service = cdnotification::NewVuveDUService(
      s->opts_.kube_clientset,
      s->opts_.dynamic_clientset ? s->opts_.dynamic_clientset : s->opts_.app_clientset, ns,
      s->opts_.repo_clientset);
  if (!notification_service) return std::unexpected(notification_service.error());
  s->notification_service_ = std::move(*notification_service);
  s->secret_informer_ =
      cdnotification::NewSecretInformer(*s->opts_.kube_clientset, ns, cdnotification::kSecretName);
  s->configmap_informer_ = cdnotification::NewConfigMapInformer(*s->opts_.kube_clientset, ns,
                                                                cdnotification::kConfigMapName);
  // The two notification informers have to exist by now: the factory takes the same objects that
  // Init later runs.
  s->api_factory_ = std::make_shared<notifications::Factory>(
      cdnotification::GetFactorySettings(s->notification_service_, cdnotification::kSecretName,
                                         cdnotification::kConfigMapName, false),
      ns, s->secret_informer_, s->configmap_informer_);

  // 10. Storage.
  s->db_ = std::make_shared<db::VornDB>(ns, *s->settings_mgr_, s->opts_.kube_clientset);

  // 13. In-cluster warnings never stop the building.
  if (auto st = s->LogInClusterWarnings(); !st) {
    log::Warn(gofmt::Sprintf("Failed to log in-cluster warnings: %v", st.error()));
  }
  return s;
}

std::unique_ptr<VuveDUServer> NewServer(const context::Context& ctx, VuveDUServerOpts opts,
                                        ApplicationSetOpts appset_opts) {
  auto s = BuildServer(ctx, std::move(opts), std::move(appset_opts));
  cli::CheckError(s);
  // Reached only with a value, since CheckError does not return after a failure.
  return std::move(*s);
}

// Gathers the names first and reads the setting only if some cluster secret uses the in-cluster
// address. One secret that cannot be decoded ends the check with an error, before any warning is
// logged for the others.
errors::Status VuveDUServer::LogInClusterWarnings() {
  auto secrets = settings_mgr_->ListSecretObjects(std::string(cdsettings::kSecretTypeLabel) + "=" +
                                                  db::kSecretTypeCluster);
  if (!secrets)
    return std::unexpected(errors::Error::Wrap("failed to list cluster secrets", secrets.error()));
  std::vector<std::string> in_cluster;
  for (const auto& secret : *secrets) {
    const std::string name = kube::NameOf(*secret);
    auto cluster = db::SecretToCluster(*secret);
    if (!cluster) {
      return std::unexpected(
          gofmt::Errorf("could not unmarshal cluster secret %q: %w", name, cluster.error()));
    }
    if (cluster->server == db::kInClusterServerAddress) in_cluster.push_back(name);
  }
  if (in_cluster.empty()) return {};
  auto [enabled, st] = settings_mgr_->IsInClusterEnabled();
  if (!st) {
    return std::unexpected(
        errors::Error::Wrap("could not check if in-cluster is enabled", st.error()));
  }
  if (enabled) return {};
  for (const auto& name : in_cluster) {
    log::Warn(gofmt::Sprintf(
        "cluster %q uses in-cluster server address but it's disabled in Vorn CD settings", name));
  }
  return {};
}

// Call it once, on a server from BuildServer: a second call would replace the stored stop
// function, and the first informers would then end only with their own `ctx`. The function is
// stored before any thread starts, so StopInformers can reach all of them.
void VuveDUServer::Init(const context::Context& ctx) {
  // The informers end with `ctx`, and with the run: a stopped server is not started again, so
  // nothing would read what they keep listing and watching.
  auto [informers_ctx, stop] = context::WithCancel(ctx);
  {
    std::lock_guard lock(shutdown_mu_);
    stop_informers_ = stop;
  }
  // Points at the inner informer but shares ownership of the whole ClusterInformer, so the thread
  // below keeps the owner alive too. It also gives the loop four pointers of one type.
  std::shared_ptr<kube::SharedIndexInformer> clusters(cluster_informer_,
                                                      &cluster_informer_->Informer());
  for (const auto& informer : {proj_informer_, clusters, configmap_informer_, secret_informer_}) {
    // The thread holds its own copies of the informer pointer and the context, and not `this`.
    // Being detached, it may still be winding down after the server is gone.
    std::thread([informer, informers_ctx] { informer->Run(informers_ctx); }).detach();
  }
  // Applications and application sets can be many, and a command in core mode often reads none
  // or one of them (through the API): their caches fill when a call first reads them.
  kube::RunOnDemand(app_informer_, informers_ctx, ReadWait("applications"));
  kube::RunOnDemand(appset_informer_, informers_ctx, ReadWait("application sets"));
}

// For "applications" in the single namespace "vorncd" the text reads: the list of applications in
// namespace "vorncd". The callbacks capture copies and never `this`, so they stay valid however
// long the informers keep them.
kube::FirstListWait VuveDUServer::ReadWait(std::string_view kind) const {
  const std::string app_ns = opts_.application_namespaces.empty() ? opts_.namespace_ : "";
  const unanswered::Wait wait{
      .what = app_ns.empty() ? gofmt::Sprintf("the list of %s in every namespace", kind)
                             : gofmt::Sprintf("the list of %s in namespace %q", kind, app_ns),
      .where = "the cluster at " + opts_.app_clientset->rest()->config().host};
  kube::FirstListWait how{
      .resource = std::string(kind),
      .limit = opts_.unanswered_wait_limit,
      .gave_up = [wait](const errors::Error* last, std::chrono::nanoseconds waited) {
        return unanswered::GaveUp(wait, waited, last);
      }};
  // The notice says when the wait will give up, so it needs a limit above zero as well as someone
  // to tell. Otherwise `waiting` stays unset.
  if (opts_.unanswered_wait_notice && opts_.unanswered_wait_limit.count() > 0) {
    how.waiting =
        [wait, notice = opts_.unanswered_wait_notice,
         ends = unanswered::GivingUpAfter(opts_.unanswered_wait_limit)](const errors::Error* last) {
          notice(unanswered::WaitingLine(wait, last, ends));
        };
  }
  return how;
}

// Taking the function out under the lock means that it is called once, even if the end of a run
// and the destructor both come here. Before Init there is nothing to call. The call itself is made
// without the lock.
void VuveDUServer::StopInformers() {
  context::CancelFunc stop;
  {
    std::lock_guard lock(shutdown_mu_);
    stop = std::exchange(stop_informers_, nullptr);
  }
  if (stop) stop();
}

// Says nothing about the cluster informer or the on-demand caches, which may still be empty when
// this is true.
bool VuveDUServer::Initialized() const { return proj_informer_->HasSynced(); }

// Hands out a share of the record, so it stays alive and the same for the caller after SetSettings
// has put another in place. Code that needs several values to agree should keep one result and not
// call again.
std::shared_ptr<const cdsettings::VuveDUSettings> VuveDUServer::Settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

void VuveDUServer::SetSettings(std::shared_ptr<const cdsettings::VuveDUSettings> next) {
  std::lock_guard lock(settings_mu_);
  settings_ = std::move(next);
}

kube::Lister VuveDUServer::ApplicationLister() const {
  return app_informer_->MakeLister({kApplications.group, kApplications.resource});
}

kube::Lister VuveDUServer::ApplicationSetLister() const {
  return appset_informer_->MakeLister({kApplicationSets.group, kApplicationSets.resource});
}

// Calls a copy, outside the lock: the real shutdown can take many seconds, and StopInformers needs
// the same non-recursive mutex.
void VuveDUServer::Shutdown() {
  std::function<void()> shutdown;
  {
    std::lock_guard lock(shutdown_mu_);
    shutdown = shutdown_;
  }
  shutdown();
}

// "vorncd" with {"team-a", "team-b"} gives "vorncd, team-a, team-b". Duplicates are kept, and
// patterns appear as written.
std::string VuveDUServer::AllowedApplicationNamespacesAsString() const {
  std::string out = opts_.namespace_;
  for (const auto& ns : opts_.application_namespaces) out += ", " + ns;
  return out;
}

// Holds one record for both tests, so a change of settings in between cannot mix two of them. The
// answer may differ after such a change.
bool VuveDUServer::UseTLS() const {
  if (opts_.insecure) return false;
  auto current = Settings();
  return current != nullptr && current->certificate != nullptr;
}

errors::Status VuveDUServer::HealthCheck(const context::Context& ctx,
                                         std::string_view query) const {
  // Tested before availability, so that a server which is stopping and no longer available reports
  // that it is terminating.
  if (terminate_requested_) {
    return errors::Fail("API Server is terminating and unable to serve requests");
  }
  if (!available_) {
    return errors::Fail("API Server is not available: it either hasn't started or is restarting");
  }
  // The first value of "full" decides.
  bool full = false;
  // Only the exact text "true" asks for the full check: "full=1" does not, and
  // "full=false&full=true" stays false because the loop ends at the first match.
  for (const auto& [key, value] : ::vuvedu::http::ParseQuery(query)) {
    if (key != "full") continue;
    full = value == "true";
    break;
  }
  if (!full) return {};
  // Without a service set or an enforcer the policy check is skipped and does not count as a
  // failure.
  if (service_set_ && service_set_->enforcer) {
    if (auto loaded = service_set_->enforcer->LoadPolicy(); !loaded) {
      return std::unexpected(errors::Error::Wrap(
          "RBAC policy does not load, every request is denied", loaded.error()));
    }
  }
  // A fresh storage object, as a request of its own would make.
  db::VornDB storage(opts_.namespace_, *settings_mgr_, opts_.kube_clientset);
  // Only success matters and the clusters are dropped, so an empty list is healthy too.
  auto listed = storage.ListClusters(ctx);
  if (!listed) {
    return std::unexpected(errors::Error::Wrap("failed to list clusters", listed.error()));
  }
  return {};
}

}  // namespace vuvedu::server
