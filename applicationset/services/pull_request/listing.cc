/*
 * Applies the generator's filters to what a pull request service lists. ListPullRequests compiles
 * the expressions, asks the service, then keeps a pull request at the first filter whose
 * expressions all match. An absent expression stays a null pointer from compiling to matching,
 * where it counts as satisfied.
 */
#include "applicationset/services/pull_request/listing.h"

#include <re2/re2.h>

#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::services::pull_request {
namespace {

errors::Status Compile(std::string_view field, const std::optional<std::string>& expression,
                       std::shared_ptr<const re2::RE2>& out) {
  if (!expression) return {};
  re2::RE2::Options options;
  // The error goes back to the caller, so RE2's own logging of it is turned off.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(*expression, options);
  // RE2 reports a bad pattern through ok() and does not throw; `out` is set only past this check.
  if (!compiled->ok()) {
    return errors::Fail(errors::Error(
        gofmt::Sprintf("error compiling %s regexp %q: %s", field, *expression, compiled->error())));
  }
  out = std::move(compiled);
  return {};
}

bool Matches(const std::shared_ptr<const re2::RE2>& expression, const std::string& text) {
  // PartialMatch looks for the expression anywhere, so "feature" finds "my-feature-w" and
  // "^feature-" does not.
  return !expression || re2::RE2::PartialMatch(text, *expression);
}

}  // namespace

errors::Result<std::vector<Filter>> compileFilters(
    const std::vector<application::v1alpha1::PullRequestGeneratorFilter>& filters) {
  std::vector<Filter> out;
  out.reserve(filters.size());
  for (const auto& given : filters) {
    Filter filter;
    if (auto st = Compile("BranchMatch", given.branch_match, filter.BranchMatch); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = Compile("TargetBranchMatch", given.target_branch_match, filter.TargetBranchMatch);
        !st) {
      return std::unexpected(st.error());
    }
    if (auto st = Compile("TitleMatch", given.title_match, filter.TitleMatch); !st) {
      return std::unexpected(st.error());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

bool matchFilter(const PullRequest& pr, const Filter& filter) {
  return Matches(filter.BranchMatch, pr.branch) &&
         Matches(filter.TargetBranchMatch, pr.target_branch) &&
         Matches(filter.TitleMatch, pr.title);
}

errors::Result<std::vector<PullRequest>> ListPullRequests(
    const context::Context& ctx, PullRequestService& service,
    const std::vector<application::v1alpha1::PullRequestGeneratorFilter>& filters) {
  auto compiled = compileFilters(filters);
  if (!compiled) return std::unexpected(compiled.error());
  auto prs = service.List(ctx);
  if (!prs) return std::unexpected(prs.error());
  // Without this return, an empty filter list would keep nothing, as the loop below needs one
  // match.
  if (compiled->empty()) return prs;
  std::vector<PullRequest> kept;
  for (auto& pr : *prs) {
    for (const auto& filter : *compiled) {
      if (matchFilter(pr, filter)) {
        kept.push_back(std::move(pr));
        // The break is needed because `pr` has been moved from: a second matching filter would
        // otherwise append an emptied record.
        break;
      }
    }
  }
  return kept;
}

}  // namespace vuvedu::applicationset::services::pull_request
