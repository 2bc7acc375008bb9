// The SCM provider generator's filters and the listing routine that applies them: repositories
// from the provider, kept by the repository-level filters, expanded into branches, kept by the
// branch-level filters.
//
//   auto repos = scm_provider::ListRepos(ctx, *provider, section.filters, section.clone_protocol);
//
// Expressions are RE2 and match anywhere in the text (anchor them with ^ and $ for a whole
// match). A filter with only `repositoryMatch` and/or `labelMatch` is repository-level; one with
// any path list or `branchMatch` is branch-level (its repository and label expressions are then
// tested on the branch records); one with nothing is ignored. Filters of one level are
// alternatives; both levels apply. Within a filter the expressions are tested before the paths,
// and the first condition that fails stops it, so no path is asked of the provider for a record
// an expression already refused.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applicationset/services/scm_provider/types.h"
#include "pkg/apis/application/v1alpha1/generators.h"

namespace re2 {
class RE2;
}

namespace vuvedu::applicationset::services::scm_provider {

enum class FilterType : int { kNone = 0, kBranch = 1, kRepo = 2 };

// One compiled filter.
struct Filter {
  std::shared_ptr<const re2::RE2> RepositoryMatch;
  std::optional<std::vector<std::string>> PathsExist;
  std::optional<std::vector<std::string>> PathsDoNotExist;
  std::shared_ptr<const re2::RE2> LabelMatch;
  std::shared_ptr<const re2::RE2> BranchMatch;
  FilterType type = FilterType::kNone;
};

// The filters compiled in order. Errors (the first expression that does not compile):
// "error compiling RepositoryMatch regexp %q: %w", "... LabelMatch ...", "... BranchMatch ...".
errors::Result<std::vector<Filter>> compileFilters(
    const std::vector<application::v1alpha1::SCMProviderGeneratorFilter>& filters);

// The filters by type: kBranch and kRepo always present (possibly empty), input order kept;
// kNone filters in neither.
std::map<FilterType, std::vector<const Filter*>> getApplicableFilters(
    const std::vector<Filter>& filters);

// Whether `repo` satisfies `filter`: repository, branch and label expressions, then each path
// that must exist and each that must not (trailing "/" removed), stopping at the first that
// fails. Errors: the provider's RepoHasPath error.
errors::Result<bool> matchFilter(const context::Context& ctx, SCMProviderService& provider,
                                 const Repository& repo, const Filter& filter);

// The provider's repositories, filtered, expanded into branches and filtered again. Errors: the
// compile errors above, before the provider is asked anything; the provider's errors unchanged.
errors::Result<std::vector<Repository>> ListRepos(
    const context::Context& ctx, SCMProviderService& provider,
    const std::vector<application::v1alpha1::SCMProviderGeneratorFilter>& filters,
    const std::string& clone_protocol);

}  // namespace vuvedu::applicationset::services::scm_provider
