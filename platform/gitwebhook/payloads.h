// The payloads the parsers return: the members of each sender's published payload format that
// a receiver of pushes reads (where the push went, which commits it moved, which files they
// touched), under the senders' own names. Members a sender leaves out or sends as null stay
// empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vuvedu::platform::gitwebhook {

// --- GitHub ("X-GitHub-Event") -------------------------------------------------------------

struct GitHubRepository {
  std::int64_t id = 0;
  std::string name;
  std::string full_name;
  std::string html_url;
  std::string clone_url;
  std::string ssh_url;
  std::string default_branch;
};

struct GitHubCommit {
  std::string id;
  std::string message;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> modified;
};

// "push": one push to a branch or tag.
struct GitHubPushPayload {
  std::string ref;     // "refs/heads/main"
  std::string before;  // commit SHAs
  std::string after;
  bool created = false;
  bool deleted = false;
  bool forced = false;
  GitHubRepository repository;
  std::vector<GitHubCommit> commits;
};

// "ping": sent once when a hook is created.
struct GitHubPingPayload {
  std::string zen;
  std::int64_t hook_id = 0;
  GitHubRepository repository;
};

// --- GitLab ("X-Gitlab-Event") -------------------------------------------------------------

struct GitLabProject {
  std::int64_t id = 0;
  std::string name;
  std::string path_with_namespace;
  std::string web_url;
  std::string git_http_url;
  std::string git_ssh_url;
  std::string default_branch;
};

struct GitLabCommit {
  std::string id;
  std::string message;
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> removed;
};

// The common shape of push and tag push events.
struct GitLabPushEvent {
  std::string object_kind;  // "push", "tag_push"
  std::string event_name;   // the same, in system hooks
  std::string ref;          // "refs/heads/main", "refs/tags/v1.0.0"
  std::string before;
  std::string after;
  std::string checkout_sha;
  GitLabProject project;
  std::vector<GitLabCommit> commits;
  std::int64_t total_commits_count = 0;
};

// "Push Hook", or a system hook whose event is "push".
struct GitLabPushPayload : GitLabPushEvent {};
// "Tag Push Hook", or a system hook whose event is "tag_push".
struct GitLabTagPushPayload : GitLabPushEvent {};
// Any other system hook event (project created, user added, ...): only its name.
struct GitLabSystemEventPayload {
  std::string event_name;
};

// --- Bitbucket Cloud ("X-Event-Key" with "X-Hook-UUID") ---------------------------------------

struct BitbucketRepository {
  std::string name;       // the slug
  std::string full_name;  // "workspace/slug"
  std::string uuid;
  std::string self_href;  // links.self.href: the repository in the REST API
  std::string html_href;  // links.html.href: the repository's web page
};

struct BitbucketRef {
  std::string type;  // "branch", "tag"
  std::string name;
  std::string target_hash;  // target.hash
};

struct BitbucketChange {
  std::optional<BitbucketRef> new_;  // absent when the reference was deleted
  std::optional<BitbucketRef> old;   // absent when it was created
  bool created = false;
  bool closed = false;
  bool forced = false;
};

// "repo:push".
struct BitbucketPushPayload {
  BitbucketRepository repository;
  std::vector<BitbucketChange> changes;  // push.changes
};

// --- Bitbucket Server ("X-Event-Key") -------------------------------------------------------

struct BitbucketServerRepository {
  std::string slug;
  std::int64_t id = 0;
  std::string name;
  std::string project_key;  // project.key
  // links.clone as sent (JSON text, empty when absent): a list of {"href", "name"} entries,
  // kept unchecked because senders differ in what else they put there.
  std::string clone_links_json;
};

struct BitbucketServerChange {
  std::string ref_id;      // ref.id: "refs/heads/main"
  std::string display_id;  // ref.displayId: "main"
  std::string ref_type;    // ref.type: "BRANCH", "TAG"
  std::string from_hash;
  std::string to_hash;
  std::string type;  // "ADD", "UPDATE", "DELETE"
};

// "repo:refs_changed".
struct BitbucketServerRepositoryReferenceChangedPayload {
  std::string event_key;
  BitbucketServerRepository repository;
  std::vector<BitbucketServerChange> changes;
};

// "diagnostics:ping": the server's connection test.
struct BitbucketServerDiagnosticsPingPayload {};

// --- Gogs ("X-Gogs-Event") -----------------------------------------------------------------

struct GogsRepository {
  std::int64_t id = 0;
  std::string name;
  std::string full_name;
  std::string html_url;
  std::string clone_url;
  std::string ssh_url;
  std::string default_branch;
};

struct GogsCommit {
  std::string id;
  std::string message;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> modified;
};

// "push".
struct GogsPushPayload {
  std::string ref;
  std::string before;
  std::string after;
  std::optional<GogsRepository> repository;  // absent when the sender sent none
  std::vector<GogsCommit> commits;
};

// --- Azure DevOps ("X-Vss-Activityid") --------------------------------------------------------

struct AzureDevOpsRefUpdate {
  std::string name;  // "refs/heads/main"
  std::string old_object_id;
  std::string new_object_id;
};

struct AzureDevOpsRepository {
  std::string id;
  std::string name;
  std::string remote_url;
  std::string default_branch;  // "refs/heads/main"
};

// Event type "git.push".
struct AzureDevOpsGitPushPayload {
  std::string event_type;
  std::vector<AzureDevOpsRefUpdate> ref_updates;  // resource.refUpdates
  AzureDevOpsRepository repository;               // resource.repository
};

// Any payload of any sender.
using Payload =
    std::variant<GitHubPushPayload, GitHubPingPayload, GitLabPushPayload, GitLabTagPushPayload,
                 GitLabSystemEventPayload, BitbucketPushPayload,
                 BitbucketServerRepositoryReferenceChangedPayload,
                 BitbucketServerDiagnosticsPingPayload, GogsPushPayload, AzureDevOpsGitPushPayload>;

}  // namespace vuvedu::platform::gitwebhook
