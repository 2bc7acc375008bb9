// Push notifications as the six Git hosting services send them, for tests: bodies in each
// sender's published payload format (members a receiver does not read included, so that
// parsers are seen skipping them), and their signatures made by the `openssl` program.
//
//   testhooks::Push push{.web_url = "https://github.com/org/repo", .ref = "refs/heads/main",
//                        .before = sha1, .after = sha2, .default_branch = "main",
//                        .commits = {{.id = sha2, .modified = {"app/values.yaml"}}}};
//   std::string body = testhooks::GitHubPush(push);
//   std::string sig = "sha256=" + testhooks::HMAC("sha256", "s3cret", body);
#pragma once

#include <string>
#include <vector>

namespace vuvedu::testhooks {

struct Commit {
  std::string id;
  std::string message = "Update the configuration";
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> removed;
};

struct Push {
  std::string web_url;  // the repository's web page
  std::string ref;      // "refs/heads/main", "refs/tags/v1.0.0"
  std::string before;
  std::string after;
  std::string default_branch = "main";
  std::vector<Commit> commits;
};

// "push" and "ping" (X-GitHub-Event).
std::string GitHubPush(const Push& push);
std::string GitHubPing(const std::string& web_url);
// "Push Hook" / "Tag Push Hook" bodies; with `system`, the body a system hook sends for the
// same event (X-Gitlab-Event "System Hook").
std::string GitLabPush(const Push& push, bool tag = false, bool system = false);
// Another system hook event ("project_create" and the like).
std::string GitLabSystemEvent(const std::string& event_name);
// "repo:push" of Bitbucket Cloud; `api_url` is the repository's links.self.href.
struct BitbucketCloudPush {
  std::string full_name;  // "workspace/slug"
  std::string html_url;
  std::string api_url;
  std::string branch;
  std::string old_hash;
  std::string new_hash;
  bool no_changes = false;
};
std::string BitbucketPush(const BitbucketCloudPush& push);
// "repo:refs_changed" of Bitbucket Server with the given clone links (name, href) and
// reference; "diagnostics:ping".
struct CloneLink {
  std::string name;
  std::string href;
};
std::string BitbucketServerRefsChanged(const std::vector<CloneLink>& clone, const std::string& ref,
                                       const std::string& from_hash, const std::string& to_hash);
std::string BitbucketServerPing();
// "push" of Gogs; without `with_repository` the payload has no repository.
std::string GogsPush(const Push& push, bool with_repository = true);
// "git.push" of Azure DevOps: `push.web_url` is the remote URL, `ref` the updated reference and
// `default_branch` given in full ("refs/heads/main").
std::string AzureDevOpsPush(const Push& push);

// The hex HMAC of `body` under `secret` with `digest` ("sha1", "sha256"), as
// `openssl dgst -<digest> -hmac <secret>` prints it; "" when openssl fails.
std::string HMAC(const std::string& digest, const std::string& secret, const std::string& body);

}  // namespace vuvedu::testhooks
