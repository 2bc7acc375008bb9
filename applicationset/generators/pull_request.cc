/*
 * Turns the open pull requests of one repository into template parameter sets, one JSON object per
 * pull request. Generation picks a hosting service for the entry, lists its pull requests through
 * the entry's filters, then builds the parameters and adds the entry's own values. Picking goes
 * through a replaceable function; the built-in one checks the provider switch and the allow-list
 * before it builds a service. The GitHub builder at the end chooses between App credentials and a
 * token. Failures come back as wrapped errors, and a failed entry yields no partial list.
 */
#include "applicationset/generators/pull_request.h"

#include <chrono>

#include "applicationset/generators/branch_slug.h"
#include "applicationset/generators/scm_provider.h"
#include "applicationset/generators/scm_sections.h"
#include "applicationset/services/github_metrics.h"
#include "applicationset/services/pull_request/github.h"
#include "applicationset/services/pull_request/listing.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::generators {
namespace {

namespace pr = services::pull_request;
using json = nlohmann::json;

// Used when an entry names no interval of its own.
constexpr auto kPullRequestRequeue = std::chrono::minutes(30);

class PullRequestGenerator final : public Generator {
 public:
  // An empty `select` is replaced by a lambda over the member function. The lambda holds a bare
  // `this`, so the object must stay where it was built: a copy would carry a lambda that still
  // calls into the original.
  PullRequestGenerator(std::shared_ptr<kube::DynamicClient> client, SCMConfig config,
                       SelectServiceProviderFunc select)
      : client_(std::move(client)), config_(std::move(config)), select_(std::move(select)) {
    if (!select_) {
      select_ = [this](const context::Context& ctx, const v1alpha1::PullRequestGenerator& section,
                       const v1alpha1::ApplicationSet& appset) {
        return selectServiceProvider(ctx, section, appset);
      };
    }
  }

  errors::Result<std::vector<json>> GenerateParams(const v1alpha1::ApplicationSetGenerator* entry,
                                                   const v1alpha1::ApplicationSet& appset,
                                                   const kube::DynamicClient*) const override {
    // Checked before the dereference below; a null entry and one without a pull request section
    // give the same error.
    if (entry == nullptr || !entry->pull_request) return errors::Fail(ErrEmptyAppSetGenerator());
    const auto& section = *entry->pull_request;
    const context::Context ctx = context::Background();
    auto service = select_(ctx, section, appset);
    if (!service) {
      return errors::Fail(
          gofmt::Errorf("failed to select pull request service provider: %w", service.error()));
    }
    auto prs = pr::ListPullRequests(ctx, **service, section.filters);
    if (!prs) {
      // Both conditions are needed: a missing repository without the flag, or a different listing
      // error with it, falls through to the failure below.
      if (pr::IsRepositoryNotFoundError(prs.error()) && section.continue_on_repo_not_found_error) {
        log::WithError(prs.error())
            .WithField("generator", "pullRequest")
            .Warn("Skipping params generation for this repository since it was not found.");
        // An empty list is a success, so the caller sees zero parameter sets and not an error.
        return std::vector<json>();
      }
      return errors::Fail(gofmt::Errorf("error listing repos: %w", prs.error()));
    }
    const bool go_template = appset.spec.go_template;
    std::vector<json> out;
    out.reserve(prs->size());
    for (const auto& pull : *prs) {
      // The number is stored as text, "12" and not 12. `substr` from position 0 accepts a head SHA
      // shorter than the requested length and returns it whole, so "abcde" stays "abcde" in both
      // short forms.
      json params = {{"number", std::to_string(pull.number)},
                     {"title", pull.title},
                     {"branch", pull.branch},
                     {"branch_slug", BranchSlug(pull.branch)},
                     {"target_branch", pull.target_branch},
                     {"target_branch_slug", BranchSlug(pull.target_branch)},
                     {"head_sha", pull.head_sha},
                     {"head_short_sha", pull.head_sha.substr(0, 8)},
                     {"head_short_sha_7", pull.head_sha.substr(0, 7)},
                     {"author", pull.author}};
      // Labels are a list while the other parameters are strings, so they are added only when the
      // set uses Go templates.
      if (go_template) params["labels"] = pull.labels;
      // Runs after the built-in parameters are in place, since the values are rendered against
      // `params`. One failure here drops the sets already collected in `out`.
      if (auto st = AppendTemplatedValues(section.values, params, go_template,
                                          appset.spec.go_template_options);
          !st) {
        return errors::Fail(gofmt::Errorf("failed to append templated values: %w", st.error()));
      }
      out.push_back(std::move(params));
    }
    return out;
  }

  duration::Duration GetRequeueAfter(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    // Tests for presence and not for a positive number, so an explicit 0 is returned as zero
    // seconds and does not become the default.
    if (entry.pull_request && entry.pull_request->requeue_after_seconds) {
      return std::chrono::seconds(*entry.pull_request->requeue_after_seconds);
    }
    return kPullRequestRequeue;
  }

  // The pointer refers into `entry`, so it is valid only as long as the entry is. Null means the
  // entry has no pull request section.
  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    return entry.pull_request ? &entry.pull_request->template_ : nullptr;
  }

 private:
  // The order of checks matters: the switch and the allow-list come before a builder runs, so a
  // refused provider has no secret read and no client made for it.
  errors::Result<pr::PullRequestServicePtr> selectServiceProvider(
      const context::Context& ctx, const v1alpha1::PullRequestGenerator& section,
      const v1alpha1::ApplicationSet& appset) const {
    if (!config_.enable_scm_providers) return errors::Fail(ErrSCMProvidersDisabled());
    if (auto st = ScmProviderAllowed(appset, section.CustomApiUrl(), config_.allowed_scm_providers);
        !st) {
      return errors::Fail(gofmt::Errorf("scm provider not allowed: %w", st.error()));
    }
    // Lends the builders raw pointers and references to the generator's and the caller's objects;
    // `env` itself ends with this call.
    const SectionEnv env{
        .ctx = ctx, .client = client_.get(), .appset = &appset, .config = &config_};
    // The first section present wins and later ones are ignored: with both github and gitea set,
    // only the GitHub builder runs.
    if (section.github) return GithubPullRequestService(env, *section.github);
    if (section.gitlab) return GitLabPullRequestService(env, *section.gitlab);
    if (section.gitea) return GiteaPullRequestService(env, *section.gitea);
    if (section.bitbucket_server) {
      return BitbucketServerPullRequestService(env, *section.bitbucket_server);
    }
    if (section.bitbucket) return BitbucketCloudPullRequestService(env, *section.bitbucket);
    if (section.azure_dev_ops) return AzureDevOpsPullRequestService(env, *section.azure_dev_ops);
    return errors::Fail("no Pull Request provider implementation configured");
  }

  std::shared_ptr<kube::DynamicClient> client_;
  SCMConfig config_;
  SelectServiceProviderFunc select_;
};

}  // namespace

// The null function makes the constructor install the built-in selection.
GeneratorPtr NewPullRequestGenerator(std::shared_ptr<kube::DynamicClient> client,
                                     SCMConfig scm_config) {
  return std::make_shared<PullRequestGenerator>(std::move(client), std::move(scm_config), nullptr);
}

// A given `select` bypasses the provider switch and the allow-list too, as those checks live in
// the selection it replaces.
GeneratorPtr NewPullRequestGeneratorWith(std::shared_ptr<kube::DynamicClient> client,
                                         SCMConfig scm_config, SelectServiceProviderFunc select) {
  return std::make_shared<PullRequestGenerator>(std::move(client), std::move(scm_config),
                                                std::move(select));
}

// The GitHub section: the metrics client when they are on, then the App credentials or the
// token.
errors::Result<pr::PullRequestServicePtr> GithubPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorGithub& section) {
  // Stays null with metrics off and is handed on that way to either GitHub service below.
  http::RoundTripperPtr metrics_client;
  if (env.config->enable_github_api_metrics) {
    metrics_client = services::NewGitHubMetricsClient(
        services::MetricsContext{.AppSetNamespace = env.appset->metadata.namespace_,
                                 .AppSetName = env.appset->metadata.name});
  }
  // A named App secret takes precedence: `token_ref` is then not looked at, and a failed App
  // lookup does not fall back to it.
  if (!section.app_secret_name.empty()) {
    if (!env.config->GitHubApps) {
      return errors::Fail("error getting GitHub App secret: no GitHub App credentials store");
    }
    auto auth = env.config->GitHubApps->GetAuthSecret(env.ctx, section.app_secret_name);
    if (!auth) {
      return errors::Fail(gofmt::Errorf("error getting GitHub App secret: %w", auth.error()));
    }
    auto service = pr::NewGithubAppService(env.ctx, *auth, section.api, section.owner, section.repo,
                                           section.labels, metrics_client);
    if (!service) return std::unexpected(service.error());
    return pr::PullRequestServicePtr(std::move(*service));
  }
  // A null reference stands for a section without `token_ref`.
  auto token = env.SecretRef(section.token_ref ? &*section.token_ref : nullptr);
  if (!token) return errors::Fail(gofmt::Errorf("error fetching Secret token: %w", token.error()));
  auto service = pr::NewGithubService(std::move(*token), section.api, section.owner, section.repo,
                                      section.labels, metrics_client);
  if (!service) return std::unexpected(service.error());
  return pr::PullRequestServicePtr(std::move(*service));
}

}  // namespace vuvedu::applicationset::generators
