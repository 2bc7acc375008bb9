/*
 * Builds the JSON text of webhook push, ping and system events from a few values the caller gives,
 * and fills the remaining members with fixed sample data. A builder assembles an nlohmann::json
 * value and returns its dump; one returns a fixed literal instead. Those that take a Push derive
 * the repository's name and path from its web URL through PathOf and NameOf, and the GitHub and
 * Gogs bodies share GitCommits. No state is kept between calls, so the builders may run in any
 * order. HMAC comes last: it signs bytes, so it has to be given the very string that is sent as
 * the body.
 */
#include "test/webhookpayloads/payloads.h"

#include <nlohmann/json.hpp>

#include "util/exec/exec.h"

namespace vuvedu::testhooks {
namespace {

using json = nlohmann::json;

// "https://host/org/repo" -> "org/repo", "repo".
std::string PathOf(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "" : url.substr(slash + 1);
}
// Takes what follows the last slash of the path, so a nested "group/sub/repo" gives "repo". A path
// without a slash is returned whole, which also covers the empty path of a bare host.
std::string NameOf(const std::string& url) {
  std::string path = PathOf(url);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// nlohmann::json turns a braced list into an object when its elements are all pairs that begin
// with a string, and into an array otherwise. The builders below rely on this for their objects
// and write json::array where an array must come out whatever it holds.
json Person() {
  return {{"name", "Dana Developer"}, {"email", "dana@example.com"}, {"username", "dana"}};
}

// The name, path and links follow from `url`, so a receiver that compares them finds them
// consistent. `url` must come without ".git" and without a trailing slash: the suffix is appended
// here, and a trailing slash would leave the name empty.
json GitHubRepository(const std::string& url, const std::string& default_branch) {
  return {{"id", 1296269},
          {"node_id", "MDEwOlJlcG9zaXRvcnkxMjk2MjY5"},
          {"name", NameOf(url)},
          {"full_name", PathOf(url)},
          {"private", false},
          {"owner", {{"login", "org"}, {"id", 1}, {"type", "Organization"}}},
          {"html_url", url},
          {"description", "Deployment manifests"},
          {"fork", false},
          {"url", "https://api.github.com/repos/" + PathOf(url)},
          {"clone_url", url + ".git"},
          {"ssh_url", "git@github.com:" + PathOf(url) + ".git"},
          {"size", 108},
          {"stargazers_count", 80},
          {"default_branch", default_branch},
          {"topics", json::array({"gitops", "kubernetes"})},
          {"pushed_at", 1714566600}};
}

// Keeps the order of `commits`. The commit's id also serves as its tree id, and the file lists are
// copied as given, so a test steers which paths count as changed through them.
json GitCommits(const std::vector<Commit>& commits, const std::string& url) {
  // Starting from an explicit array makes an empty push yield [], where a default json value would
  // be written as null.
  json out = json::array();
  for (const auto& c : commits) {
    out.push_back({{"id", c.id},
                   {"tree_id", c.id},
                   {"distinct", true},
                   {"message", c.message},
                   {"timestamp", "2024-05-01T12:30:00+02:00"},
                   {"url", url + "/commit/" + c.id},
                   {"author", Person()},
                   {"committer", Person()},
                   {"added", c.added},
                   {"removed", c.removed},
                   {"modified", c.modified}});
  }
  return out;
}

}  // namespace

// The last element of `push.commits` becomes the head commit, so callers list the newest commit
// last and normally give it the id held in `after`. An empty list gives "commits": [] and
// "head_commit": null. The created, deleted and forced flags are constants and do not follow from
// `before` and `after`.
std::string GitHubPush(const Push& push) {
  // The compare link shortens both hashes to 12 characters; substr accepts shorter strings and
  // then takes them whole, so brief test hashes work too. For the head commit GitCommits is run on
  // a one-element list and its first entry taken, which gives it the same form as in "commits".
  json body = {
      {"ref", push.ref},
      {"before", push.before},
      {"after", push.after},
      {"repository", GitHubRepository(push.web_url, push.default_branch)},
      {"pusher", {{"name", "dana"}, {"email", "dana@example.com"}}},
      {"sender", {{"login", "dana"}, {"id", 6752317}, {"type", "User"}}},
      {"created", false},
      {"deleted", false},
      {"forced", false},
      {"base_ref", nullptr},
      {"compare",
       push.web_url + "/compare/" + push.before.substr(0, 12) + "..." + push.after.substr(0, 12)},
      {"commits", GitCommits(push.commits, push.web_url)},
      {"head_commit",
       push.commits.empty() ? json(nullptr) : GitCommits({push.commits.back()}, push.web_url)[0]},
  };
  // dump() without arguments writes compact text, and nlohmann::json keeps object keys sorted, so
  // the members appear in alphabetical order and not as listed above. Equal input gives equal
  // bytes. By default it throws on strings that are not valid UTF-8.
  return body.dump();
}

// Has a repository but no reference or commits, so it exercises a receiver that must answer
// without finding a change. The default branch is fixed to "main".
std::string GitHubPing(const std::string& web_url) {
  json body = {{"zen", "Keep it logically awesome."},
               {"hook_id", 30},
               {"hook",
                {{"type", "Repository"},
                 {"id", 30},
                 {"name", "web"},
                 {"active", true},
                 {"events", json::array({"push"})},
                 {"config", {{"content_type", "json"}, {"insecure_ssl", "0"}}}}},
               {"repository", GitHubRepository(web_url, "main")},
               {"sender", {{"login", "dana"}, {"id", 6752317}}}};
  return body.dump();
}

// `tag` changes the event kind and the "message" member but not the reference: a caller that sets
// it also passes a `ref` such as "refs/tags/v1.0.0".
std::string GitLabPush(const Push& push, bool tag, bool system) {
  const std::string kind = tag ? "tag_push" : "push";
  json project = {{"id", 15},
                  {"name", NameOf(push.web_url)},
                  {"description", "Deployment manifests"},
                  {"web_url", push.web_url},
                  {"avatar_url", nullptr},
                  {"git_ssh_url", "git@gitlab.example.com:" + PathOf(push.web_url) + ".git"},
                  {"git_http_url", push.web_url + ".git"},
                  {"namespace", "org"},
                  {"visibility_level", 0},
                  {"path_with_namespace", PathOf(push.web_url)},
                  {"default_branch", push.default_branch}};
  // Built here and not by GitCommits because the members differ: there is a title, the author has
  // no username, and the commit link contains "/-/". The title is the full message, which matches
  // a one-line message.
  json commits = json::array();
  for (const auto& c : push.commits) {
    commits.push_back({{"id", c.id},
                       {"message", c.message},
                       {"title", c.message},
                       {"timestamp", "2024-05-01T12:30:00+02:00"},
                       {"url", push.web_url + "/-/commit/" + c.id},
                       {"author", {{"name", "Dana Developer"}, {"email", "dana@example.com"}}},
                       {"added", c.added},
                       {"modified", c.modified},
                       {"removed", c.removed}});
  }
  json body = {{"object_kind", kind},
               {"before", push.before},
               {"after", push.after},
               {"ref", push.ref},
               {"ref_protected", true},
               {"checkout_sha", push.after},
               {"user_id", 4},
               {"user_name", "Dana Developer"},
               {"user_username", "dana"},
               {"project_id", 15},
               {"project", project},
               {"commits", commits},
               {"total_commits_count", push.commits.size()},
               {"repository",
                {{"name", NameOf(push.web_url)},
                 {"url", push.web_url + ".git"},
                 {"homepage", push.web_url},
                 {"visibility_level", 0}}}};
  // A branch push carries "message" as null, while a tag push lacks the member altogether, so
  // parsers meet both forms.
  if (!tag) body["message"] = nullptr;
  // A system hook body names the event twice. With `tag` and `system` both set, "object_kind" and
  // "event_name" are both "tag_push"; without `system` the second member is absent.
  if (system) body["event_name"] = kind;
  return body.dump();
}

// Apart from the event name the body is constant. It has no "object_kind", reference or commits,
// so a receiver can tell the event from "event_name" alone.
std::string GitLabSystemEvent(const std::string& event_name) {
  json body = {{"created_at", "2024-05-01T12:30:00Z"},
               {"updated_at", "2024-05-01T12:30:00Z"},
               {"event_name", event_name},
               {"name", "StoreCloud"},
               {"owner_email", "johnsmith@example.com"},
               {"owner_name", "John Smith"},
               {"path", "storecloud"},
               {"path_with_namespace", "jsmith/storecloud"},
               {"project_id", 74},
               {"project_visibility", "private"}};
  return body.dump();
}

std::string BitbucketPush(const BitbucketCloudPush& push) {
  // "workspace/repo" has its slash at 9, so the slug is the text from 10, "repo". Without a slash
  // find returns npos, and npos + 1 wraps to 0, which makes the whole name the slug.
  auto slash = push.full_name.find('/');
  const std::string slug = push.full_name.substr(slash + 1);
  json repository = {
      {"type", "repository"},
      {"full_name", push.full_name},
      {"links",
       {{"self", {{"href", push.api_url}}},
        {"html", {{"href", push.html_url}}},
        {"avatar", {{"href", push.html_url + "/avatar/32/"}}}}},
      {"name", slug},
      {"scm", "git"},
      {"website", nullptr},
      {"owner", {{"display_name", "Team"}, {"type", "team"}, {"uuid", "{0f2ea8c2}"}}},
      {"is_private", true},
      {"uuid", "{3b3d8c1e-4ac7-4a67-9b0b-3a9b6a4b1e71}"}};
  // Describes one update of an existing branch: both sides carry the same branch name and differ
  // in their hashes. Only the new target has an author.
  json change = {
      {"old",
       {{"name", push.branch},
        {"type", "branch"},
        {"target", {{"type", "commit"}, {"hash", push.old_hash}, {"message", "Earlier work"}}}}},
      {"new",
       {{"name", push.branch},
        {"type", "branch"},
        {"target",
         {{"type", "commit"},
          {"hash", push.new_hash},
          {"message", "Update the configuration"},
          {"author", {{"raw", "Dana Developer <dana@example.com>"}}}}}}},
      {"created", false},
      {"forced", false},
      {"closed", false},
      {"truncated", false},
      {"commits", json::array({{{"hash", push.new_hash}, {"type", "commit"}}})}};
  // With `no_changes` the change built above is left out and "changes" is an empty array, not a
  // missing member, so receivers that read the first element are tested on having none.
  json body = {{"actor", {{"display_name", "Dana Developer"}, {"type", "user"}}},
               {"repository", repository},
               {"push", {{"changes", push.no_changes ? json::array() : json::array({change})}}}};
  return body.dump();
}

// Project key and slug are fixed, so the clone links are what ties the body to a particular
// repository. They keep the caller's order, and an empty list gives an empty "clone" array.
std::string BitbucketServerRefsChanged(const std::vector<CloneLink>& clone, const std::string& ref,
                                       const std::string& from_hash, const std::string& to_hash) {
  json links = json::array();
  for (const auto& l : clone) links.push_back({{"href", l.href}, {"name", l.name}});
  // The prefix "refs/heads/" has 11 characters, so "refs/heads/main" is displayed as "main". Any
  // other reference, such as "refs/tags/v1", is displayed in full, and its type is still "BRANCH".
  std::string display = ref.starts_with("refs/heads/") ? ref.substr(11) : ref;
  json body = {
      {"eventKey", "repo:refs_changed"},
      {"date", "2024-05-01T12:30:00+0200"},
      {"actor", {{"name", "dana"}, {"emailAddress", "dana@example.com"}, {"id", 1}}},
      {"repository",
       {{"slug", "repo"},
        {"id", 84},
        {"name", "repo"},
        {"scmId", "git"},
        {"state", "AVAILABLE"},
        {"forkable", true},
        {"project", {{"key", "PRJ"}, {"id", 84}, {"name", "Project"}, {"type", "NORMAL"}}},
        {"public", false},
        {"links",
         {{"clone", links},
          {"self",
           json::array(
               {{{"href", "https://bitbucket.example.com/projects/PRJ/repos/repo/browse"}}})}}}}},
      {"changes", json::array({{{"ref", {{"id", ref}, {"displayId", display}, {"type", "BRANCH"}}},
                                {"refId", ref},
                                {"fromHash", from_hash},
                                {"toHash", to_hash},
                                {"type", "UPDATE"}}})}};
  return body.dump();
}

// Names neither an event nor a repository, so a receiver cannot classify it from the body.
std::string BitbucketServerPing() { return R"({"test": true})"; }

// The compare link holds both hashes in full, unlike the shortened ones of GitHubPush.
std::string GogsPush(const Push& push, bool with_repository) {
  json body = {{"ref", push.ref},
               {"before", push.before},
               {"after", push.after},
               {"compare_url", push.web_url + "/compare/" + push.before + "..." + push.after},
               {"commits", GitCommits(push.commits, push.web_url)},
               {"pusher", {{"id", 1}, {"username", "dana"}, {"email", "dana@example.com"}}},
               {"sender", {{"id", 1}, {"username", "dana"}}}};
  // The member is added after construction so that without it the key is absent, not null.
  if (with_repository) {
    body["repository"] = {
        {"id", 3},
        {"owner", {{"id", 1}, {"username", "org"}}},
        {"name", NameOf(push.web_url)},
        {"full_name", PathOf(push.web_url)},
        {"description", ""},
        {"private", false},
        {"fork", false},
        {"html_url", push.web_url},
        {"ssh_url", "ssh://git@gogs.example.com/" + PathOf(push.web_url) + ".git"},
        {"clone_url", push.web_url + ".git"},
        {"default_branch", push.default_branch},
        {"created_at", "2024-05-01T12:30:00Z"}};
  }
  return body.dump();
}

// Does not read `push.commits`: the one commit listed is made from `after`. Since Push defaults
// `default_branch` to the short "main", a caller that needs the full reference here has to set it.
std::string AzureDevOpsPush(const Push& push) {
  json body = {
      {"subscriptionId", "00000000-0000-0000-0000-000000000000"},
      {"notificationId", 3},
      {"id", "03c164c2-8912-4d5e-8009-3707d5f83734"},
      {"eventType", "git.push"},
      {"publisherId", "tfs"},
      {"message", {{"text", "Dana pushed updates to the repository."}}},
      {"detailedMessage", {{"text", "Dana pushed a commit."}}},
      {"resource",
       {{"commits", json::array({{{"commitId", push.after}, {"comment", "Update"}}})},
        {"refUpdates",
         json::array(
             {{{"name", push.ref}, {"oldObjectId", push.before}, {"newObjectId", push.after}}})},
        {"repository",
         {{"id", "278d5cd2-584d-4b63-824a-2ba458937249"},
          {"name", NameOf(push.web_url)},
          {"url", "https://dev.azure.com/org/_apis/git/repositories/278d5cd2"},
          {"project", {{"id", "6ce954b1"}, {"name", "Project"}, {"state", "wellFormed"}}},
          {"defaultBranch", push.default_branch},
          {"remoteUrl", push.web_url}}},
        {"pushedBy", {{"displayName", "Dana Developer"}, {"uniqueName", "dana@example.com"}}},
        {"pushId", 14},
        {"date", "2024-05-01T12:30:00Z"}}},
      {"resourceVersion", "1.0"},
      {"createdDate", "2024-05-01T12:30:01Z"}};
  return body.dump();
}

// The body goes through standard input and not through the arguments, so its length and line
// breaks do not affect the command line. The result has no "sha256=" or similar prefix; callers
// add what the sender's header uses.
std::string HMAC(const std::string& digest, const std::string& secret, const std::string& body) {
  auto out = exec::Run(
      {.program = "openssl", .args = {"dgst", "-" + digest, "-hmac", secret}, .stdin_data = body});
  if (!out) return "";
  // openssl prints a label before the digits, as in "(stdin)= ab12". Cutting behind the last "= "
  // works whatever the label says, because hex digits contain no equals sign. Output without that
  // mark gives "", as a failed run does.
  auto eq = out->rfind("= ");
  if (eq == std::string::npos) return "";
  // The line end has to go, or the value would not equal a signature computed elsewhere: "ab12\n"
  // becomes "ab12".
  std::string hex = out->substr(eq + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

}  // namespace vuvedu::testhooks
