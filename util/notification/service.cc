/*
 * Supplies notification templates with project objects read from the cluster, and with application
 * details and commit metadata asked of the repository server. The two repository-server calls
 * share one path: look up the stored repository, get the client from Client(), send one request,
 * then map the answer or hand its error back. Client() opens the connection under mu_ and leaves
 * it in client_ and closer_ for later calls, while Close() cancels the settings manager's context
 * and then closes that connection. The informer functions at the end don't touch the service and
 * differ only in the resource they pass to NamedInformer.
 */
#include "util/notification/service.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/application.h"
#include "platform/kube/informer.h"
#include "reposerver/apiclient/clientset.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/settings/settings.h"

namespace vuvedu::notification {

using nlohmann::json;

namespace {

const kube::GroupVersionResource kAppProjects{"dovivudu.re", "v1alpha1", "appprojects"};
constexpr std::chrono::minutes kInformerResync{3};

class VuveDUService final : public Service {
 public:
  VuveDUService(std::shared_ptr<kube::DynamicClient> clientset,
                std::shared_ptr<kube::DynamicClient> dynamic, std::string ns,
                std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset)
      : clientset_(std::move(clientset)),
        dynamic_client_(std::move(dynamic)),
        namespace_(std::move(ns)),
        repo_clientset_(std::move(repo_clientset)) {
    // The settings manager is built in the body, from the members, because the parameters have
    // been moved from by then. Its context derives from Background and not from a caller's, so it
    // ends only through cancel_.
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = std::move(cancel);
    settings_mgr_ = std::make_unique<settings::SettingsManager>(ctx, clientset_, namespace_);
  }

  ~VuveDUService() override { Close(); }

  // Ends the settings manager's watches and closes the repository-server connection.
  void Close() {
    if (cancel_) cancel_();
    std::lock_guard lock(mu_);
    // Resetting closer_ makes a second Close(), such as the destructor's after an explicit one,
    // skip the connection. A failed close is only logged, since the destructor has nobody to
    // return an error to.
    if (closer_) {
      if (auto st = closer_->Close(); !st) {
        log::Warn(gofmt::Sprintf("Failed to close repo server connection: %v", st.error()));
      }
      closer_.reset();
    }
  }

  errors::Result<AppDetail> GetAppDetails(const context::Context& ctx,
                                          const v1alpha1::Application& app) override {
    v1alpha1::ApplicationSpec spec = app.spec;
    // The source is taken from the local copy `spec`, which stays in scope until the last use of
    // `source` below.
    auto source = spec.GetSourcePtrByIndex(0);
    if (!source) return errors::Fail("the application has no source");
    db::VornDB storage(namespace_, *settings_mgr_, clientset_);
    auto repo = storage.GetRepository(ctx, source->repo_url, app.spec.project);
    if (!repo) return std::unexpected(repo.error());
    auto helm_repos = storage.ListHelmRepositories(ctx);
    if (!helm_repos) return std::unexpected(helm_repos.error());
    auto kustomize = settings_mgr_->GetKustomizeSettings();
    if (!kustomize) return std::unexpected(kustomize.error());
    auto helm = settings_mgr_->GetHelmSettings();
    if (!helm) return std::unexpected(helm.error());
    // The client comes last on purpose: a failed repository or settings lookup returns before a
    // connection is opened for nothing.
    auto client = Client();
    if (!client) return std::unexpected(client.error());

    repoapi::RepoServerAppDetailsQuery query;
    query.repo = std::move(*repo);
    // Copied, not moved like its neighbours, because source->helm is read again once the answer is
    // in.
    query.source = *source;
    query.repos = std::move(*helm_repos);
    query.kustomize_options = std::move(*kustomize);
    query.helm_options = std::move(*helm);
    query.app_name = app.metadata.name;
    auto answer = (*client)->Call(ctx, repoapi::kGetAppDetails, query);
    if (!answer) return std::unexpected(answer.error());

    AppDetail out;
    out.type = answer->type;
    if (answer->helm) {
      CustomHelmAppSpec helm_spec{.spec = std::move(*answer->helm)};
      // The overrides come from the application, not from the answer. If the chart reports
      // image.tag=chart-default and the source sets image.tag=v2, spec keeps the first and
      // helm_parameter_overrides holds the second. Without a helm section in the source the
      // overrides stay empty.
      if (source->helm) helm_spec.helm_parameter_overrides = source->helm->parameters;
      out.helm = std::move(helm_spec);
    }
    out.kustomize = std::move(answer->kustomize);
    out.directory = std::move(answer->directory);
    return out;
  }

  errors::Result<json> GetAppProject(const context::Context& ctx, const std::string& name,
                                     const std::string& ns) override {
    auto project = dynamic_client_->Resource(kAppProjects)
                       .Namespace(ns)
                       .Get(ctx, name.empty() ? "default" : name);
    if (!project) {
      // The original error travels along as the cause, so callers can still test for its kind, for
      // example with kube::IsNotFound, although the message has a new prefix.
      return errors::Fail(errors::Error::WithCause(
          "cannot get application project " + project.error().message(), project.error()));
    }
    return project;
  }

  errors::Result<CommitMetadata> GetCommitMetadata(const context::Context& ctx,
                                                   const std::string& repo_url,
                                                   const std::string& sha,
                                                   const std::string& project) override {
    db::VornDB storage(namespace_, *settings_mgr_, clientset_);
    // The project takes part in the lookup together with the URL, as in GetAppDetails, so both
    // calls ask with the same stored repository for the same pair.
    auto repo = storage.GetRepository(ctx, repo_url, project);
    if (!repo) return std::unexpected(repo.error());
    auto client = Client();
    if (!client) return std::unexpected(client.error());
    repoapi::RepoServerRevisionMetadataRequest request;
    request.repo = std::move(*repo);
    request.revision = sha;
    auto answer = (*client)->Call(ctx, repoapi::kGetRevisionMetadata, request);
    if (!answer) return std::unexpected(answer.error());
    return CommitMetadata{.message = std::move(answer->message),
                          .author = std::move(answer->author),
                          .date = answer->date,
                          .tags = std::move(answer->tags)};
  }

 private:
  // The open connection, opened now when it is not.
  errors::Result<repoapi::RepoServerServiceClient*> Client() {
    // The lock covers the opening only. Two first calls at once therefore open one connection,
    // while the requests themselves run after the lock is released and don't wait for each other.
    std::lock_guard lock(mu_);
    if (!client_) {
      if (!repo_clientset_) return errors::Fail("no repository server is configured");
      auto opened = repo_clientset_->NewRepoServerClient();
      // Returning here leaves client_ empty, which is what makes the next call try to open again.
      if (!opened) return std::unexpected(opened.error());
      closer_ = std::move(opened->first);
      client_.emplace(std::move(opened->second));
    }
    // Points into client_, which is never reset or replaced once set, so the pointer holds for as
    // long as the service does. Code that reopens the connection would have to change this, as
    // callers use the pointer without the lock.
    return &*client_;
  }

  std::shared_ptr<kube::DynamicClient> clientset_;
  std::shared_ptr<kube::DynamicClient> dynamic_client_;
  std::string namespace_;
  std::unique_ptr<settings::SettingsManager> settings_mgr_;
  std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset_;
  context::CancelFunc cancel_;
  std::mutex mu_;  // closer_, client_
  std::unique_ptr<io::Closer> closer_;
  std::optional<repoapi::RepoServerServiceClient> client_;
};

std::shared_ptr<kube::SharedIndexInformer> NamedInformer(const kube::DynamicClient& client,
                                                         const kube::GroupVersionResource& r,
                                                         const std::string& ns,
                                                         const std::string& name) {
  // The lambda takes `name` by value because the informer keeps it and runs it long after this
  // function's reference arguments may be gone.
  auto lw = kube::NewListWatch(client.Resource(r).Namespace(ns), [name](kube::ListOptions& o) {
    o.field_selector = "metadata.name=" + name;
  });
  return std::make_shared<kube::SharedIndexInformer>(std::move(lw), kInformerResync);
}

}  // namespace

errors::Result<std::shared_ptr<Service>> NewVuveDUService(
    std::shared_ptr<kube::DynamicClient> clientset, std::shared_ptr<kube::DynamicClient> dynamic,
    std::string ns, std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset) {
  return std::make_shared<VuveDUService>(std::move(clientset), std::move(dynamic), std::move(ns),
                                         std::move(repo_clientset));
}

std::shared_ptr<kube::SharedIndexInformer> NewSecretInformer(const kube::DynamicClient& client,
                                                             const std::string& ns,
                                                             const std::string& name) {
  return NamedInformer(client, kube::kSecrets, ns, name);
}

std::shared_ptr<kube::SharedIndexInformer> NewConfigMapInformer(const kube::DynamicClient& client,
                                                                const std::string& ns,
                                                                const std::string& name) {
  return NamedInformer(client, kube::kConfigMaps, ns, name);
}

}  // namespace vuvedu::notification
