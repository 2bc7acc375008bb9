/*
 * Answers the REST calls of five source-hosting services over HTTPS from one in-memory data set.
 * Serve takes the lock, records the request and lets an override reply first; otherwise it splits
 * the target into path segments and query values and passes them to the handler of the configured
 * host. The handlers match segments against route prefixes, look up repositories, branches and
 * files in the data, and render them in that service's JSON, paging and error shapes. They keep no
 * state of their own; the request log and the override are shared between calls and guarded by one
 * mutex.
 */
#include "test/fakescm/fakescm.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/http/http.h"

namespace vuvedu::fakescm {
namespace {

using nlohmann::json;

// `extra` takes whole header lines such as "X-Page: 2". They are views, so the strings behind them
// must live until this call returns, which is why GitLabPage holds its headers in named variables.
std::string Answer(int status, const json& body,
                   std::initializer_list<std::string_view> extra = {}) {
  return loopback::Response(status, "application/json", body.dump(), extra);
}

// Decodes %XX with hex digits of either case and copies everything else: "a%2Fb" becomes "a/b",
// while the malformed "%zz" and the cut-off "50%" stay as they are. A "+" is not turned into a
// space.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A request target taken apart. A query key maps to a list because it may occur more than once,
// and a segment may itself contain "/" if the request had it as %2F.
struct Target {
  std::vector<std::string> seg;  // decoded path segments, no empty first one
  std::map<std::string, std::vector<std::string>> query;

  // Gives the first value of a repeated key. A missing key and an empty value both come back as
  // ""; use Has where the difference matters.
  std::string Q(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? "" : it->second.front();
  }
  bool Has(const std::string& key) const { return query.contains(key); }
  // Segments from `from` joined by "/".
  std::string Rest(std::size_t from) const {
    std::string out;
    for (std::size_t i = from; i < seg.size(); ++i) out += (i > from ? "/" : "") + seg[i];
    return out;
  }
};

// Splits the path at "/" first and decodes each piece afterwards. The order matters for GitLab,
// where "/api/v4/projects/acme%2Fweb" must give four segments, the last being "acme/web"; decoding
// first would give five.
Target ParseTarget(std::string_view target) {
  Target t;
  std::string_view path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string_view::npos) {
    for (auto& [k, v] : http::ParseQuery(target.substr(q + 1))) t.query[k].push_back(v);
  }
  std::size_t start = 1;
  // With "<=" a path that ends in "/" gets an empty last segment: "/a/" gives "a" and "". Handlers
  // that test seg.size() therefore see "/a" and "/a/" as different routes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    t.seg.push_back(PercentDecode(path.substr(start, end - start)));
    start = end + 1;
  }
  return t;
}

// A prefix match in which "*" stands for exactly one segment of any content. Longer paths match
// too, so callers add a seg.size() test where the length must be exact. A true result also means
// that seg has at least as many entries as the prefix, which the handlers rely on when they index
// it.
bool Is(const Target& t, std::initializer_list<std::string_view> prefix) {
  if (t.seg.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (auto p : prefix) {
    if (p != "*" && t.seg[i] != p) return false;
    ++i;
  }
  return true;
}

// A boolean query value as GitLab reads it ("true", "True", "1", "yes", ...).
bool Truthy(std::string value, bool fallback) {
  // A missing parameter arrives here as "" and takes the fallback; a word outside the list below
  // counts as false, whatever the fallback is.
  if (value.empty()) return fallback;
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "true" || value == "t" || value == "1" || value == "yes" || value == "y" ||
         value == "on";
}

// The slug is optional in the data; without one the name serves as the slug.
std::string SlugOf(const Repo& r) { return r.slug.empty() ? r.name : r.slug; }

// The result points into r.branches, so it is valid only while the repository is left unchanged.
// Names are compared whole: "refs/heads/main" does not find "main".
const Branch* FindBranch(const Repo& r, std::string_view name) {
  for (const auto& b : r.branches) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

bool IsFile(const Repo& r, const std::string& path) { return r.files.contains(path); }

// Directories are not stored; a path is one if some file lies below it. With the file
// "src/main.cc", "src" is a directory but "sr" is not, because the character after the prefix must
// be "/". The empty path is the root and exists even in a repository without files.
bool IsDir(const Repo& r, const std::string& path) {
  if (path.empty()) return true;
  for (const auto& f : r.files) {
    if (f.size() > path.size() && f.starts_with(path) && f[path.size()] == '/') return true;
  }
  return false;
}

// stoi throws on text without a leading number and on values too large for int, and both give the
// fallback. Trailing text is ignored, so "12abc" is 12.
int ToInt(const std::string& s, int fallback) {
  if (s.empty()) return fallback;
  try {
    return std::stoi(s);
  } catch (...) {
    return fallback;
  }
}

// One page [start, start + size) of `all`.
json Slice(const json& all, std::size_t start, std::size_t size) {
  // Set to an array up front so that a page past the end is sent as [] and not as null.
  json out = json::array();
  for (std::size_t i = start; i < all.size() && i < start + size; ++i) out.push_back(all[i]);
  return out;
}

// ---- GitLab -------------------------------------------------------------------------------

json GitLabProject(const Repo& r) {
  // The display name differs from "path", so a client that builds a repository path from "name"
  // ends up with one that find_project does not match.
  return {{"id", r.id},
          {"path", r.name},
          {"name", r.name + " (display)"},
          {"path_with_namespace", r.org + "/" + r.name},
          {"namespace", {{"full_path", r.org}}},
          {"default_branch", r.default_branch},
          {"ssh_url_to_repo", r.ssh_url},
          {"http_url_to_repo", r.http_url},
          {"topics", r.labels},
          {"tag_list", r.tag_list}};
}

// A page of `all` by "page" and "per_page" (GitLab's default 20), with GitLab's paging headers
// and a Link header whose URLs repeat the request's query with another page.
std::string GitLabPage(const Target& t, const json& all, const std::string& self) {
  // The lower bound of 1 also keeps the division for the page count below from dividing by zero
  // when a request says per_page=0.
  const int per_page = std::clamp(ToInt(t.Q("per_page"), 20), 1, 100);
  const int page = std::max(1, ToInt(t.Q("page"), 1));
  const int total = static_cast<int>(all.size());
  // Rounds up: 45 entries at 20 a page give (45 + 19) / 20 = 3, and page 3 holds the last 5. An
  // empty list still counts as one page, so the "last" link never names page 0.
  const int pages = std::max(1, (total + per_page - 1) / per_page);
  json body = Slice(all, static_cast<std::size_t>((page - 1) * per_page),
                    static_cast<std::size_t>(per_page));
  std::string h1 = "X-Page: " + std::to_string(page);
  std::string h2 = "X-Per-Page: " + std::to_string(per_page);
  std::string h3 = "X-Total: " + std::to_string(total);
  std::string h4 = "X-Total-Pages: " + std::to_string(pages);
  // On the last page the header is sent with an empty value, not left out.
  std::string h5 = "X-Next-Page: " + (page < pages ? std::to_string(page + 1) : std::string());
  std::string query;
  // Carries filters such as "topic" and "per_page" over to the linked pages. "page" is skipped
  // because link() appends its own, and repeated keys are written once per value.
  for (const auto& [k, vs] : t.query) {
    if (k == "page") continue;
    for (const auto& v : vs) query += k + "=" + http::QueryEscape(v) + "&";
  }
  auto link = [&](int p, std::string_view rel) {
    return "<" + self + "?" + query + "page=" + std::to_string(p) + ">; rel=\"" + std::string(rel) +
           "\"";
  };
  std::string h6 = "Link: " + link(1, "first") + ", " + link(pages, "last");
  // "next" is missing on the last page and "prev" on the first, so a client that follows links
  // stops by itself.
  if (page < pages) h6 += ", " + link(page + 1, "next");
  if (page > 1) h6 += ", " + link(page - 1, "prev");
  return Answer(200, body, {h1, h2, h3, h4, h5, h6});
}

std::string GitLabNotFound(std::string_view what) {
  return Answer(404, {{"message", std::string("404 ") + std::string(what) + " Not Found"}});
}

// `path` is the request path before decoding. The Link URLs are built from it, so a project given
// as "acme%2Fweb" keeps its %2F there and the next page reaches the same route.
std::string ServeGitLab(const Target& t, const Data& data, const std::string& base,
                        std::string_view path) {
  const std::string self = base + std::string(path);
  // /api/v4/...
  if (!Is(t, {"api", "v4"})) return GitLabNotFound("");
  // A project may be named by its number or by its full path, so "7" and "acme/web" can lead to
  // the same repository. The first match wins.
  auto find_project = [&](const std::string& id) -> const Repo* {
    for (const auto& r : data.repos) {
      if (std::to_string(r.id) == id || r.org + "/" + r.name == id) return &r;
    }
    return nullptr;
  };
  if (Is(t, {"api", "v4", "groups", "*", "projects"}) && t.seg.size() == 5) {
    const std::string group = t.seg[3];
    const bool subgroups = Truthy(t.Q("include_subgroups"), false);
    const bool shared = Truthy(t.Q("with_shared"), true);
    const std::string topic = t.Q("topic");
    json all = json::array();
    bool group_known = false;
    for (const auto& r : data.repos) {
      // The added "/" keeps similar names apart: group "acme" takes in "acme/tools" but not
      // "acme2".
      if (r.org != group && !r.org.starts_with(group + "/")) continue;
      // Set before the filters below, so a group whose repositories are all filtered out answers
      // with an empty page, and only a group that owns none gets a 404.
      group_known = true;
      if (r.in_subgroup && !subgroups) continue;
      if (r.shared && !shared) continue;
      // One topic is compared, whole and case-sensitively, with the repository's labels.
      if (!topic.empty() && std::ranges::find(r.labels, topic) == r.labels.end()) continue;
      all.push_back(GitLabProject(r));
    }
    if (!group_known) return GitLabNotFound("Group");
    return GitLabPage(t, all, self);
  }
  if (!Is(t, {"api", "v4", "projects", "*"})) return GitLabNotFound("");
  const Repo* r = find_project(t.seg[3]);
  if (r == nullptr) return GitLabNotFound("Project");
  if (t.seg.size() == 4) return Answer(200, GitLabProject(*r));
  if (Is(t, {"api", "v4", "projects", "*", "repository", "branches"})) {
    // Six segments ask for the list. Anything longer names one branch, and Rest joins the
    // remaining segments, so "feature/x" is found whether its slash came encoded or not.
    if (t.seg.size() == 6) {
      json all = json::array();
      for (const auto& b : r->branches)
        all.push_back({{"name", b.name}, {"commit", {{"id", b.sha}}}});
      return GitLabPage(t, all, self);
    }
    const Branch* b = FindBranch(*r, t.Rest(6));
    if (b == nullptr) return GitLabNotFound("Branch");
    return Answer(200, {{"name", b->name}, {"commit", {{"id", b->sha}}}});
  }
  if (Is(t, {"api", "v4", "projects", "*", "repository", "files", "*"})) {
    const std::string path = t.Rest(6);
    // Without a "ref" the lookup is for a branch named "", which normally ends in a 404: no
    // default branch is assumed here.
    if (FindBranch(*r, t.Q("ref")) == nullptr || !IsFile(*r, path)) return GitLabNotFound("File");
    return Answer(200, {{"file_path", path}, {"ref", t.Q("ref")}, {"content", ""}});
  }
  if (Is(t, {"api", "v4", "projects", "*", "repository", "tree"})) {
    const std::string path = t.Q("path");
    if (FindBranch(*r, t.Q("ref")) == nullptr || !IsDir(*r, path)) return GitLabNotFound("Tree");
    json all = json::array();
    // The listing is flat: files at any depth below `path` appear as blobs with their full paths,
    // and directories get no entries of their own.
    for (const auto& f : r->files) {
      if (path.empty() || f.starts_with(path + "/")) all.push_back({{"path", f}, {"type", "blob"}});
    }
    return GitLabPage(t, all, self);
  }
  if (Is(t, {"api", "v4", "projects", "*", "merge_requests"})) {
    std::vector<std::string> labels;
    if (std::string l = t.Q("labels"); !l.empty()) {
      // Splits at commas: for "bug,ui" the first round takes "bug" and moves s to 4, the second
      // finds no comma, takes "ui" and ends the loop. The block is skipped for an empty value,
      // which would otherwise add an empty label.
      for (std::size_t s = 0;;) {
        std::size_t e = l.find(',', s);
        labels.push_back(l.substr(s, e == std::string::npos ? std::string::npos : e - s));
        if (e == std::string::npos) break;
        s = e + 1;
      }
    }
    const std::string state = t.Q("state");
    json all = json::array();
    for (const auto& p : r->pulls) {
      // No state and "all" both let everything through; other values must equal the stored state
      // exactly.
      if (!state.empty() && state != "all" && p.state != state) continue;
      // A merge request needs all the labels asked for. With none asked for, all_of is true and
      // nothing is dropped.
      bool has_all = std::ranges::all_of(labels, [&](const std::string& l) {
        return std::ranges::find(p.labels, l) != p.labels.end();
      });
      if (!has_all) continue;
      // "id" is kept apart from "iid" by adding 1000, so pull 5 has iid 5 and id 1005 and a mix-up
      // of the two shows.
      all.push_back({{"iid", p.number},
                     {"id", p.number + 1000},
                     {"title", p.title},
                     {"source_branch", p.branch},
                     {"target_branch", p.target},
                     {"sha", p.sha},
                     {"labels", p.labels},
                     {"state", p.state},
                     {"author", {{"username", p.author}}}});
    }
    return GitLabPage(t, all, self);
  }
  return GitLabNotFound("");
}

// ---- Gitea --------------------------------------------------------------------------------

std::string GiteaNotFound() {
  return Answer(404, {{"message", "The target couldn't be found."}, {"errors", json::array()}});
}

// Lists are cut to data.page_size, whatever size the request asks for, and the answer carries no
// paging headers. A client learns that it has reached the end from a short or empty page.
std::string ServeGitea(const Target& t, const Data& data) {
  if (!Is(t, {"api", "v1"})) return GiteaNotFound();
  const std::size_t page_size = static_cast<std::size_t>(data.page_size);
  // With 50 entries a page, page 3 starts at (3 - 1) * 50 = 100. Page 0 and negative pages count
  // as page 1.
  const std::size_t start =
      static_cast<std::size_t>(std::max(0, ToInt(t.Q("page"), 1) - 1)) * page_size;
  if (Is(t, {"api", "v1", "orgs", "*", "repos"})) {
    json all = json::array();
    for (const auto& r : data.repos) {
      if (r.org != t.seg[3]) continue;
      all.push_back({{"id", r.id},
                     {"name", r.name},
                     {"full_name", r.org + "/" + r.name},
                     {"default_branch", r.default_branch},
                     {"ssh_url", r.ssh_url},
                     {"clone_url", r.http_url},
                     {"html_url", r.http_url}});
    }
    return Answer(200, Slice(all, start, page_size));
  }
  if (!Is(t, {"api", "v1", "repos", "*", "*"})) return GiteaNotFound();
  const Repo* r = nullptr;
  // The loop does not stop at a match, so of two repositories with the same organization and name
  // the last one is used.
  for (const auto& x : data.repos) {
    if (x.org == t.seg[3] && x.name == t.seg[4]) r = &x;
  }
  if (r == nullptr) return GiteaNotFound();
  if (Is(t, {"api", "v1", "repos", "*", "*", "labels"})) {
    json all = json::array();
    int64_t id = 1;
    // Ids are numbered over the whole list before it is sliced, so a label has the same id
    // whichever page it appears on.
    for (const auto& l : r->labels) all.push_back({{"id", id++}, {"name", l}});
    return Answer(200, Slice(all, start, page_size));
  }
  if (Is(t, {"api", "v1", "repos", "*", "*", "branches"})) {
    if (t.seg.size() == 6) {
      json all = json::array();
      for (const auto& b : r->branches)
        all.push_back({{"name", b.name}, {"commit", {{"id", b.sha}}}});
      return Answer(200, Slice(all, start, page_size));
    }
    const Branch* b = FindBranch(*r, t.Rest(6));
    if (b == nullptr) return GiteaNotFound();
    return Answer(200, {{"name", b->name}, {"commit", {{"id", b->sha}}}});
  }
  if (Is(t, {"api", "v1", "repos", "*", "*", "contents"})) {
    const std::string path = t.Rest(6);
    // The branch is checked before the path, so an unknown or missing "ref" gives a 404 even for a
    // file that exists.
    if (FindBranch(*r, t.Q("ref")) == nullptr) return GiteaNotFound();
    // The shape tells the two cases apart: a file answers with one object, a directory with an
    // array, which is not paged.
    if (IsFile(*r, path)) return Answer(200, {{"type", "file"}, {"path", path}, {"name", path}});
    if (IsDir(*r, path)) {
      json all = json::array();
      for (const auto& f : r->files) {
        if (f.starts_with(path + "/")) all.push_back({{"type", "file"}, {"path", f}});
      }
      return Answer(200, all);
    }
    return GiteaNotFound();
  }
  if (Is(t, {"api", "v1", "repos", "*", "*", "pulls"})) {
    const std::string state = t.Q("state");
    json all = json::array();
    for (const auto& p : r->pulls) {
      if (!state.empty() && state != "all" && p.state != state) continue;
      json labels = json::array();
      // Labels are objects with a "name" here, where the GitLab handler sends plain strings.
      for (const auto& l : p.labels) labels.push_back({{"name", l}});
      all.push_back({{"number", p.number},
                     {"title", p.title},
                     {"head", {{"ref", p.branch}, {"sha", p.sha}}},
                     {"base", {{"ref", p.target}}},
                     {"labels", labels},
                     {"user", {{"login", p.author}}}});
    }
    return Answer(200, Slice(all, start, page_size));
  }
  return GiteaNotFound();
}

// ---- Bitbucket Server ---------------------------------------------------------------------

std::string BitbucketServerNotFound(std::string_view what) {
  return Answer(404, {{"errors",
                       {{{"context", nullptr},
                         {"message", std::string(what) + " does not exist."},
                         {"exceptionName", "com.atlassian.bitbucket.NoSuchEntityException"}}}}});
}

// Pages by offset instead of page number. With 60 entries and limit 25, start 25 ends at 50, so
// nextPageStart is 50; start 50 reaches 75, past the end, so isLastPage is true and nextPageStart
// is left out. "size" counts the entries on this page, not the total.
std::string BitbucketServerPage(const Target& t, const json& all) {
  const std::size_t limit = static_cast<std::size_t>(std::clamp(ToInt(t.Q("limit"), 25), 1, 1000));
  const std::size_t start = static_cast<std::size_t>(std::max(0, ToInt(t.Q("start"), 0)));
  json values = Slice(all, start, limit);
  const bool last = start + limit >= all.size();
  json body = {{"size", values.size()},
               {"limit", limit},
               {"start", start},
               {"isLastPage", last},
               {"values", values}};
  if (!last) body["nextPageStart"] = start + limit;
  return Answer(200, body);
}

// A Branch does not know whether it is the default, so the caller compares it with the repository
// and passes the result in.
json BitbucketServerBranch(const Branch& b, bool is_default) {
  return {{"id", "refs/heads/" + b.name},
          {"displayId", b.name},
          {"type", "BRANCH"},
          {"latestCommit", b.sha},
          {"isDefault", is_default}};
}

std::string ServeBitbucketServer(const Target& t, const Data& data) {
  if (!Is(t, {"rest", "api", "1.0", "projects", "*", "repos"})) {
    return BitbucketServerNotFound("The resource");
  }
  const std::string key = t.seg[4];
  // Exactly six segments list a project's repositories; with more, seg[6] is a repository slug.
  if (t.seg.size() == 6) {
    json all = json::array();
    bool known = false;
    for (const auto& r : data.repos) {
      if (r.org != key) continue;
      // A project exists only through its repositories: one without any is answered with a 404 and
      // not with an empty list.
      known = true;
      json clone = json::array();
      // A clone link is listed only if the data has its URL, so a repository can offer http, ssh,
      // both or neither.
      if (!r.http_url.empty()) clone.push_back({{"href", r.http_url}, {"name", "http"}});
      if (!r.ssh_url.empty()) clone.push_back({{"href", r.ssh_url}, {"name", "ssh"}});
      all.push_back({{"id", r.id},
                     {"slug", SlugOf(r)},
                     {"name", r.name},
                     {"project", {{"key", r.org}}},
                     {"links", {{"clone", clone}}}});
    }
    if (!known) return BitbucketServerNotFound("Project " + key);
    return BitbucketServerPage(t, all);
  }
  // Repositories are found by slug, as the server does; a name that differs from the slug is
  // not found.
  const Repo* r = nullptr;
  for (const auto& x : data.repos) {
    if (x.org == key && SlugOf(x) == t.seg[6]) r = &x;
  }
  if (r == nullptr) return BitbucketServerNotFound("Repository " + key + "/" + t.seg[6]);
  if (t.seg.size() == 9 && t.seg[7] == "branches" && t.seg[8] == "default") {
    // The data can ask for a 204, a success without a body, in place of the 404 below. It is
    // written out by hand because Answer would attach a JSON body.
    if (r->empty_default_branch_answer)
      return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    const Branch* b = FindBranch(*r, r->default_branch);
    // Two cases share this 404: no default branch is set, or the one set is not among the
    // repository's branches.
    if (r->default_branch.empty() || b == nullptr) return BitbucketServerNotFound("Default branch");
    return Answer(200, BitbucketServerBranch(*b, true));
  }
  if (t.seg.size() == 8 && t.seg[7] == "branches") {
    json all = json::array();
    for (const auto& b : r->branches)
      all.push_back(BitbucketServerBranch(b, b.name == r->default_branch));
    return BitbucketServerPage(t, all);
  }
  // Eight segments are enough: ".../browse" without a path leaves `path` empty, which IsDir takes
  // as the root directory.
  if (t.seg.size() >= 8 && t.seg[7] == "browse") {
    const std::string path = t.Rest(8);
    if (FindBranch(*r, t.Q("at")) == nullptr) return BitbucketServerNotFound("Commit");
    if (IsFile(*r, path)) return Answer(200, {{"type", "FILE"}});
    if (IsDir(*r, path)) return Answer(200, {{"type", "DIRECTORY"}});
    return BitbucketServerNotFound("The path \"" + path + "\"");
  }
  if (t.seg.size() == 8 && t.seg[7] == "pull-requests") {
    json all = json::array();
    // Pulls are listed whatever their stored state, and each is reported as OPEN.
    for (const auto& p : r->pulls) {
      all.push_back({{"id", p.number},
                     {"title", p.title},
                     {"state", "OPEN"},
                     {"fromRef", {{"displayId", p.branch}, {"latestCommit", p.sha}}},
                     {"toRef", {{"displayId", p.target}}},
                     {"author", {{"user", {{"name", p.author}}}}}});
    }
    return BitbucketServerPage(t, all);
  }
  return BitbucketServerNotFound("The resource");
}

// ---- Bitbucket Cloud ----------------------------------------------------------------------

std::string BitbucketCloudNotFound(std::string_view what) {
  return Answer(404,
                {{"type", "error"}, {"error", {{"message", std::string(what) + " not found"}}}});
}

// A page of `all` by "page" (1-based) and `pagelen`, with a "next" link on `self`.
std::string BitbucketCloudPage(const Target& t, const json& all, const std::string& self,
                               int default_size) {
  // The caller's default applies when "pagelen" is missing and goes through the same 1 to 100
  // limits as a requested size.
  const int size = std::clamp(ToInt(t.Q("pagelen"), default_size), 1, 100);
  const int page = std::max(1, ToInt(t.Q("page"), 1));
  // "size" is the total over all pages here, unlike in BitbucketServerPage, where it counts one
  // page.
  json body = {{"pagelen", size},
               {"page", page},
               {"size", all.size()},
               {"values", Slice(all, static_cast<std::size_t>((page - 1) * size),
                                static_cast<std::size_t>(size))}};
  // With 25 entries and 10 a page, page 2 ends at 20, below 25, so it links to page 3; page 3 ends
  // at 30 and has no "next". A client follows the link until the key is missing.
  if (static_cast<std::size_t>(page * size) < all.size()) {
    std::string next = self + "?";
    for (const auto& [k, vs] : t.query) {
      if (k == "page") continue;
      for (const auto& v : vs) next += k + "=" + http::QueryEscape(v) + "&";
    }
    body["next"] = next + "page=" + std::to_string(page + 1);
  }
  return Answer(200, body);
}

std::string ServeBitbucketCloud(const Target& t, const Data& data, const std::string& base) {
  if (!Is(t, {"2.0", "repositories", "*"})) return BitbucketCloudNotFound("Resource");
  const std::string owner = t.seg[2];
  // `self` grows along with the route, by the repository and then by "/refs/branches" or
  // "/pullrequests". It must spell the route being served, since the "next" link brings the client
  // back to this handler.
  std::string self = base + "/2.0/repositories/" + owner;
  if (t.seg.size() == 3) {
    json all = json::array();
    for (const auto& r : data.repos) {
      if (r.org != owner) continue;
      json clone = json::array();
      if (!r.http_url.empty()) clone.push_back({{"href", r.http_url}, {"name", "https"}});
      if (!r.ssh_url.empty()) clone.push_back({{"href", r.ssh_url}, {"name", "ssh"}});
      json repo = {{"uuid", r.uuid},
                   {"slug", r.name},
                   {"full_name", r.org + "/" + r.name},
                   {"name", r.name},
                   {"links", {{"clone", clone}}}};
      // Without a default branch the key is missing altogether, so a client has to cope with its
      // absence.
      if (!r.default_branch.empty()) repo["mainbranch"] = {{"name", r.default_branch}};
      all.push_back(repo);
    }
    return BitbucketCloudPage(t, all, self, data.page_size);
  }
  const Repo* r = nullptr;
  for (const auto& x : data.repos) {
    if (x.org == owner && x.name == t.seg[3]) r = &x;
  }
  if (r == nullptr) return BitbucketCloudNotFound("Repository");
  self += "/" + r->name;
  if (t.seg.size() == 4) {
    return Answer(200, {{"uuid", r->uuid},
                        {"slug", r->name},
                        {"full_name", r->org + "/" + r->name},
                        {"name", r->name},
                        {"mainbranch", {{"name", r->default_branch}}}});
  }
  auto branch_json = [](const Branch& b) {
    json j = {{"name", b.name}, {"type", "branch"}};
    // A branch without a hash is sent without "target", so data with an empty sha tests how a
    // client handles that.
    if (!b.sha.empty()) j["target"] = {{"hash", b.sha}};
    return j;
  };
  if (Is(t, {"2.0", "repositories", "*", "*", "refs", "branches"})) {
    if (t.seg.size() == 6) {
      json all = json::array();
      for (const auto& b : r->branches) all.push_back(branch_json(b));
      return BitbucketCloudPage(t, all, self + "/refs/branches", data.page_size);
    }
    const Branch* b = FindBranch(*r, t.Rest(6));
    if (b == nullptr) return BitbucketCloudNotFound("Branch");
    return Answer(200, branch_json(*b));
  }
  if (Is(t, {"2.0", "repositories", "*", "*", "src", "*"})) {
    const std::string& sha = t.seg[5];
    const std::string path = t.Rest(6);
    // This route takes a commit hash, not a branch name, and knows only the hashes at the branch
    // tips. A client therefore has to look up the branch first and use its target hash.
    bool commit = std::ranges::any_of(r->branches, [&](const Branch& b) { return b.sha == sha; });
    // With nothing after the hash `path` is empty, which passes as the root and is answered as a
    // commit_directory.
    if (!commit || (!IsFile(*r, path) && !IsDir(*r, path))) return BitbucketCloudNotFound("Path");
    return Answer(
        200, {{"path", path}, {"type", IsFile(*r, path) ? "commit_file" : "commit_directory"}});
  }
  if (Is(t, {"2.0", "repositories", "*", "*", "pullrequests"}) && t.seg.size() == 5) {
    json all = json::array();
    for (const auto& p : r->pulls) {
      // "display_name" is made different from "nickname", so a client that reads the wrong one
      // gets "ann (name)" instead of "ann".
      all.push_back({{"id", p.number},
                     {"title", p.title},
                     {"state", "OPEN"},
                     {"source", {{"branch", {{"name", p.branch}}}, {"commit", {{"hash", p.sha}}}}},
                     {"destination", {{"branch", {{"name", p.target}}}}},
                     {"author", {{"nickname", p.author}, {"display_name", p.author + " (name)"}}}});
    }
    return BitbucketCloudPage(t, all, self + "/pullrequests", data.page_size);
  }
  return BitbucketCloudNotFound("Resource");
}

// ---- Azure DevOps -------------------------------------------------------------------------

std::string AzureError(int status, std::string_view type_key, std::string_view message) {
  // "typeKey" is the bare exception name, and "typeName" is the same name behind a fixed prefix,
  // so callers pass only the short form.
  return Answer(status, {{"$id", "1"},
                         {"innerException", nullptr},
                         {"message", message},
                         {"typeName", "Microsoft.TeamFoundation." + std::string(type_key)},
                         {"typeKey", type_key},
                         {"errorCode", 0},
                         {"eventId", 3000}});
}

std::string ServeAzureDevOps(const Target& t, const Data& data) {
  // /{organization}/{project}/_apis/git/...
  if (t.seg.size() < 5 || t.seg[2] != "_apis" || t.seg[3] != "git") {
    return AzureError(404, "NotFoundException", "The resource cannot be found.");
  }
  // The first segment, the organization, is not compared with anything; the project alone selects
  // the repositories through their `org`.
  const std::string project = t.seg[1];
  bool project_known =
      std::ranges::any_of(data.repos, [&](const Repo& r) { return r.org == project; });
  if (!project_known) {
    return AzureError(404, "ProjectDoesNotExistWithNameException",
                      "TF200016: The following project does not exist: " + project +
                          ". Verify that the name of the project is correct and that the project "
                          "exists on the specified Azure DevOps Server.");
  }
  auto repo_not_found = [&](const std::string& name) {
    return AzureError(404, "GitRepositoryNotFoundException",
                      "TF401019: The Git repository with name or identifier " + name +
                          " does not exist or you do not have permissions for the operation you "
                          "are attempting.");
  };
  const std::size_t top = static_cast<std::size_t>(data.page_size);
  if (t.seg[4] == "repositories" && t.seg.size() == 5) {
    json all = json::array();
    for (const auto& r : data.repos) {
      if (r.org != project) continue;
      json repo = {{"id", r.uuid},
                   {"name", r.name},
                   {"remoteUrl", r.http_url},
                   {"sshUrl", r.ssh_url},
                   {"project", {{"name", project}}}};
      if (!r.default_branch.empty()) repo["defaultBranch"] = "refs/heads/" + r.default_branch;
      all.push_back(repo);
    }
    // The repository list is sent whole; page_size limits only the pull requests below.
    return Answer(200, {{"count", all.size()}, {"value", all}});
  }
  if (t.seg[4] == "pullrequests" && t.seg.size() == 5) {
    json all = json::array();
    // This route covers the whole project, so pulls of several repositories end up in one list and
    // each one names the repository it belongs to.
    for (const auto& r : data.repos) {
      if (r.org != project) continue;
      for (const auto& p : r.pulls) {
        json labels = json::array();
        for (const auto& l : p.labels) labels.push_back({{"name", l}, {"active", true}});
        // The branch names go out just as the data holds them, while "defaultBranch" above gets
        // "refs/heads/" put in front.
        json pr = {{"pullRequestId", p.number},
                   {"title", p.title},
                   {"status", "active"},
                   {"sourceRefName", p.branch},
                   {"targetRefName", p.target},
                   {"createdBy", {{"uniqueName", p.author}}},
                   {"repository", {{"id", r.uuid}, {"name", r.name}}}};
        // The commit and the labels are left out when empty instead of being sent as empty values.
        if (!p.sha.empty()) pr["lastMergeSourceCommit"] = {{"commitId", p.sha}};
        if (!labels.empty()) pr["labels"] = labels;
        all.push_back(pr);
      }
    }
    // At most page_size pulls are sent, and "count" is taken after the cut, so it is not the
    // project's total.
    json page = Slice(all, 0, top);
    return Answer(200, {{"count", page.size()}, {"value", page}});
  }
  // Past this point seg[5], the repository, and seg[6], the resource, both exist.
  if (t.seg[4] != "repositories" || t.seg.size() < 7) {
    return AzureError(404, "NotFoundException", "The resource cannot be found.");
  }
  const Repo* r = nullptr;
  for (const auto& x : data.repos) {
    // The repository may be given by name or by uuid, and as there is no break the last match
    // wins.
    if (x.org == project && (x.name == t.seg[5] || x.uuid == t.seg[5])) r = &x;
  }
  if (r == nullptr) return repo_not_found(t.seg[5]);
  auto stats = [](const Branch& b) {
    return json{
        {"name", b.name}, {"commit", {{"commitId", b.sha}}}, {"aheadCount", 0}, {"behindCount", 0}};
  };
  if (t.seg[6] == "stats" && t.seg.size() == 8 && t.seg[7] == "branches") {
    // Has decides and not Q: a "name" that is present but empty is still a lookup of one branch,
    // and only a request without the key gets the list.
    if (t.Has("name")) {
      const Branch* b = FindBranch(*r, t.Q("name"));
      if (b == nullptr) {
        return AzureError(404, "GitBranchNotFoundException",
                          "TF401175: The version descriptor <Branch: " + t.Q("name") +
                              " > could not be resolved to a version in the repository " + r->name);
      }
      return Answer(200, stats(*b));
    }
    json all = json::array();
    for (const auto& b : r->branches) all.push_back(stats(b));
    return Answer(200, {{"count", all.size()}, {"value", all}});
  }
  if (t.seg[6] == "items" && t.seg.size() == 7) {
    // The stored paths have no leading slash, so it is stripped: "/src/a.cc" becomes "src/a.cc",
    // and "/" becomes the empty path, the root. The answers below put one slash back.
    std::string path = t.Q("path");
    while (path.starts_with('/')) path.erase(0, 1);
    const Branch* b = FindBranch(*r, t.Q("versionDescriptor.version"));
    if (b == nullptr || (!IsFile(*r, path) && !IsDir(*r, path))) {
      return AzureError(
          404, "GitItemNotFoundException",
          "TF401174: The item '/" + path + "' could not be found in the repository '" + r->name +
              "' at the version specified by '<Branch: " + t.Q("versionDescriptor.version") +
              " >'");
    }
    // "commitId" is the tip of the requested branch, since the data keeps no commits per file.
    return Answer(200, {{"path", "/" + path}, {"isFolder", IsDir(*r, path)}, {"commitId", b->sha}});
  }
  return AzureError(404, "NotFoundException", "The resource cannot be found.");
}

}  // namespace

// The server's handler captures `this` and calls Serve on it, so the object must stay at the same
// address and stay alive while the server can still take requests.
Fake::Fake(const fakecloud::TestCA& ca, Host host, Data data)
    : host_(host),
      data_(std::move(data)),
      server_(
          [this](const loopback::Request& req, loopback::Conn& conn) { conn.Write(Serve(req)); },
          {.tls_cert_pem = ca.server_cert_pem, .tls_key_pem = ca.server_key_pem}) {}

errors::Status Fake::Start() { return server_.Start(); }

// Serve calls this with mu_ held, so it must not take that lock itself.
std::string Fake::base_url() const { return "https://" + server_.address(); }

std::string Fake::api_url() const {
  // ServeBitbucketCloud expects "2.0" as the first path segment, and here it is part of the API
  // root. For the other hosts the client adds the version path itself.
  return host_ == Host::kBitbucketCloud ? base_url() + "/2.0" : base_url();
}

// Returns a copy made under the lock, so a test can go through it while further requests come in.
std::vector<Recorded> Fake::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Fake::clear_requests() {
  std::lock_guard lock(mu_);
  // Clears only the log; an override that was set stays in force.
  requests_.clear();
}

void Fake::set_override(fakecloud::Override o) {
  std::lock_guard lock(mu_);
  // Takes effect with the next request. An empty Override switches it off, because Serve tests it
  // before the call.
  override_ = std::move(o);
}

std::string Fake::Serve(const loopback::Request& req) {
  // Held for the whole call, so requests are answered one at a time. An override runs under this
  // lock too and must not call requests(), clear_requests() or set_override() on the same Fake, as
  // each would wait for the lock.
  std::lock_guard lock(mu_);
  // Recorded before anything can answer, so overridden requests and those refused with a 405 show
  // up in requests() as well.
  requests_.push_back({.method = req.method, .target = req.target, .headers = req.headers});
  if (override_) {
    // An override that returns no value passes the request on to the normal handling, so it can
    // replace single answers and leave the rest alone.
    if (auto response = override_(req)) return *response;
  }
  if (req.method != "GET") return Answer(405, {{"message", "method not allowed"}});
  Target t = ParseTarget(req.target);
  switch (host_) {
    case Host::kGitLab:
      // Cuts off the query but leaves the path encoded, as ServeGitLab needs it for its links.
      // Without a "?" find gives npos and substr keeps the whole target.
      return ServeGitLab(t, data_, base_url(),
                         std::string_view(req.target).substr(0, req.target.find('?')));
    case Host::kGitea:
      return ServeGitea(t, data_);
    case Host::kBitbucketServer:
      return ServeBitbucketServer(t, data_);
    case Host::kBitbucketCloud:
      return ServeBitbucketCloud(t, data_, base_url());
    case Host::kAzureDevOps:
      return ServeAzureDevOps(t, data_);
  }
  // Reached only if host_ holds a value that none of the cases names.
  return Answer(500, {});
}

}  // namespace vuvedu::fakescm
