/*
 * Turns filter records into compiled filters and runs a provider's repositories through them in
 * two passes. ListRepos compiles everything first, groups the filters by level, asks the provider
 * for repositories, drops those the repository level refuses, and requests branches just for the
 * rest before testing the branch level. Both passes go through AnyMatches and matchFilter, so a
 * filter behaves alike at either level. The grouped filters are pointers into the compiled vector,
 * which has to stay alive and unresized while they are used.
 */
#include "applicationset/services/scm_provider/listing.h"

#include <re2/re2.h>

#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

errors::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view field,
                                                        const std::string& expression) {
  re2::RE2::Options options;
  // RE2 would otherwise log a bad expression itself; here the failure travels back in the returned
  // error.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(expression, options);
  if (!compiled->ok()) {
    return errors::Fail(errors::Error(
        gofmt::Sprintf("error compiling %s regexp %q: %s", field, expression, compiled->error())));
  }
  return compiled;
}

bool Search(const re2::RE2& expression, const std::string& text) {
  // PartialMatch is unanchored: "api" accepts "my-api-v2", while "^api" refuses it.
  return re2::RE2::PartialMatch(text, expression);
}

// "charts//" becomes "charts"; a path made of slashes alone becomes empty.
std::string TrimTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The first filter of `filters` that `repo` satisfies decides; errors end the test.
errors::Result<bool> AnyMatches(const context::Context& ctx, SCMProviderService& provider,
                                const Repository& repo, const std::vector<const Filter*>& filters) {
  // An empty list falls through to false, so callers test for emptiness first; otherwise a level
  // without filters would refuse every record.
  for (const Filter* filter : filters) {
    auto matches = matchFilter(ctx, provider, repo, *filter);
    if (!matches) return std::unexpected(matches.error());
    if (*matches) return true;
  }
  return false;
}

}  // namespace

// The blocks below run in a fixed order because the last one to set the type wins: with both a
// repository and a branch expression, type becomes kRepo first and kBranch afterwards. Moving a
// branch-level block above a repository-level one would test such a filter against repositories,
// before their branches are known.
errors::Result<std::vector<Filter>> compileFilters(
    const std::vector<application::v1alpha1::SCMProviderGeneratorFilter>& filters) {
  std::vector<Filter> out;
  out.reserve(filters.size());
  for (const auto& given : filters) {
    Filter filter;
    if (given.repository_match) {
      auto compiled = Compile("RepositoryMatch", *given.repository_match);
      if (!compiled) return std::unexpected(compiled.error());
      filter.RepositoryMatch = std::move(*compiled);
      filter.type = FilterType::kRepo;
    }
    if (given.label_match) {
      auto compiled = Compile("LabelMatch", *given.label_match);
      if (!compiled) return std::unexpected(compiled.error());
      filter.LabelMatch = std::move(*compiled);
      filter.type = FilterType::kRepo;
    }
    // The record does not tell an empty path list from an absent one: a list counts once it
    // has entries.
    if (!given.paths_exist.empty()) {
      filter.PathsExist = given.paths_exist;
      filter.type = FilterType::kBranch;
    }
    if (!given.paths_do_not_exist.empty()) {
      filter.PathsDoNotExist = given.paths_do_not_exist;
      filter.type = FilterType::kBranch;
    }
    if (given.branch_match) {
      auto compiled = Compile("BranchMatch", *given.branch_match);
      if (!compiled) return std::unexpected(compiled.error());
      filter.BranchMatch = std::move(*compiled);
      filter.type = FilterType::kBranch;
    }
    out.push_back(std::move(filter));
  }
  return out;
}

std::map<FilterType, std::vector<const Filter*>> getApplicableFilters(
    const std::vector<Filter>& filters) {
  std::map<FilterType, std::vector<const Filter*>> out{{FilterType::kBranch, {}},
                                                       {FilterType::kRepo, {}}};
  for (const auto& filter : filters) {
    // The address of the caller's element is stored, so `filter` must stay a reference; a copy
    // would leave a dangling pointer.
    if (filter.type != FilterType::kNone) out[filter.type].push_back(&filter);
  }
  return out;
}

errors::Result<bool> matchFilter(const context::Context& ctx, SCMProviderService& provider,
                                 const Repository& repo, const Filter& filter) {
  // A null expression pointer means the condition was not given and is passed over.
  if (filter.RepositoryMatch && !Search(*filter.RepositoryMatch, repo.repository)) return false;
  if (filter.BranchMatch && !Search(*filter.BranchMatch, repo.branch)) return false;
  // One matching label is enough; a record without labels fails as soon as a label expression is
  // given.
  if (filter.LabelMatch) {
    bool any = false;
    for (const auto& label : repo.labels) {
      if (Search(*filter.LabelMatch, label)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (filter.PathsExist) {
    for (const auto& path : *filter.PathsExist) {
      auto has = provider.RepoHasPath(ctx, repo, TrimTrailingSlashes(path));
      if (!has) return std::unexpected(has.error());
      if (!*has) return false;
    }
  }
  if (filter.PathsDoNotExist) {
    for (const auto& path : *filter.PathsDoNotExist) {
      auto has = provider.RepoHasPath(ctx, repo, TrimTrailingSlashes(path));
      if (!has) return std::unexpected(has.error());
      if (*has) return false;
    }
  }
  return true;
}

errors::Result<std::vector<Repository>> ListRepos(
    const context::Context& ctx, SCMProviderService& provider,
    const std::vector<application::v1alpha1::SCMProviderGeneratorFilter>& filters,
    const std::string& clone_protocol) {
  auto compiled = compileFilters(filters);
  if (!compiled) return std::unexpected(compiled.error());
  auto applicable = getApplicableFilters(*compiled);

  auto repos = provider.ListRepos(ctx, clone_protocol);
  if (!repos) return std::unexpected(repos.error());

  const auto& repo_filters = applicable[FilterType::kRepo];
  std::vector<Repository> branches;
  for (const auto& repo : *repos) {
    if (!repo_filters.empty()) {
      auto passes = AnyMatches(ctx, provider, repo, repo_filters);
      if (!passes) return std::unexpected(passes.error());
      // Refused here, the repository costs no GetBranches call.
      if (!*passes) continue;
    }
    auto found = provider.GetBranches(ctx, repo);
    if (!found) return std::unexpected(found.error());
    for (auto& branch : *found) branches.push_back(std::move(branch));
  }

  const auto& branch_filters = applicable[FilterType::kBranch];
  // Without this return, AnyMatches over no filters would drop every branch.
  if (branch_filters.empty()) return branches;
  std::vector<Repository> kept;
  for (auto& branch : branches) {
    auto passes = AnyMatches(ctx, provider, branch, branch_filters);
    if (!passes) return std::unexpected(passes.error());
    if (*passes) kept.push_back(std::move(branch));
  }
  return kept;
}

}  // namespace vuvedu::applicationset::services::scm_provider
