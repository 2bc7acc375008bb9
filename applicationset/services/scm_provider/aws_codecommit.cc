/*
 * Finds CodeCommit repositories, turns them into branch records and answers whether a path exists
 * on a branch. Listing first gathers names, from the tagging API when tag filters are set and from
 * CodeCommit otherwise, then asks for the metadata of each name to get its clone URL and default
 * branch. The paged calls share one loop that passes the service's token from page to page. A
 * repository that cannot be used is logged and skipped, while a failed request ends the whole
 * operation with an error. The provider keeps no results between calls, so each call asks the
 * service again.
 */
#include "applicationset/services/scm_provider/aws_codecommit.h"

#include <algorithm>
#include <map>

#include "platform/scm/scm.h"
#include "util/log/log.h"
#include "util/security/security.h"

namespace vuvedu::applicationset::services::scm_provider {

namespace scm = ::vuvedu::platform::scm;

namespace {

// Sent with the tagging request so that tagged resources of other kinds stay out of the answer.
constexpr std::string_view kResourceType = "codecommit:repository";
// The first labels of CodeCommit's standard and FIPS Git hosts
// ("git-codecommit.<region>.amazonaws.com", "git-codecommit-fips.<region>.amazonaws.com").
constexpr std::string_view kStandardPrefix = "https://git-codecommit.";
// Neither prefix is a prefix of the other, since one goes on with "." where this one has "-fips.".
// A URL can therefore match only one of them, and the order of the tests does not matter.
constexpr std::string_view kFIPSPrefix = "https://git-codecommit-fips.";

// Pages followed by token; a service that never stops naming a next page ends at kMaxPages.
errors::Status FollowTokens(
    std::string_view what,
    const std::function<errors::Result<std::string>(const std::string&)>& fetch) {
  // An empty token asks for the first page. An empty token coming back from `fetch` means there is
  // no further page, so `fetch` must return the token of the next page and collect its results on
  // its own.
  std::string token;
  for (int page = 0; page < scm::kMaxPages; ++page) {
    auto next = fetch(token);
    if (!next) return std::unexpected(next.error());
    if (next->empty()) return {};
    token = std::move(*next);
  }
  // Reached only when kMaxPages pages have each named a next one. The items gathered so far are
  // dropped by the callers, so a cut-off list is not mistaken for a full one.
  return errors::Fail(errors::Wrap(scm::ErrTooManyPages(), "{}", what));
}

}  // namespace

AWSCodeCommitProvider::AWSCodeCommitProvider(std::unique_ptr<scm::AWSCodeCommitClient> codecommit,
                                             std::unique_ptr<scm::AWSTaggingClient> tagging,
                                             std::vector<v1alpha1::TagFilter> tag_filters,
                                             bool all_branches)
    : codecommit_(std::move(codecommit)),
      tagging_(std::move(tagging)),
      tag_filters_(std::move(tag_filters)),
      all_branches_(all_branches) {}

// Loads the configuration, swaps in the role's credentials if a role is given, and builds both
// clients from the result. An empty region or role is not an error here: the region is then left
// to the default configuration and the credentials stay as loaded.
errors::Result<std::unique_ptr<AWSCodeCommitProvider>> NewAWSCodeCommitProvider(
    const context::Context&, std::vector<v1alpha1::TagFilter> tag_filters, const std::string& role,
    const std::string& region, bool all_branches) {
  if (!region.empty()) {
    log::Debugf("region %s is provided for AWS CodeCommit discovery", region);
  } else {
    log::Info("region is not provided for AWS CodeCommit discovery, using pod region");
  }
  auto config = scm::LoadDefaultAWSConfig(region);
  if (!config) return errors::Fail(errors::Wrap(config.error(), "error loading default config"));
  if (!role.empty()) {
    log::Infof("role %s is provided for AWS CodeCommit discovery", role);
    // Has to happen before the clients are made, since both are built from this configuration and
    // should sign with the role. The role's credentials are in turn derived from those loaded
    // above.
    config->credentials = scm::AssumeRoleCredentials(*config, role);
  } else {
    log::Info("role is not provided for AWS CodeCommit discovery, using pod role");
  }
  return std::make_unique<AWSCodeCommitProvider>(scm::NewCodeCommitClient(*config),
                                                 scm::NewTaggingClient(*config),
                                                 std::move(tag_filters), all_branches);
}

// Groups values by key, with keys in the order first seen: team=a, env="", team=b becomes team [a,
// b] and env []. A key with no values asks for the tag's presence, whatever its value.
std::vector<scm::TagFilter> GetTagFilters(const std::vector<v1alpha1::TagFilter>& given) {
  std::vector<scm::TagFilter> out;
  for (const auto& f : given) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.key == f.key; });
    if (it == out.end()) {
      out.push_back({.key = f.key});
      // push_back may move the elements and leave `it` dangling, so it is set again to the new
      // last element.
      it = std::prev(out.end());
    }
    if (!f.value.empty()) it->values.push_back(f.value);
  }
  return out;
}

errors::Result<std::string> GetCodeCommitFIPSEndpoint(const std::string& repo_url) {
  if (repo_url.starts_with(kFIPSPrefix)) {
    log::Debugf("provided repoUrl %s is already a fips endpoint", repo_url);
    return repo_url;
  }
  if (repo_url.starts_with(kStandardPrefix)) {
    return std::string(kFIPSPrefix) + repo_url.substr(kStandardPrefix.size());
  }
  return errors::Fail(
      "the provided https endpoint isn't recognized, cannot be transformed to FIPS endpoint: {}",
      repo_url);
}

errors::Result<std::string> RepoNameFromARN(const std::string& arn) {
  // arn:partition:service:region:account-id:resource
  std::vector<std::string_view> parts;
  std::string_view rest = arn;
  // Cuts at the first five colons only, so whatever follows the fifth stays whole in `rest`,
  // further colons included. For "arn:aws:codecommit:eu-west-1:123:app" the parts end with "123"
  // and `rest` is "app".
  for (int i = 0; i < 5; ++i) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  std::string_view problem;
  // The size is tested first, which makes the indexing here and in the branches below valid.
  // "arn:aws:codecommit" has two colons, gives two parts and is refused here. An empty region or
  // account passes.
  if (parts.size() < 5 || parts[0] != "arn") {
    problem = "arn: invalid prefix or not enough sections";
  } else if (parts[1].empty()) {
    problem = "arn: invalid partition";
  } else if (parts[2].empty()) {
    problem = "arn: invalid service";
  } else if (rest.empty()) {
    problem = "arn: invalid resource";
  }
  if (!problem.empty()) {
    return errors::Fail("failed to parse codecommit repository ARN: {}", problem);
  }
  return std::string(rest);
}

errors::Result<std::vector<std::string>> AWSCodeCommitProvider::ListRepoNames(
    const context::Context& ctx) {
  std::vector<std::string> names;
  if (!tag_filters_.empty()) {
    log::Debug("tag filer is specified, calling tagging api to list repos");
    const auto filters = GetTagFilters(tag_filters_);
    auto status = FollowTokens(
        "tagged codecommit repositories",
        [&](const std::string& token) -> errors::Result<std::string> {
          auto page = tagging_->GetResources(ctx, std::string(kResourceType), filters, token);
          if (!page) return std::unexpected(page.error());
          for (const auto& arn : page->arns) {
            log::Debugf("discovered codecommit repo with arn %s", arn);
            auto name = RepoNameFromARN(arn);
            // One malformed ARN costs only its own entry. Failing here would hide the other
            // repositories of the listing.
            if (!name) {
              log::Warnf("discovered codecommit repoArn %s cannot be parsed due to %v", arn,
                         name.error().message());
              continue;
            }
            names.push_back(std::move(*name));
          }
          return page->pagination_token;
        });
    if (!status) return std::unexpected(status.error());
    return names;
  }
  log::Debug("no tag filer, calling codecommit api to list repos");
  auto status = FollowTokens("codecommit repositories",
                             [&](const std::string& token) -> errors::Result<std::string> {
                               auto page = codecommit_->ListRepositories(ctx, token);
                               if (!page) return std::unexpected(page.error());
                               names.insert(names.end(), page->names.begin(), page->names.end());
                               return page->next_token;
                             });
  if (!status) return std::unexpected(status.error());
  return names;
}

// Makes one metadata request per name, so a listing of n repositories costs n requests on top of
// the pages. Any failed request or URL conversion fails the whole call, and no partial list is
// returned.
errors::Result<std::vector<Repository>> AWSCodeCommitProvider::ListRepos(
    const context::Context& ctx, const std::string& clone_protocol) {
  auto names = ListRepoNames(ctx);
  if (!names) {
    return errors::Fail(errors::Wrap(names.error(), "failed to list codecommit repository"));
  }
  std::vector<Repository> out;
  for (const auto& name : *names) {
    auto got = codecommit_->GetRepository(ctx, name);
    if (!got) return errors::Fail(errors::Wrap(got.error(), "failed to get codecommit repository"));
    // The request succeeded but brought no metadata, which is different from the error above and
    // only skips this repository.
    if (!*got) {
      log::Warnf("codecommit returned invalid response for repository %s, skipped", name);
      continue;
    }
    const auto& meta = **got;
    // A repository without commits has no default branch, so there is no branch to put in a
    // record.
    if (!meta.default_branch) {
      log::Warnf("repository %s does not have default branch, skipped", name);
      continue;
    }
    std::string url;
    if (clone_protocol.empty() || clone_protocol == "ssh") {
      url = meta.clone_url_ssh;
    } else if (clone_protocol == "https") {
      url = meta.clone_url_http;
    } else if (clone_protocol == "https-fips") {
      auto fips = GetCodeCommitFIPSEndpoint(meta.clone_url_http);
      if (!fips) {
        return errors::Fail(errors::Wrap(
            fips.error(),
            "https-fips is provided but repoUrl can't be transformed to FIPS endpoint"));
      }
      url = std::move(*fips);
    } else {
      return errors::Fail("unknown clone protocol for codecommit {}", clone_protocol);
    }
    out.push_back({.organization = meta.account_id,
                   .repository = meta.repository_name,
                   .url = std::move(url),
                   .branch = *meta.default_branch,
                   .repository_id = meta.repository_id});
  }
  return out;
}

// Expands one repository record into one record per branch. With all_branches_ it pages through
// the branch names, otherwise it asks for the metadata again and uses the current default branch,
// not the one in `repo`.
errors::Result<std::vector<Repository>> AWSCodeCommitProvider::GetBranches(
    const context::Context& ctx, const Repository& repo) {
  std::vector<std::string> branches;
  if (all_branches_) {
    auto status =
        FollowTokens("codecommit branches of " + repo.repository,
                     [&](const std::string& token) -> errors::Result<std::string> {
                       auto page = codecommit_->ListBranches(ctx, repo.repository, token);
                       if (!page) return std::unexpected(page.error());
                       branches.insert(branches.end(), page->names.begin(), page->names.end());
                       return page->next_token;
                     });
    if (!status) return std::unexpected(status.error());
  } else {
    auto got = codecommit_->GetRepository(ctx, repo.repository);
    if (!got) return std::unexpected(got.error());
    // An answer without metadata or without a default branch yields no branch.
    if (*got && (*got)->default_branch) branches.push_back(*(*got)->default_branch);
  }
  std::vector<Repository> out;
  for (auto& b : branches) {
    // Everything but the branch is copied from the given record, so its URL keeps the clone
    // protocol chosen when listing. The commit ID is left at its default.
    out.push_back({.organization = repo.organization,
                   .repository = repo.repository,
                   .url = repo.url,
                   .branch = std::move(b),
                   .labels = repo.labels,
                   .repository_id = repo.repository_id});
  }
  return out;
}

// Looks the last path element up in the listing of its parent folder, so files and folders are
// found the same way with one request. "./apps/../README.md" becomes "/README.md", which is split
// into folder "/" and name "README.md".
errors::Result<bool> AWSCodeCommitProvider::RepoHasPath(const context::Context& ctx,
                                                        const Repository& repo,
                                                        const std::string& path) {
  std::string abs = path.starts_with('/') ? path : security::CleanPath("/" + path);
  // The root has no parent to list and counts as present, without a request and without checking
  // that the repository or branch exists.
  if (abs == "/") return true;
  // Without this "/apps/" would split into folder "/apps/" and an empty name, which matches no
  // entry.
  if (abs.ends_with('/')) abs.pop_back();
  const auto slash = abs.rfind('/');
  const std::string folder = abs.substr(0, slash + 1);
  const std::string name = abs.substr(slash + 1);
  auto got = codecommit_->GetFolder(ctx, repo.repository, repo.branch, folder);
  if (!got) {
    // A missing repository, commit or folder means that the path is not there, which is an answer
    // and not a failure. Other errors, such as refused access, are passed on, since they say
    // nothing about the path.
    for (const char* missing : {"RepositoryDoesNotExistException", "CommitDoesNotExistException",
                                "FolderDoesNotExistException"}) {
      if (scm::IsAWSError(got.error(), missing)) return false;
    }
    return std::unexpected(got.error());
  }
  // The folder answer keeps its entries in four lists by kind. A path of any kind counts as
  // existing, so all four are searched.
  for (const auto* list :
       {&got->sub_modules, &got->sub_folders, &got->files, &got->symbolic_links}) {
    if (std::find(list->begin(), list->end(), name) != list->end()) return true;
  }
  return false;
}

}  // namespace vuvedu::applicationset::services::scm_provider
