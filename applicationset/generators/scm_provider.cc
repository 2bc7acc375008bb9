/*
 * Turns a scmProvider entry into parameter sets, one JSON object for each repository branch that
 * passes the entry's filters. GenerateParams first checks that providers are enabled and the
 * address is allowed, then has Select build the host's provider, lists through it and renders the
 * entry's values into each set. Both checks come before Select because the builders read secrets
 * from the cluster. The generator keeps only its client and configuration, so nothing carries over
 * from one generation to the next. The GitHub builder is defined here too, and the allow-list
 * functions are usable without a generator.
 */
#include "applicationset/generators/scm_provider.h"

#include <chrono>

#include "applicationset/generators/scm_sections.h"
#include "applicationset/services/github_metrics.h"
#include "applicationset/services/scm_provider/github.h"
#include "applicationset/services/scm_provider/listing.h"
#include "applicationset/utils/names.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::generators {
namespace {

namespace scm = services::scm_provider;
using json = nlohmann::json;

// Applies only when the entry sets no interval of its own.
constexpr auto kSCMProviderRequeue = std::chrono::minutes(30);

// The one error object that marks a refusal: NewErrDisallowedSCMProvider attaches it and
// IsDisallowedSCMProvider looks for it, so the message can change without breaking recognition. It
// is allocated and never freed, which keeps the reference valid even during static destruction.
const errors::Error& DisallowedKind() {
  static const auto* kind = new errors::Error(errors::Error::Sentinel("scm provider not allowed"));
  return *kind;
}

// Separators go only between items: "a" and "b" with "," give "a,b", and an empty list gives "".
std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Keeps the identifier's JSON type: 7 stays a number and a UUID stays a string. An id holding
// neither becomes null.
json RepositoryIdValue(const scm::RepositoryId& id) {
  if (const auto* number = std::get_if<int64_t>(&id)) return *number;
  if (const auto* text = std::get_if<std::string>(&id)) return *text;
  return nullptr;
}

class SCMProviderGenerator final : public Generator {
 public:
  SCMProviderGenerator(std::shared_ptr<kube::DynamicClient> client, SCMConfig config)
      : client_(std::move(client)), config_(std::move(config)) {}

  // The unnamed client parameter is ignored; lookups use the client given at construction. The
  // first failure ends the call, so a caller never gets a partial list.
  errors::Result<std::vector<json>> GenerateParams(const v1alpha1::ApplicationSetGenerator* entry,
                                                   const v1alpha1::ApplicationSet& appset,
                                                   const kube::DynamicClient*) const override {
    if (entry == nullptr || !entry->scm_provider) return errors::Fail(ErrEmptyAppSetGenerator());
    if (!config_.enable_scm_providers) return errors::Fail(ErrSCMProvidersDisabled());
    const auto& section = *entry->scm_provider;
    // Wrapping with %w keeps the error's kind, so IsDisallowedSCMProvider still recognises the
    // refusal under the added prefix.
    if (auto st = ScmProviderAllowed(appset, section.CustomApiUrl(), config_.allowed_scm_providers);
        !st) {
      return errors::Fail(gofmt::Errorf("scm provider not allowed: %w", st.error()));
    }
    // The env borrows raw pointers to the members and the caller's set, so it must not outlive
    // this call.
    const SectionEnv env{.ctx = context::Background(),
                         .client = client_.get(),
                         .appset = &appset,
                         .config = &config_};
    auto provider = Select(env, section);
    if (!provider) return std::unexpected(provider.error());

    auto repos = scm::ListRepos(env.ctx, **provider, section.filters, section.clone_protocol);
    if (!repos) return errors::Fail(gofmt::Errorf("error listing repos: %w", repos.error()));

    std::vector<json> out;
    out.reserve(repos->size());
    for (const auto& repo : *repos) {
      // substr from position 0 accepts short text: an empty sha, as CodeCommit gives, yields empty
      // short forms instead of throwing. A sha starting 0123456789 gives "01234567" and "0123456".
      json params = {{"organization", repo.organization},
                     {"repository", repo.repository},
                     {"repository_id", RepositoryIdValue(repo.repository_id)},
                     {"url", repo.url},
                     {"branch", repo.branch},
                     {"sha", repo.sha},
                     {"short_sha", repo.sha.substr(0, 8)},
                     {"short_sha_7", repo.sha.substr(0, 7)},
                     {"labels", Join(repo.labels, ",")},
                     {"branchNormalized", utils::SanitizeName(repo.branch)}};
      // Runs after the fields above are set, because the entry's values are templates and params
      // is what they are given.
      if (auto st = AppendTemplatedValues(section.values, params, appset.spec.go_template,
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
    // Tests presence, not value: an explicit 0 gives zero seconds rather than the default.
    if (entry.scm_provider && entry.scm_provider->requeue_after_seconds) {
      return std::chrono::seconds(*entry.scm_provider->requeue_after_seconds);
    }
    return kSCMProviderRequeue;
  }

  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    // The pointer refers into the entry, so it is valid only as long as the entry is.
    return entry.scm_provider ? &entry.scm_provider->template_ : nullptr;
  }

 private:
  static errors::Result<scm::SCMProviderServicePtr> Select(
      const SectionEnv& env, const v1alpha1::SCMProviderGenerator& section) {
    // The order of these tests decides which section wins when several are present. Only GitHub's
    // errors gain a prefix here, as in "scm provider: error fetching Github token: ..."; the
    // others pass through as their builders worded them.
    if (section.github) {
      auto provider = GithubSCMProvider(env, *section.github);
      if (!provider) return errors::Fail(gofmt::Errorf("scm provider: %w", provider.error()));
      return provider;
    }
    if (section.gitlab) return GitlabSCMProvider(env, *section.gitlab);
    if (section.gitea) return GiteaSCMProvider(env, *section.gitea);
    if (section.bitbucket_server) return BitbucketServerSCMProvider(env, *section.bitbucket_server);
    if (section.azure_dev_ops) return AzureDevOpsSCMProvider(env, *section.azure_dev_ops);
    if (section.bitbucket) return BitbucketCloudSCMProvider(env, *section.bitbucket);
    if (section.aws_code_commit) return AWSCodeCommitSCMProvider(env, *section.aws_code_commit);
    return errors::Fail("no SCM provider implementation configured");
  }

  // Shared ownership keeps the client alive while an env holds its raw pointer.
  std::shared_ptr<kube::DynamicClient> client_;
  SCMConfig config_;
};

}  // namespace

errors::Error NewErrDisallowedSCMProvider(const std::string& provider,
                                          const std::vector<std::string>& allowed) {
  return errors::Error(
             gofmt::Sprintf("scm provider %q not allowed, must use one of the following: %s",
                            provider, Join(allowed, ", ")))
      .AsKind(DisallowedKind());
}

bool IsDisallowedSCMProvider(const errors::Error& err) { return errors::Is(err, DisallowedKind()); }

errors::Status ScmProviderAllowed(const v1alpha1::ApplicationSet& appset,
                                  const std::string& custom_api_url,
                                  const std::vector<std::string>& allowed) {
  // An empty list means no restriction, not that every address is refused.
  if (custom_api_url.empty() || allowed.empty()) return {};
  for (const auto& address : allowed) {
    if (address == custom_api_url) return {};
  }
  log::WithFields({{"security", 2},
                   {"applicationset", appset.metadata.name},
                   {"appSetNamespace", appset.metadata.namespace_}})
      .Debug(gofmt::Sprintf("attempted to use disallowed SCM %q, must use one of the following: %s",
                            custom_api_url, Join(allowed, ", ")));
  return errors::Fail(NewErrDisallowedSCMProvider(custom_api_url, allowed));
}

GeneratorPtr NewSCMProviderGenerator(std::shared_ptr<kube::DynamicClient> client,
                                     SCMConfig scm_config) {
  return std::make_shared<SCMProviderGenerator>(std::move(client), std::move(scm_config));
}

// The GitHub section: the metrics client when they are on, then the App credentials or the
// token.
errors::Result<scm::SCMProviderServicePtr> GithubSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorGithub& section) {
  // Stays null when metrics are off, and is passed on to either kind of provider as it is.
  http::RoundTripperPtr metrics_client;
  if (env.config->enable_github_api_metrics) {
    metrics_client = services::NewGitHubMetricsClient(
        services::MetricsContext{.AppSetNamespace = env.appset->metadata.namespace_,
                                 .AppSetName = env.appset->metadata.name});
  }
  // A named App secret takes precedence, and token_ref is then not read. Without a credentials
  // store this is an error, with no fallback to the token.
  if (!section.app_secret_name.empty()) {
    if (!env.config->GitHubApps) {
      return errors::Fail("error fetching Github app secret: no GitHub App credentials store");
    }
    auto auth = env.config->GitHubApps->GetAuthSecret(env.ctx, section.app_secret_name);
    if (!auth) {
      return errors::Fail(gofmt::Errorf("error fetching Github app secret: %w", auth.error()));
    }
    auto provider = scm::NewGithubAppProviderFor(env.ctx, *auth, section.organization, section.api,
                                                 section.all_branches, metrics_client);
    if (!provider) return std::unexpected(provider.error());
    return scm::SCMProviderServicePtr(std::move(*provider));
  }
  // Turns the optional into a pointer, null when absent; SecretRef answers null with "", which
  // means anonymous access.
  auto token = env.SecretRef(section.token_ref ? &*section.token_ref : nullptr);
  if (!token) return errors::Fail(gofmt::Errorf("error fetching Github token: %w", token.error()));
  auto provider = scm::NewGithubProvider(section.organization, std::move(*token), section.api,
                                         section.all_branches, metrics_client);
  if (!provider) return std::unexpected(provider.error());
  return scm::SCMProviderServicePtr(std::move(*provider));
}

}  // namespace vuvedu::applicationset::generators
