// The pull request generator's filters and the listing that applies them.
//
//   auto prs = pull_request::ListPullRequests(ctx, *service, section.filters);
//   if (!prs && pull_request::IsRepositoryNotFoundError(prs.error())) ...   // passed on as is
//
// Each filter holds up to three RE2 expressions (branch, target branch, title), matched
// anywhere in the text; a pull request is kept when it satisfies one filter (all of that
// filter's expressions). No filters keep everything. Expressions are compiled before the
// service is asked anything.
#pragma once

#include <memory>
#include <vector>

#include "applicationset/services/pull_request/types.h"
#include "pkg/apis/application/v1alpha1/generators.h"

namespace re2 {
class RE2;
}

namespace vuvedu::applicationset::services::pull_request {

struct Filter {
  std::shared_ptr<const re2::RE2> BranchMatch;
  std::shared_ptr<const re2::RE2> TargetBranchMatch;
  std::shared_ptr<const re2::RE2> TitleMatch;
};

// Errors: "error compiling BranchMatch regexp %q: %w", "... TargetBranchMatch ...",
// "... TitleMatch ..." for the first expression that does not compile.
errors::Result<std::vector<Filter>> compileFilters(
    const std::vector<application::v1alpha1::PullRequestGeneratorFilter>& filters);

// Whether `pr` satisfies every expression `filter` has.
bool matchFilter(const PullRequest& pr, const Filter& filter);

// The service's pull requests kept by the filters, in the service's order. The service's error
// is returned unchanged.
errors::Result<std::vector<PullRequest>> ListPullRequests(
    const context::Context& ctx, PullRequestService& service,
    const std::vector<application::v1alpha1::PullRequestGeneratorFilter>& filters);

}  // namespace vuvedu::applicationset::services::pull_request
