/*
 * Builds placeholder generators that turn an entry of their kind into an error. One class serves
 * all five constructors, which differ in how they find the entry's section, the name shown in the
 * error, whether the SCM provider switch counts, and the requeue interval. The section lookup
 * serves both to reject entries of another kind and to hand out the entry's template, so the two
 * agree on when an entry belongs here.
 */
#include "applicationset/generators/pending.h"

#include <chrono>
#include <functional>

#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::generators {

namespace {

using Section = std::function<const v1alpha1::ApplicationSetTemplate*(
    const v1alpha1::ApplicationSetGenerator&)>;

// A generator that knows its section and answers every entry of it with `unavailable`.
class Unavailable final : public Generator {
 public:
  // `scm_config` is read here and not kept, so it may point to a parameter that dies when the
  // calling constructor function returns. Null means that the provider switch does not apply to
  // this kind.
  Unavailable(Section section, std::string kind, const SCMConfig* scm_config,
              duration::Duration requeue)
      : section_(std::move(section)),
        kind_(std::move(kind)),
        scm_providers_off_(scm_config != nullptr && !scm_config->enable_scm_providers),
        requeue_(requeue) {}

  errors::Result<std::vector<nlohmann::json>> GenerateParams(
      const v1alpha1::ApplicationSetGenerator* entry, const v1alpha1::ApplicationSet&,
      const kube::DynamicClient*) const override {
    // The order decides which error is seen: a missing section comes first, and the switched-off
    // error wins over the unavailable one.
    if (entry == nullptr || section_(*entry) == nullptr) {
      return errors::Fail(ErrEmptyAppSetGenerator());
    }
    if (scm_providers_off_) return errors::Fail(ErrSCMProvidersDisabled());
    return errors::Fail(gofmt::Errorf("the %s generator is not available yet", kind_));
  }

  duration::Duration GetRequeueAfter(const v1alpha1::ApplicationSetGenerator&) const override {
    return requeue_;
  }

  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    return section_(entry);
  }

 private:
  Section section_;
  std::string kind_;
  bool scm_providers_off_;
  duration::Duration requeue_;
};

template <auto Member>
Section TemplateOf() {
  // The member is a template argument, so the lambda captures nothing. An absent section gives
  // null, which GenerateParams takes as an entry of another kind; otherwise the pointer leads into
  // the section and must not outlive it.
  return [](const v1alpha1::ApplicationSetGenerator& entry)
             -> const v1alpha1::ApplicationSetTemplate* {
    const auto& section = entry.*Member;
    return section ? &section->template_ : nullptr;
  };
}

}  // namespace

GeneratorPtr NewGitGenerator(std::shared_ptr<services::Repos>, std::string) {
  return std::make_shared<Unavailable>(TemplateOf<&v1alpha1::ApplicationSetGenerator::git>(), "Git",
                                       nullptr, GetDefaultRequeueAfter());
}

GeneratorPtr NewSCMProviderGenerator(std::shared_ptr<kube::DynamicClient>, SCMConfig scm_config) {
  return std::make_shared<Unavailable>(
      TemplateOf<&v1alpha1::ApplicationSetGenerator::scm_provider>(), "SCM provider", &scm_config,
      std::chrono::minutes(30));
}

GeneratorPtr NewPullRequestGenerator(std::shared_ptr<kube::DynamicClient>, SCMConfig scm_config) {
  return std::make_shared<Unavailable>(
      TemplateOf<&v1alpha1::ApplicationSetGenerator::pull_request>(), "pull request", &scm_config,
      std::chrono::minutes(30));
}

GeneratorPtr NewDuckTypeGenerator(context::Context, std::shared_ptr<kube::DynamicClient>,
                                  std::shared_ptr<kube::DynamicClient>, std::string,
                                  const settings::ClusterInformer*) {
  return std::make_shared<Unavailable>(
      TemplateOf<&v1alpha1::ApplicationSetGenerator::cluster_decision_resource>(),
      "cluster decision resource", nullptr, GetDefaultRequeueAfter());
}

GeneratorPtr NewPluginGenerator(std::shared_ptr<kube::DynamicClient>, std::string) {
  return std::make_shared<Unavailable>(TemplateOf<&v1alpha1::ApplicationSetGenerator::plugin>(),
                                       "plugin", nullptr, std::chrono::minutes(30));
}

}  // namespace vuvedu::applicationset::generators
