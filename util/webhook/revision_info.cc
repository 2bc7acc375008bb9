// What a payload says about a push (AffectedRevisionInfo), Bitbucket Cloud's lookups included.
#include <nlohmann/json.hpp>

#include "platform/scm/bitbucketcloud.h"
#include "util/db/db.h"
#include "util/git/url.h"
#include "util/http/http.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/settings/record.h"
#include "util/webhook/webhook.h"

namespace vuvedu::webhook {
namespace {

namespace scm = ::vuvedu::platform::scm;

// One deadline bounds every call of a Bitbucket Cloud lookup.
constexpr auto kBitbucketTimeout = std::chrono::seconds(10);

// Every occurrence of `what` removed from `text`.
std::string RemoveAll(std::string text, std::string_view what) {
  // An empty `what` is found at every position and erasing it removes nothing, so without this
  // return the loop would not end.
  if (what.empty()) return text;
  // The search resumes at the cut itself, so "/x/x" without "/x" gives "". A match that only forms
  // across the cut stays: "aabb" without "ab" gives "ab".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

// Paths are appended commit by commit and not deduplicated: a file modified in two commits is
// listed twice.
void AppendCommitFiles(const auto& commits, std::vector<std::string>& files) {
  for (const auto& commit : commits) {
    files.insert(files.end(), commit.added.begin(), commit.added.end());
    files.insert(files.end(), commit.modified.begin(), commit.modified.end());
    files.insert(files.end(), commit.removed.begin(), commit.removed.end());
  }
}

// GitHub, GitLab and Gogs pushes share their reading.
RevisionInfo PushInfo(std::string web_url, const std::string& ref, const std::string& before,
                      const std::string& after, const std::string& default_branch,
                      const auto& commits) {
  RevisionInfo info;
  info.web_urls.push_back(std::move(web_url));
  info.revision = ParseRevision(ref);
  // A commit hash holds no "/", so ParseRevision gives it back unchanged.
  info.commit_before = ParseRevision(before);
  info.commit_after = ParseRevision(after);
  // The shortened reference is compared: a push to refs/heads/main touches the head when the
  // payload gives the default branch as main.
  info.touched_head = info.revision == default_branch;
  AppendCommitFiles(commits, info.changed_files);
  return info;
}

// Text that is empty, not JSON or not an array gives an empty list, not an error. Links are kept
// in payload order.
errors::Result<std::vector<std::string>> CloneLinkURLs(const std::string& links_json) {
  std::vector<std::string> urls;
  if (links_json.empty()) return urls;
  auto links = jsonread::Parse(links_json);
  if (!links || !links->is_array()) return urls;
  for (const auto& link : *links) {
    // One element of the wrong shape fails the whole call, even when URLs were already collected;
    // an object without a text name or href is only skipped.
    if (!link.is_object()) {
      return errors::Fail("clone link of the repository is not an object: {}", link.dump());
    }
    const nlohmann::json* name = jsonread::Find(link, "name");
    if (name == nullptr || !name->is_string()) continue;
    const auto& n = name->get_ref<const std::string&>();
    if (n != "http" && n != "ssh") continue;
    const nlohmann::json* href = jsonread::Find(link, "href");
    if (href == nullptr || !href->is_string()) continue;
    urls.push_back(href->get<std::string>());
  }
  return urls;
}

}  // namespace

errors::Result<RevisionInfo> VuveDUWebhookHandler::AffectedRevisionInfo(
    const gitwebhook::Payload& payload) {
  using namespace gitwebhook;
  RevisionInfo info;
  // The payload holds one alternative and get_if gives null for the others, so at most one of
  // these branches is entered.
  if (const auto* p = std::get_if<GitHubPushPayload>(&payload)) {
    return PushInfo(p->repository.html_url, p->ref, p->before, p->after,
                    p->repository.default_branch, p->commits);
  }
  if (const auto* p = std::get_if<GitLabTagPushPayload>(&payload)) {
    return PushInfo(p->project.web_url, p->ref, p->before, p->after, p->project.default_branch,
                    p->commits);
  }
  if (const auto* p = std::get_if<GitLabPushPayload>(&payload)) {
    return PushInfo(p->project.web_url, p->ref, p->before, p->after, p->project.default_branch,
                    p->commits);
  }
  if (const auto* p = std::get_if<GogsPushPayload>(&payload)) {
    if (p->repository) {
      return PushInfo(p->repository->html_url, p->ref, p->before, p->after,
                      p->repository->default_branch, p->commits);
    }
    // Without a repository there is no web URL to report and no default branch to compare with, so
    // web_urls stays empty and touched_head false.
    info.revision = ParseRevision(p->ref);
    info.commit_before = ParseRevision(p->before);
    info.commit_after = ParseRevision(p->after);
    AppendCommitFiles(p->commits, info.changed_files);
    return info;
  }
  if (const auto* p = std::get_if<BitbucketPushPayload>(&payload)) {
    info.web_urls.push_back(p->repository.html_href);
    // A presumption: it stands unless AddBitbucketChanges gets far enough to read the repository's
    // main branch.
    info.touched_head = true;
    if (!p->changes.empty()) {
      const auto& change = p->changes.front();
      if (change.new_) {
        // The name is taken as it stands: ParseRevision would shorten a branch feature/x to x, as
        // it shortens origin/HEAD to HEAD.
        info.revision = change.new_->name;
        info.commit_after = change.new_->target_hash;
      }
      if (change.old) info.commit_before = change.old->target_hash;
    }
    // This must come after the fields above are filled: the lookup reads the web URL, the revision
    // and both commits from `info`.
    if (!settings_->GetWebhookBitbucketUUID().empty()) {
      if (auto st = AddBitbucketChanges(*p, info); !st) return std::unexpected(st.error());
    }
    return info;
  }
  if (const auto* p = std::get_if<BitbucketServerRepositoryReferenceChangedPayload>(&payload)) {
    auto urls = CloneLinkURLs(p->repository.clone_links_json);
    if (!urls) return std::unexpected(urls.error());
    info.web_urls = std::move(*urls);
    // Only the first change is read, and no commits or changed files are filled in for this
    // sender.
    if (!p->changes.empty()) info.revision = ParseRevision(p->changes.front().ref_id);
    info.touched_head = true;
    return info;
  }
  if (const auto* p = std::get_if<AzureDevOpsGitPushPayload>(&payload)) {
    info.web_urls.push_back(p->repository.remote_url);
    if (!p->ref_updates.empty()) {
      const auto& update = p->ref_updates.front();
      info.revision = ParseRevision(update.name);
      info.commit_before = ParseRevision(update.old_object_id);
      info.commit_after = ParseRevision(update.new_object_id);
      // Both names are compared unshortened here, unlike in PushInfo: refs/heads/main equals a
      // default branch given as refs/heads/main, not one given as main.
      info.touched_head = update.name == p->repository.default_branch;
    }
    return info;
  }
  // Pings and other events name no push.
  return info;
}

// The first stored repository in list order that names the same URL wins. Finding none is no
// error: the result then carries the URL alone, without credentials. Only a failed listing is an
// error.
errors::Result<v1alpha1::Repository> VuveDUWebhookHandler::LookupRepository(
    const context::Context& ctx, const std::string& url) {
  auto repos = db_->ListRepositories(ctx);
  if (!repos) return errors::Fail(errors::Wrap(repos.error(), "error listing repositories"));
  for (auto& repo : *repos) {
    if (git::SameURL(repo.repo, url)) {
      log::Debugf("found a matching repository for URL %s", http::RedactURL(url));
      // Moving the element out is fine because the list is discarded on return.
      return std::move(repo);
    }
  }
  log::Debugf("no bitbucket repository configured for URL %s, initializing with empty bearer token",
              http::RedactURL(url));
  v1alpha1::Repository repo;
  repo.repo = url;
  return repo;
}

// Fails only for a diffstat path that is not text. The other obstacles end the lookup or one step
// of it with success, so the push is still handled with what the payload itself said.
errors::Status VuveDUWebhookHandler::AddBitbucketChanges(
    const gitwebhook::BitbucketPushPayload& push, RevisionInfo& info) {
  const auto& repository = push.repository;
  // The API root is what remains of the repository's own link: with the full name team/app, a path
  // /2.0/repositories/team/app becomes /2.0.
  const std::string base_url =
      RemoveAll(repository.self_href, "/repositories/" + repository.full_name);
  // The payload, authenticated by the hook's UUID alone, names both the API address and the
  // stored repository whose credentials would go there: they go to Bitbucket's own API only.
  if (!scm::OnPublicEndpoint(scm::Service::kBitbucketCloud, base_url)) {
    log::Warnf(
        "Bitbucket API base URL '%s' of the payload is not %s: skipping the changed-files lookup",
        http::RedactURL(base_url), scm::PublicEndpoint(scm::Service::kBitbucketCloud));
    return {};
  }
  if (db_ == nullptr) return {};
  // The deadline covers the repository listing and both API calls together: a listing that takes 4
  // s leaves them 6 s. As a child of ctx_, the context also ends when the handler goes.
  auto [ctx, cancel] = context::WithTimeout(ctx_, kBitbucketTimeout);
  // Releases the deadline's context on every way out, the early returns included.
  struct Cancel {
    context::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};

  // Stored repositories are looked up by the web URL, not by the API address.
  const std::string web_url = info.web_urls.empty() ? std::string() : info.web_urls.front();
  auto stored = LookupRepository(ctx, web_url);
  if (!stored) {
    log::Warnf("error trying to find a matching repo for URL %s: %v", http::RedactURL(web_url),
               stored.error());
    return {};
  }

  // The client, with the stored repository's credentials.
  auto client = [&]() -> errors::Result<std::unique_ptr<scm::BitbucketCloudClient>> {
    const std::string shown = http::RedactURL(stored->repo);
    errors::Result<std::unique_ptr<scm::BitbucketCloudClient>> made;
    // Both parts are needed for basic auth; a user name or password alone falls through to the
    // bearer token branch.
    if (!stored->username.empty() && !stored->password.empty()) {
      log::Debugf("fetched user/password for repository URL '%s', initializing basic auth client",
                  shown);
      // With this user name Bitbucket takes the password as an access token, so it is sent as a
      // bearer token and not as basic auth.
      if (stored->username == "x-token-auth") {
        made = scm::BitbucketCloudClient::NewOAuthBearerToken(stored->password);
        if (!made) {
          return errors::Fail(errors::Wrap(
              made.error(), "error creating BitBucket Cloud client with oauth bearer token"));
        }
      } else {
        made = scm::BitbucketCloudClient::NewBasicAuth(stored->username, stored->password);
        if (!made) {
          return errors::Fail(
              errors::Wrap(made.error(), "error creating BitBucket Cloud client with basic auth"));
        }
      }
    } else {
      if (!stored->bearer_token.empty()) {
        log::Debugf(
            "fetched bearer token for repository URL '%s', initializing bearer token auth based "
            "client",
            shown);
      } else {
        log::Debugf("no credentials available for repository URL '%s', initializing no auth client",
                    shown);
      }
      // Serves both cases above: with no stored token the empty string is passed on.
      made = scm::BitbucketCloudClient::NewOAuthBearerToken(stored->bearer_token);
      if (!made) {
        return errors::Fail(errors::Wrap(
            made.error(), "error creating BitBucket Cloud client with oauth bearer token"));
      }
    }
    // The client carries credentials from here on, so it is pointed at the very base_url that
    // passed the endpoint check, before its first call.
    if (!(*made)->SetApiBaseURL(base_url)) {
      return errors::Fail("failed to parse bitbucket api base URL '{}'", http::RedactURL(base_url));
    }
    return made;
  }();
  if (!client) {
    log::Warnf("error creating Bitbucket client for repo %s: %v", repository.name, client.error());
    return {};
  }
  log::Debugf("created bitbucket client with base URL '%s'", (*client)->api_base_url());

  // The full name without the slug is the owner: team/app with the name app gives team.
  const std::string owner = RemoveAll(repository.full_name, "/" + repository.name);
  const std::string& slug = repository.name;
  // For the commits a1 and b2 the spec reads a1..b2.
  const std::string spec = info.commit_before + ".." + info.commit_after;

  // The changed files, from the diff statistics.
  log::Debugf("invoking diffstat call with parameters: [Owner:%s, RepoSlug:%s, Spec:%s]", owner,
              slug, spec);
  auto stat = (*client)->GetDiffStat(
      ctx, {.owner = owner, .repo_slug = slug, .spec = spec, .renames = true});
  // A failed diffstat does not end the lookup: changed_files stays as it was and the main branch
  // is still checked below.
  if (!stat) {
    log::Warnf("error fetching changed files using bitbucket diffstat api: %v",
               errors::Wrap(stat.error(), "error getting the diffstat"));
  } else {
    // Paths are gathered apart and appended after the loop, so a malformed entry leaves
    // info.changed_files untouched.
    std::vector<std::string> files;
    files.reserve(stat->size());
    for (const auto& entry : *stat) {
      const nlohmann::json* path = jsonread::Find(entry, {"new", "path"});
      if (path == nullptr || path->is_null()) {
        // An entry without a new path, such as a deleted file, still adds an empty string: three
        // entries with one deletion give three elements.
        files.emplace_back();
        continue;
      }
      if (!path->is_string()) {
        return errors::Fail("new path of a diffstat entry is not text: {}", path->dump());
      }
      files.push_back(path->get<std::string>());
    }
    log::Debugf("changed files for spec %s: %v", spec, files);
    info.changed_files.insert(info.changed_files.end(), files.begin(), files.end());
  }

  // Whether the push went to the main branch.
  auto repo = (*client)->GetRepository(ctx, owner, slug);
  if (!repo) {
    log::Warnf("error fetching bitbucket repo details: %v", repo.error());
    // With the main branch unknown the push counts as touching it, so sources that follow HEAD are
    // treated as changed.
    info.touched_head = true;
  } else {
    info.touched_head = info.revision == repo->main_branch;
  }
  return {};
}

}  // namespace vuvedu::webhook
