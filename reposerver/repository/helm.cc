/*
 * Renders a Helm chart into Kubernetes objects, after working out the value files, dependency
 * repositories and credentials that the run needs. HelmTemplate drives the flow: it fills the
 * template options, resolves value files through GetResolvedValueFiles, pairs the Chart.yaml
 * dependencies with credentials through GetHelmRepos, then templates. Dependencies are built by
 * RunHelmBuild when the first attempt reports them missing, and templating is then tried once
 * more. Builds of one chart folder take turns under a process-wide lock, and a marker file in that
 * folder records a finished build. Temporary files and the local copy are tied to the scope of the
 * call.
 */
#include "reposerver/repository/helm.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "engine/pkg/utils/kube/kube.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "platform/semver/semver.h"
#include "reposerver/apiclient/clientset.h"
#include "reposerver/repository/source_copy.h"
#include "util/app/path/resolve.h"
#include "util/git/url.h"
#include "util/glob/glob.h"
#include "util/gofmt/gofmt.h"
#include "util/http/url.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/vorn/names.h"
#include "util/yaml/yaml.h"

namespace vuvedu::reposerver::repository {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Process-wide: one lock per chart folder, made on demand.
class HelmKeyLock {
 public:
  // Blocks until no other thread holds the key, then claims it. Not recursive: a thread that locks
  // a key it already holds waits forever.
  void Lock(const std::string& key) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_.contains(key); });
    held_.insert(key);
  }
  void Unlock(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      held_.erase(key);
    }
    // One condition variable serves every key, so all waiters must wake and recheck their own.
    // Waking a single one could pick a thread that waits for another key and leave the right one
    // asleep.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

// The function-local static is built once, on first use, even when several threads arrive
// together, so all callers share the same set of held keys.
HelmKeyLock& HelmChartLock() {
  static HelmKeyLock lock;
  return lock;
}

// Decides whether a resolved path is expanded or taken literally, so a file whose real name holds
// one of these characters is treated as a pattern.
bool IsGlobPath(std::string_view text) { return text.find_first_of("*?[") != std::string::npos; }

// Expands an absolute pattern: "**" matches any number of folder levels, other segments match
// one name with the shell rules; each folder's entries in name order.
void HelmGlobWalk(const std::string& dir, const std::vector<std::string>& segments,
                  std::size_t index, std::vector<std::string>& out, std::set<std::string>& seen) {
  if (index == segments.size()) {
    if (seen.insert(dir).second) out.push_back(dir);
    return;
  }
  const std::string& segment = segments[index];
  // A literal segment needs no folder listing, just a check that the entry exists. lstat does not
  // follow links, so a dangling link still counts as a match here and fails later, when
  // VerifyGlobMatchesWithinRoot resolves it.
  if (!IsGlobPath(segment)) {
    const std::string next = dir == "/" ? "/" + segment : dir + "/" + segment;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0) HelmGlobWalk(next, segments, index + 1, out, seen);
    return;
  }
  std::vector<std::string> names;
  // A folder that can't be opened, or a path that is not a folder, leaves the list empty and so
  // gives no matches rather than an error.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  // readdir returns entries in no fixed order. Sorting makes the result repeatable, which matters
  // because Helm lets later value files override earlier ones.
  std::sort(names.begin(), names.end());
  if (segment == "**") {
    HelmGlobWalk(dir, segments, index + 1, out, seen);  // zero levels
    for (const auto& name : names) {
      const std::string next = dir == "/" ? "/" + name : dir + "/" + name;
      struct stat st {};
      if (::stat(next.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        HelmGlobWalk(next, segments, index, out, seen);
      }
    }
    return;
  }
  for (const auto& name : names) {
    if (!glob::Match(segment, name)) continue;
    const std::string next = dir == "/" ? "/" + name : dir + "/" + name;
    // Segments remain after this one, so the entry must be a folder, or a link to one, to be worth
    // entering. On the last segment there is no such test, and files and folders both match.
    if (index + 1 < segments.size()) {
      struct stat st {};
      if (::stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    HelmGlobWalk(next, segments, index + 1, out, seen);
  }
}

std::vector<std::string> HelmGlob(const std::string& pattern) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    std::string part =
        pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) segments.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  HelmGlobWalk("/", segments, 0, out, seen);
  return out;
}

// Fails on the first match whose real location, with symbolic links followed, lies outside root.
// Both sides are made canonical first, because a root that is itself reached through a link would
// otherwise not share a prefix with its own files.
errors::Status VerifyGlobMatchesWithinRoot(const std::vector<std::string>& matches,
                                           std::string_view root) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(root), ec);
  if (ec)
    return errors::Fail(
        gofmt::Errorf("error resolving repo root: %w", errors::Error(ec.message())));
  fs::path real = fs::canonical(abs, ec);
  if (ec) {
    return errors::Fail(
        gofmt::Errorf("error resolving symlinks in repo root: %w", errors::Error(ec.message())));
  }
  std::string prefix = real.string();
  // The closing slash makes the prefix test stop at a folder boundary: with root "/repo" the
  // prefix is "/repo/", so "/repo-b/x.yaml" is refused. A root of "/" already ends in one and must
  // not get a second.
  if (!prefix.ends_with('/')) prefix.push_back('/');
  for (const auto& match : matches) {
    fs::path resolved = fs::canonical(match, ec);
    if (ec) {
      return errors::Fail(gofmt::Errorf("error resolving symlink for glob match %q: %w", match,
                                        errors::Error(ec.message())));
    }
    const std::string text = resolved.string();
    // The first comparison accepts a match that is the root itself, whose canonical text lacks the
    // closing slash.
    if (text + "/" != prefix && !text.starts_with(prefix)) {
      return errors::Fail(
          gofmt::Errorf("glob match %q resolved to outside repository root", match));
    }
  }
  return {};
}

// Looks up the leading "$name" of a path. The map keys include the dollar sign. Null means the
// text is no reference or names an unknown one, and callers then resolve it as an ordinary path.
// The pointer refers into ref_sources and lives no longer than that map entry.
const v1alpha1::RefTarget* GetReferencedSource(
    std::string_view text, const std::map<std::string, v1alpha1::RefTarget>& ref_sources) {
  const std::string name = GetReferencedSourceName(text);
  if (name.empty()) return nullptr;
  auto it = ref_sources.find(name);
  return it == ref_sources.end() ? nullptr : &it->second;
}

errors::Result<app::path::ResolvedValueFile> GetResolvedRefValueFile(
    std::string_view value_file, const v1alpha1::Env& env,
    const std::vector<std::string>& allowed_schemes, const std::string& ref_repo_url,
    const RepoPaths* repo_paths) {
  // The checkout folder is looked up by normalized URL, so the same normalization must be used
  // wherever this path is fetched. No path table, or no entry for the repository, gives an empty
  // folder and ends in an error.
  const std::string dir =
      repo_paths != nullptr ? repo_paths->GetPath(git::NormalizeGitURL(ref_repo_url)) : "";
  if (dir.empty()) return errors::Fail(gofmt::Errorf("failed to find repo %q", ref_repo_url));
  // "$values/env/prod.yaml" -> "/env/prod.yaml" inside the referenced repository.
  const std::size_t slash = value_file.find('/');
  std::string rest = slash == std::string_view::npos ? "" : std::string(value_file.substr(slash));
  // The referenced checkout stands in for both the app folder and the repository root, so the path
  // is resolved against that repository and not the chart's. Environment variables are replaced in
  // the part after the reference name; the name itself is left out of substitution.
  auto resolved =
      app::path::ResolveValueFilePathOrUrl(dir, dir, env.Envsubst(rest), allowed_schemes);
  if (!resolved) {
    return errors::Fail(gofmt::Errorf("error resolving value file path: %w", resolved.error()));
  }
  return resolved;
}

// A dependency repository as Chart.yaml names it.
struct HelmDependencyRepo {
  // Empty when Chart.yaml refers to the repository by "@name" or "alias:name"; such an entry can
  // be matched by name alone. For an OCI registry it is held without the scheme.
  std::string repo;
  std::string name;
  bool enable_oci = false;
};

std::string SanitizeRepoName(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '-');
  return out;
}

errors::Result<std::vector<HelmDependencyRepo>> GetHelmDependencyRepos(std::string_view dir) {
  const std::string file = (fs::path(dir) / "Chart.yaml").string();
  auto text = io::ReadFile(file);
  if (!text)
    return errors::Fail(gofmt::Errorf("error reading helm chart from %s: %w", file, text.error()));
  auto chart = yaml::ParseYAML(*text);
  if (!chart || !(chart->is_object() || chart->is_null())) {
    return errors::Fail(
        gofmt::Errorf("error unmarshalling the helm chart while getting helm dependency repos: %w",
                      chart ? errors::Error("Chart.yaml is not a mapping") : chart.error()));
  }
  std::vector<HelmDependencyRepo> out;
  if (chart->is_null()) return out;
  auto deps = chart->find("dependencies");
  if (deps == chart->end() || !deps->is_array()) return out;
  for (const auto& dep : *deps) {
    if (!dep.is_object()) continue;
    auto repo_it = dep.find("repository");
    if (repo_it == dep.end() || !repo_it->is_string()) continue;
    const std::string repo = repo_it->get<std::string>();
    if (repo.starts_with("@")) {
      out.push_back({.name = repo.substr(1)});
    } else if (repo.starts_with("alias:")) {
      out.push_back({.name = repo.substr(6)});
    } else if (auto url = http::ParseURL(repo); url && url->scheme == "https") {
      out.push_back({.repo = repo, .name = SanitizeRepoName(repo)});
    } else if (url && url->scheme == "oci") {
      out.push_back({.repo = repo.substr(std::string_view("oci://").size()),
                     .name = SanitizeRepoName(repo),
                     .enable_oci = true});
    }
  }
  return out;
}

std::string_view WithoutOciScheme(std::string_view url) {
  if (url.starts_with("oci://")) url.remove_prefix(6);
  return url;
}

// Returns the first credential template, in list order, that serves the URL, or null. Templates of
// type "oci" are compared with the scheme put back on, others without it. The list is taken as
// mutable because a match of type "oci" also gets its enable_oci flag set, which the caller then
// copies; the pointer refers into that list.
v1alpha1::RepoCreds* GetRepoCredential(std::vector<v1alpha1::RepoCreds>& creds,
                                       std::string_view url) {
  for (auto& c : creds) {
    if (c.type == "oci") {
      if (git::TemplateServes(c.url, "oci://" + std::string(url))) {
        c.enable_oci = true;
        return &c;
      }
    } else if (git::TemplateServes(c.url, WithoutOciScheme(url))) {
      return &c;
    }
  }
  return nullptr;
}

// Borrows the project's own matching rules by filling a throwaway project with just the source
// patterns, so the answer follows AppProject's logic.
bool IsSourcePermitted(const std::string& url, const std::vector<std::string>& patterns) {
  v1alpha1::AppProject project;
  project.spec.source_repos = patterns;
  v1alpha1::ApplicationSource source;
  source.repo_url = url;
  return project.IsSourcePermitted(source);
}

}  // namespace

// Keeps the dollar sign and stops before the first slash: "$values/env/prod.yaml" gives "$values",
// and a bare "$values" comes back whole. Text without a leading dollar sign gives an empty string.
std::string GetReferencedSourceName(std::string_view text) {
  if (!text.starts_with("$")) return "";
  return std::string(text.substr(0, text.find('/')));
}

errors::Error GlobNoMatchError(std::string_view pattern) {
  return gofmt::Errorf("values file glob %q matched no files", pattern);
}

errors::Result<std::vector<std::string>> GetResolvedValueFiles(
    std::string_view app_path, std::string_view repo_root, const v1alpha1::Env& env,
    const std::vector<std::string>& allowed_schemes,
    const std::map<std::string, v1alpha1::RefTarget>& ref_sources,
    const std::vector<std::string>& value_files, const RepoPaths* repo_paths, bool ignore_missing) {
  // A first pass collects the files listed by plain path, so that a glob can leave them to their
  // own position. With "*.yaml" then "base.yaml", and base.yaml and dev.yaml on disk, the result
  // is dev.yaml, base.yaml, and base.yaml keeps the last word. Resolution errors are passed over
  // here because the second pass resolves each entry again and reports them.
  std::set<std::string> explicit_paths;
  for (const auto& file : value_files) {
    errors::Result<app::path::ResolvedValueFile> resolved = errors::Fail("unset");
    if (const auto* ref = GetReferencedSource(file, ref_sources)) {
      resolved = GetResolvedRefValueFile(file, env, allowed_schemes, ref->repo.repo, repo_paths);
    } else {
      resolved = app::path::ResolveValueFilePathOrUrl(app_path, repo_root, env.Envsubst(file),
                                                      allowed_schemes);
    }
    if (resolved && !IsGlobPath(resolved->path)) explicit_paths.insert(resolved->path);
  }

  std::vector<std::string> out;
  std::set<std::string> seen;
  // Keeps the first place of a repeated path and drops later ones.
  auto add = [&](const std::string& path) {
    if (seen.insert(path).second) out.push_back(path);
  };
  for (const auto& file : value_files) {
    app::path::ResolvedValueFile resolved;
    // Glob matches must stay inside the repository the pattern points into: the chart's own by
    // default, the referenced checkout for a "$name" path.
    std::string glob_root(repo_root);
    if (const auto* ref = GetReferencedSource(file, ref_sources)) {
      auto r = GetResolvedRefValueFile(file, env, allowed_schemes, ref->repo.repo, repo_paths);
      if (!r) return errors::Fail(gofmt::Errorf("error resolving value file path: %w", r.error()));
      resolved = std::move(*r);
      const std::string dir =
          repo_paths != nullptr ? repo_paths->GetPath(git::NormalizeGitURL(ref->repo.repo)) : "";
      if (!dir.empty()) glob_root = dir;
    } else {
      auto r = app::path::ResolveValueFilePathOrUrl(app_path, repo_root, env.Envsubst(file),
                                                    allowed_schemes);
      if (!r) return errors::Fail(gofmt::Errorf("error resolving value file path: %w", r.error()));
      resolved = std::move(*r);
    }
    // Remote files are added before the glob test, since a URL may contain "?" without being a
    // pattern, and there is no local file to check.
    if (resolved.remote) {
      add(resolved.path);
      continue;
    }
    if (IsGlobPath(resolved.path)) {
      std::vector<std::string> matches = HelmGlob(resolved.path);
      if (matches.empty()) {
        if (ignore_missing) {
          log::Debugf(" %s values file glob matched no files", file);
          continue;
        }
        return errors::Fail(GlobNoMatchError(file));
      }
      if (auto st = VerifyGlobMatchesWithinRoot(matches, glob_root); !st) {
        return errors::Fail(gofmt::Errorf("glob pattern %q: %w", file, st.error()));
      }
      // Matches that are also listed by plain path are left out here and added when their own
      // entry is reached.
      for (const auto& match : matches) {
        if (!explicit_paths.contains(match)) add(match);
      }
      continue;
    }
    struct stat st {};
    // Just a file that does not exist is dropped, and then only if missing files are to be
    // ignored. In other cases, including other stat errors, the path is still added and the
    // failure is left to whoever reads it.
    if (::stat(resolved.path.c_str(), &st) != 0 && errno == ENOENT && ignore_missing) {
      log::Debugf(" %s values file does not exist", resolved.path);
      continue;
    }
    add(resolved.path);
  }
  log::Infof("resolved value files: %v", out);
  return out;
}

// Gives one Helm repository per dependency, in Chart.yaml order. A configured repository is chosen
// by URL first, then by name; if neither fits, an entry is made from the dependency itself and
// given credentials where some apply. May set flags inside creds, so pass a copy if the original
// must stay unchanged.
errors::Result<std::vector<helm::HelmRepository>> GetHelmRepos(
    std::string_view app_path, const std::vector<v1alpha1::Repository>& repositories,
    std::vector<v1alpha1::RepoCreds>& creds) {
  auto deps = GetHelmDependencyRepos(app_path);
  if (!deps) {
    return errors::Fail(gofmt::Errorf("error retrieving helm dependency repos: %w", deps.error()));
  }
  // The pointers refer into repositories, which must outlive the loop. emplace keeps the first
  // entry when two share a URL or name. URL keys lose the OCI scheme to match how dependencies are
  // stored.
  std::unordered_map<std::string, const v1alpha1::Repository*> by_url, by_name;
  for (const auto& repo : repositories) {
    by_url.emplace(std::string(WithoutOciScheme(repo.repo)), &repo);
    if (!repo.name.empty()) by_name.emplace(repo.name, &repo);
  }
  std::vector<helm::HelmRepository> out;
  for (const auto& dep : *deps) {
    v1alpha1::Repository chosen;
    if (auto it = by_url.find(dep.repo); it != by_url.end() && !dep.repo.empty()) {
      chosen = *it->second;
    } else if (auto nt = by_name.find(dep.name); !dep.name.empty() && nt != by_name.end()) {
      chosen = *nt->second;
    } else {
      chosen.repo = dep.repo;
      chosen.name = dep.name;
      chosen.enable_oci = dep.enable_oci;
      // A matching credential template supplies the login data and also replaces the OCI flag
      // derived from Chart.yaml. The URL and name remain those of the dependency.
      if (const v1alpha1::RepoCreds* t = GetRepoCredential(creds, dep.repo)) {
        chosen.enable_oci = t->enable_oci;
        chosen.username = t->username;
        chosen.password = t->password;
        chosen.ssh_private_key = t->ssh_private_key;
        chosen.tls_client_cert_data = t->tls_client_cert_data;
        chosen.tls_client_cert_key = t->tls_client_cert_key;
        chosen.use_azure_workload_identity = t->use_azure_workload_identity;
      } else if (dep.enable_oci && http::ParseURL("oci://" + dep.repo)) {
        const std::string oci_url = "oci://" + dep.repo;
        for (const auto& known : repositories) {
          // Lent by a registry that serves the dependency: the whole host must match.
          const bool oci_flagged = known.enable_oci && (git::TemplateServes(known.repo, dep.repo) ||
                                                        git::TemplateServes(dep.repo, known.repo));
          const bool oci_typed = known.type == "oci" && (git::TemplateServes(known.repo, oci_url) ||
                                                         git::TemplateServes(oci_url, known.repo));
          if (oci_flagged || oci_typed) {
            chosen.username = known.username;
            chosen.password = known.password;
            chosen.use_azure_workload_identity = known.use_azure_workload_identity;
            chosen.enable_oci = true;
            break;
          }
        }
      }
    }
    out.push_back(helm::HelmRepository{.creds = chosen.GetHelmCreds(),
                                       .Name = chosen.name,
                                       .Repo = chosen.repo,
                                       .EnableOci = chosen.enable_oci});
  }
  return out;
}

// Builds the chart's dependencies at most once per folder while its marker exists. A second caller
// for the same folder waits on the lock, then finds the marker and returns without building.
errors::Status RunHelmBuild(std::string_view chart_dir, helm::Helm& app) {
  const std::string key(chart_dir);
  HelmChartLock().Lock(key);
  // Releases the folder lock on every return path. It refers to key, which is declared earlier and
  // therefore outlives it.
  struct Unlock {
    const std::string& key;
    ~Unlock() { HelmChartLock().Unlock(key); }
  } unlock{key};
  const std::string marker = (fs::path(chart_dir) / kHelmDepUpMarkerFile).string();
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return {};
  // Any error other than a missing marker leaves it unknown whether a build was done, so it is
  // reported instead of building again.
  if (errno != ENOENT) {
    return errors::Fail(errors::Error(gofmt::Sprintf("stat %s: %s", marker, io::ErrnoText(errno))));
  }
  if (auto built = app.DependencyBuild(); !built) {
    return errors::Fail(gofmt::Errorf("error building helm chart dependencies: %w", built.error()));
  }
  // Written after a successful build, so a failed one leaves no marker and the next call tries
  // again.
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << "marker";
  // Closing before the check flushes the buffer, so a write that fails at that point is seen too.
  out.close();
  if (!out)
    return errors::Fail(errors::Error(gofmt::Sprintf("open %s: %s", marker, io::ErrnoText(errno))));
  ::chmod(marker.c_str(), 0644);
  return {};
}

// Shortens a command for display: with a checkout at "/tmp/r1", "/tmp/r1/app" becomes "./app", and
// the temporary values file is replaced by a description. Without a path table the command is
// returned unchanged.
std::string RedactPaths(std::string_view command, const RepoPaths* repo_paths,
                        std::string_view values_file) {
  std::string out(command);
  if (repo_paths == nullptr) return out;
  auto replace_all = [&out](std::string_view from, std::string_view to) {
    // An empty search text is found at every position without moving forward, so the loop below
    // would not end.
    if (from.empty()) return;
    std::string next;
    std::size_t start = 0;
    // The search resumes after each match in the old text, so inserted text is not searched again.
    for (std::size_t at; (at = out.find(from, start)) != std::string::npos;
         start = at + from.size()) {
      next.append(out, start, at - start).append(to);
    }
    next.append(out, start, std::string::npos);
    out = std::move(next);
  };
  for (const auto& [url, dir] : repo_paths->GetPaths()) replace_all(dir, ".");
  if (!values_file.empty()) {
    replace_all(values_file, "<temp file with values from source.helm.values/valuesObject>");
  }
  return out;
}

// Produces the chart's objects and a displayable form of the command. Locals are destroyed in
// reverse order, which the cleanup depends on: the Helm app is disposed first, then the private
// copy goes, then the values file. partial may be null and is filled only when splitting the
// output fails.
errors::Result<HelmRendered> HelmTemplate(std::string_view app_path, std::string_view repo_root,
                                          const v1alpha1::Env& env,
                                          const repoapi::ManifestRequest& request, bool is_local,
                                          const RepoPaths* repo_paths, std::vector<json>* partial) {
  const v1alpha1::ApplicationSource empty_source;
  const v1alpha1::ApplicationSource& source =
      request.application_source ? *request.application_source : empty_source;

  helm::TemplateOpts opts;
  // The starting release name comes from the application name; a release name in the Helm settings
  // replaces it, and the full application name is used if the result is still empty.
  opts.Name = vorn::ParseInstanceName(request.app_name, "").first;
  const std::string kube_text = source.GetKubeVersionOrDefault(request.kube_version);
  if (!kube_text.empty()) {
    // Parsing rejects a malformed version before Helm runs and passes it on in the parser's own
    // form.
    auto parsed = semver::ParseGeneric(kube_text);
    if (!parsed) {
      return errors::Fail(
          gofmt::Errorf("could not parse kubernetes version %s: %w", kube_text, parsed.error()));
    }
    opts.KubeVersion = parsed->String();
  }
  opts.Namespace = source.GetNamespaceOrDefault(request.namespace_);
  opts.APIVersions = source.GetAPIVersionsOrDefault(request.api_versions);
  const std::vector<std::string> schemes = repoapi::GetValuesFileSchemes(request);

  // The inline values live in an owner-only file for this call only.
  struct ValuesFile {
    std::string path;
    ~ValuesFile() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } values_file;
  bool pass_credentials = false;
  std::string version;
  if (source.helm) {
    const auto& settings = *source.helm;
    if (!settings.release_name.empty()) opts.Name = settings.release_name;
    if (!settings.namespace_.empty()) opts.Namespace = settings.namespace_;
    auto values = GetResolvedValueFiles(app_path, repo_root, env, schemes, request.ref_sources,
                                        settings.value_files, repo_paths,
                                        settings.ignore_missing_value_files);
    if (!values) {
      return errors::Fail(gofmt::Errorf("error resolving helm value files: %w", values.error()));
    }
    opts.Values = std::move(*values);
    if (!settings.ValuesIsEmpty()) {
      std::error_code ec;
      // mkstemp replaces the X characters in place, so path holds the real file name afterwards.
      std::string path = (fs::temp_directory_path(ec) / "helm-values-XXXXXX").string();
      const int fd = ::mkstemp(path.data());  // mode 0600
      if (fd < 0) {
        return errors::Fail(
            gofmt::Errorf("error generating random filename for Helm values file: %w",
                          errors::Error(io::ErrnoText(errno))));
      }
      // Set before the write, so the file is removed even if writing fails.
      values_file.path = path;
      const std::string text = settings.ValuesYAML();
      // A short write counts as a failure, since Helm would otherwise read cut-off values.
      const bool written =
          ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      // close may overwrite errno, so the write's error is kept first.
      const int err = errno;
      ::close(fd);
      if (!written) {
        return errors::Fail(
            gofmt::Errorf("error writing helm values file: %w", errors::Error(io::ErrnoText(err))));
      }
      opts.ExtraValues = path;
    }
    // Names are map keys, so a repeated parameter of the same kind takes the last value given.
    for (const auto& p : settings.parameters) {
      (p.force_string ? opts.SetString : opts.Set)[p.name] = p.value;
    }
    for (const auto& p : settings.file_parameters) {
      if (const auto* ref = GetReferencedSource(p.path, request.ref_sources)) {
        auto r = GetResolvedRefValueFile(p.path, env, schemes, ref->repo.repo, repo_paths);
        if (!r) return errors::Fail(gofmt::Errorf("error resolving set-file path: %w", r.error()));
        opts.SetFile[p.name] = r->path;
      } else {
        auto r = app::path::ResolveValueFilePathOrUrl(app_path, repo_root, env.Envsubst(p.path),
                                                      schemes);
        if (!r) {
          return errors::Fail(gofmt::Errorf("error resolving helm value file path: %w", r.error()));
        }
        opts.SetFile[p.name] = r->path;
      }
    }
    pass_credentials = settings.pass_credentials;
    opts.SkipCrds = settings.skip_crds;
    opts.SkipSchemaValidation = settings.skip_schema_validation;
    opts.SkipTests = settings.skip_tests;
    version = settings.version;
  }
  if (opts.Name.empty()) opts.Name = request.app_name;
  // Substitution runs on the parameter values once they are all collected; their names are left as
  // given.
  for (auto& [name, value] : opts.Set) value = env.Envsubst(value);
  for (auto& [name, value] : opts.SetString) value = env.Envsubst(value);

  // A copy, because GetHelmRepos may change flags in the list and the request is const.
  std::vector<v1alpha1::RepoCreds> creds = request.helm_repo_creds;
  auto repos = GetHelmRepos(app_path, request.repos, creds);
  if (!repos) return errors::Fail(gofmt::Errorf("error getting helm repos: %w", repos.error()));
  // Gathered now because the repository list is moved into the Helm app below, while the project
  // check after a failed build still needs the URLs.
  std::vector<std::string> repo_urls;
  for (const auto& r : *repos) repo_urls.push_back(r.Repo);

  // Locally the chart renders from a private copy: dependencies and their marker land there,
  // never in the user's folder. Value files were resolved in the user's tree and are only read.
  std::unique_ptr<SourceCopy> copy;
  std::string chart_dir(app_path);
  if (is_local) {
    auto made = SourceCopy::Make(repo_root, app_path,
                                 {"charts", "Chart.lock", std::string(kHelmDepUpMarkerFile)});
    if (!made) return errors::Fail(made.error());
    copy = std::move(*made);
    chart_dir = copy->app_path();
  }

  const v1alpha1::Repository repo = request.repo.value_or(v1alpha1::Repository{});
  auto app = helm::NewHelmApp(chart_dir, std::move(*repos), is_local, version, pass_credentials,
                              repo.proxy, repo.no_proxy, repo.insecure);
  if (!app) {
    return errors::Fail(gofmt::Errorf("error initializing helm app object: %w", app.error()));
  }
  // Declared after app and copy, so Dispose runs on every later return while both still exist.
  struct DisposeApp {
    helm::Helm& app;
    ~DisposeApp() { app.Dispose(); }
  } dispose{**app};

  // Errors name the user's chart folder, not the copy that is gone when they are read.
  auto in_source = [&](const errors::Error& err) { return copy ? copy->InSource(err) : err; };
  std::string command;
  // Tried without building first, which spares the build when the dependencies are already in
  // place. Only a missing-dependency error leads to a build and one retry; any other failure is
  // returned as it is.
  auto out = (*app)->Template(opts, &command);
  if (!out) {
    if (!helm::IsMissingDependencyErr(out.error())) return errors::Fail(in_source(out.error()));
    if (auto built = RunHelmBuild(chart_dir, **app); !built) {
      const std::string text = built.error().message();
      std::vector<std::string> denied;
      // Helm's text for an unreachable repository or failed download may have a plainer cause: the
      // project does not allow that source. The dependency URLs are checked only for these
      // messages, and those not permitted are named together in a permission error. If all are
      // permitted, the build error itself is returned.
      if (text.find("is not a valid chart repository or cannot be reached") != std::string::npos ||
          text.find("could not download") != std::string::npos) {
        for (const auto& url : repo_urls) {
          if (!IsSourcePermitted(url, request.project_source_repos)) denied.push_back(url);
        }
      }
      if (!denied.empty()) {
        std::string joined;
        for (const auto& url : denied) joined += (joined.empty() ? "" : ", ") + url;
        return errors::Fail(
            errors::Error(errors::Code::kPermissionDenied,
                          gofmt::Sprintf("helm repos %s are not permitted in project '%s'", joined,
                                         request.project_name)));
      }
      return errors::Fail(in_source(built.error()));
    }
    out = (*app)->Template(opts, &command);
    if (!out) return errors::Fail(in_source(out.error()));
  }

  auto split = engine::kube::SplitYAML(*out);
  if (split.error) {
    // Hands over the objects that were split out, so the caller can still use them although the
    // call fails.
    if (partial != nullptr) *partial = std::move(split.objects);
    return errors::Fail(*split.error);
  }
  HelmRendered rendered;
  rendered.objects = std::move(split.objects);
  // The path to the inline values is replaced along with the checkout folders; it is empty, and
  // then skipped, when there were no inline values.
  rendered.command = RedactPaths(command, repo_paths, opts.ExtraValues);
  if (copy) rendered.command = copy->InSource(std::string_view(rendered.command));
  return rendered;
}

}  // namespace vuvedu::reposerver::repository
