// The pull request generator: one parameter set per open pull request of one repository on a Git
// hosting service, so that a set can deploy a preview per pull request.
//
//   auto generator = generators::NewPullRequestGenerator(client, scm_config);
//   auto params = generator->GenerateParams(&entry, appset, nullptr);
//   // {"number", "title", "branch", "branch_slug", "target_branch", "target_branch_slug",
//   //  "head_sha", "head_short_sha", "head_short_sha_7", "author"} plus, in text-template mode,
//   //  "labels" (a list), and the entry's values
//
// The first present section picks the host (github, gitlab, gitea, bitbucketServer, bitbucket,
// azuredevops). A repository the host reports missing fails the generation unless the entry sets
// `continueOnRepoNotFoundError`, which yields no parameter sets instead.
#pragma once

#include <functional>
#include <memory>

#include "applicationset/generators/generator.h"
#include "applicationset/generators/scm_config.h"
#include "applicationset/services/pull_request/types.h"
#include "util/context/context.h"

namespace vuvedu::applicationset::generators {

// Turns a pull request section into a service; tests replace the generator's own.
using SelectServiceProviderFunc =
    std::function<errors::Result<services::pull_request::PullRequestServicePtr>(
        const context::Context&, const v1alpha1::PullRequestGenerator&,
        const v1alpha1::ApplicationSet&)>;

GeneratorPtr NewPullRequestGenerator(std::shared_ptr<kube::DynamicClient> client,
                                     SCMConfig scm_config);
// The same generator with `select` in place of its own service selection.
GeneratorPtr NewPullRequestGeneratorWith(std::shared_ptr<kube::DynamicClient> client,
                                         SCMConfig scm_config, SelectServiceProviderFunc select);

}  // namespace vuvedu::applicationset::generators
