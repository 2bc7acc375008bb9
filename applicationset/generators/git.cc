/*
 * Builds parameter sets from a Git repository, either one per directory that passes the include
 * and exclude patterns or one per object found in matching files. GenerateParams first settles
 * whether commits are to be verified, which can mean reading the project from the cluster, then
 * packs its inputs into a Request for ForDirectories or ForFiles. Both fetch through the shared
 * repository service, add the path keys with AddPathParams and finish with AppendValues, in that
 * order, so the templated values are applied to a set that already has its path keys.
 */
#include "applicationset/generators/git.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "applicationset/generators/path_pattern.h"
#include "applicationset/services/repo_service.h"
#include "applicationset/utils/json_values.h"
#include "applicationset/utils/names.h"
#include "pkg/apis/application/v1alpha1/register.h"
#include "platform/kube/dynamic.h"
#include "util/gofmt/gofmt.h"
#include "util/gpg/gpg.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::generators {

using nlohmann::json;

namespace {

// The last element of `path` after trailing slashes are dropped; "." for an empty path, "/" for
// one made of slashes only.
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "///" arrives here as "/". Without this case the
  // split below would return an empty string for it.
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The directory of a file path: all but its last element; "." for a file at the root.
std::string Dir(std::string_view file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/a.yaml" the text before the slash is empty, so the root is named explicitly.
  if (slash == 0) return "/";
  return std::string(file.substr(0, slash));
}

// Splits at every slash and keeps empty pieces, so positions stay true to the path: "/a/b" gives
// "", "a" and "b". An empty path gives one empty segment.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // On the last piece slash is npos, so the count is far too large and substr cuts it at the end
    // of the path.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Adds the path parameters of directory `dir` (and, in files mode, of file name `file`) to
// `params`, replacing keys of the same names.
void AddPathParams(json& params, const std::string& dir, const std::string* file, bool go_template,
                   const std::string& prefix) {
  const std::string base = Base(dir);
  std::vector<std::string> segments = Segments(dir);
  if (go_template) {
    json entry = {{"path", dir},
                  {"basename", base},
                  {"basenameNormalized", utils::SanitizeName(base)},
                  {"segments", std::move(segments)}};
    if (file != nullptr) {
      entry["filename"] = *file;
      entry["filenameNormalized"] = utils::SanitizeName(*file);
    }
    if (prefix.empty()) {
      params["path"] = std::move(entry);
    } else {
      // The whole value under the prefix is replaced, so an object that a file defined under that
      // same key does not survive beside "path".
      params[prefix] = json{{"path", std::move(entry)}};
    }
    return;
  }
  const std::string key = prefix.empty() ? "path" : prefix + ".path";
  params[key] = dir;
  params[key + ".basename"] = base;
  params[key + ".basenameNormalized"] = utils::SanitizeName(base);
  if (file != nullptr) {
    params[key + ".filename"] = *file;
    params[key + ".filenameNormalized"] = utils::SanitizeName(*file);
  }
  // Empty segments are skipped without renumbering: "/a/b" sets "path[1]" and "path[2]" but no
  // "path[0]".
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!segments[i].empty()) params[key + "[" + std::to_string(i) + "]"] = std::move(segments[i]);
  }
}

// The objects of one file: a YAML (or JSON) object, or a list of objects. Null stands for an
// empty object.
errors::Result<std::vector<json>> DecodeObjects(const std::string& content) {
  auto decoded = utils::DecodeYAML(content);
  if (!decoded) return errors::Fail(decoded.error());
  std::vector<json> out;
  if (decoded->is_null() || decoded->is_object()) {
    out.push_back(decoded->is_null() ? json::object() : std::move(*decoded));
    return out;
  }
  if (!decoded->is_array()) {
    return errors::Fail(gofmt::Errorf("the file holds a %s, not an object or a list of objects",
                                      decoded->type_name()));
  }
  out.reserve(decoded->size());
  // An empty list gives no objects and so no parameter sets, while a null item becomes an empty
  // object and still gives a set with path parameters. One item of another type fails the whole
  // file.
  for (json& item : *decoded) {
    if (item.is_null()) item = json::object();
    if (!item.is_object()) {
      return errors::Fail(gofmt::Errorf("the list holds a %s, not only objects", item.type_name()));
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Holds only the service and a namespace, both fixed at construction; what belongs to one
// generation travels in a Request.
class GitGenerator final : public Generator {
 public:
  GitGenerator(std::shared_ptr<services::Repos> repos, std::string ns)
      : repos_(std::move(repos)), namespace_(std::move(ns)) {}

  errors::Result<std::vector<json>> GenerateParams(
      const v1alpha1::ApplicationSetGenerator* entry, const v1alpha1::ApplicationSet& appset,
      const kube::DynamicClient* client) const override {
    if (entry == nullptr || !entry->git) return errors::Fail(ErrEmptyAppSetGenerator());
    const v1alpha1::GitGenerator& git = *entry->git;
    const bool no_revision_cache = appset.RefreshRequired();
    const std::string& project = appset.spec.template_.spec.project;
    // A name containing "{{" is still a template and names no project that could be read. The
    // lookup is skipped and the service receives an empty project name.
    const bool templated_project = project.find("{{") != std::string::npos;
    bool verify_commit = false;
    if (!templated_project) {
      auto keys = HasSignatureKeys(appset, client, project);
      if (!keys) return errors::Fail(keys.error());
      // Verification is asked for only when the project lists keys and GPG is enabled; either one
      // alone leaves it off.
      verify_commit = *keys && gpg::IsGPGEnabled();
    }
    const std::string lookup_project = templated_project ? "" : project;
    Request request{.git = git,
                    .appset = appset,
                    .project = lookup_project,
                    .no_revision_cache = no_revision_cache,
                    .verify_commit = verify_commit};
    errors::Result<std::vector<json>> out;
    // Directories win when an entry has both lists. With neither, the entry is reported as empty
    // without the wrapping below, but only after the project lookup above has succeeded.
    if (!git.directories.empty()) {
      out = ForDirectories(request);
    } else if (!git.files.empty()) {
      out = ForFiles(request);
    } else {
      return errors::Fail(ErrEmptyAppSetGenerator());
    }
    if (!out)
      return errors::Fail(gofmt::Errorf("error generating params from git: %w", out.error()));
    return out;
  }

  duration::Duration GetRequeueAfter(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    // A value that is present is used as it stands, even 0; only an absent one gives the default.
    if (entry.git && entry.git->requeue_after_seconds) {
      return std::chrono::seconds(*entry.git->requeue_after_seconds);
    }
    return GetDefaultRequeueAfter();
  }

  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    // The pointer leads into the caller's entry, so it must not be used after that entry is
    // changed or destroyed.
    return entry.git ? &entry.git->template_ : nullptr;
  }

 private:
  // Holds references to the caller's entry and set, so it must not outlive the GenerateParams call
  // that builds it.
  struct Request {
    const v1alpha1::GitGenerator& git;
    const v1alpha1::ApplicationSet& appset;
    std::string project;
    bool no_revision_cache;
    bool verify_commit;
  };

  // Whether the project lists signature keys; the project is read through `client` from the
  // generator's namespace (the set's when that is empty).
  errors::Result<bool> HasSignatureKeys(const v1alpha1::ApplicationSet& appset,
                                        const kube::DynamicClient* client,
                                        const std::string& project) const {
    const std::string& ns = namespace_.empty() ? appset.metadata.namespace_ : namespace_;
    // A missing client is an error and not "no keys", so a caller may pass null only for a set
    // whose project is templated.
    if (client == nullptr) {
      return errors::Fail(gofmt::Errorf("error getting project %s: %w", project,
                                        errors::Error("no Kubernetes client to read it with")));
    }
    auto got = client
                   ->Resource({std::string(v1alpha1::kGroup), std::string(v1alpha1::kVersion),
                               "appprojects"})
                   .Namespace(ns)
                   .Get(context::Background(), project);
    if (!got)
      return errors::Fail(gofmt::Errorf("error getting project %s: %w", project, got.error()));
    const json& keys = jsonread::Member(*got, {"spec", "signatureKeys"});
    // Anything other than a non-empty array counts as having no keys.
    return keys.is_array() && !keys.empty();
  }

  // Both modes call this before they touch repos_, so a null service shows up as an error at
  // generation and not at construction.
  errors::Status Available() const {
    if (!repos_) return errors::Fail("no repository file service");
    return {};
  }

  errors::Result<std::vector<json>> ForDirectories(const Request& r) const {
    if (auto st = Available(); !st) return errors::Fail(st.error());
    auto paths = repos_->GetDirectories(context::Background(), r.git.repo_url, r.git.revision,
                                        r.project, r.no_revision_cache, r.verify_commit);
    if (!paths) {
      return errors::Fail(gofmt::Errorf("error getting directories from repo: %w", paths.error()));
    }
    // The fields include the full list of paths, so they are built only if the level will be
    // logged.
    if (log::Default().Accepting(log::Level::kInfo)) {
      log::WithFields({{"allPaths", *paths},
                       {"total", paths->size()},
                       {"repoURL", r.git.repo_url},
                       {"revision", r.git.revision},
                       {"pathParamPrefix", r.git.path_param_prefix}})
          .Info("applications result from the repo service");
    }
    // The kept pointers refer to strings inside `paths`, which must stay alive and unchanged until
    // the loop below ends.
    const std::vector<const std::string*> kept = FilterApps(r.git.directories, *paths);
    const bool go_template = r.appset.spec.go_template;
    std::vector<json> out;
    out.reserve(kept.size());
    for (const std::string* path : kept) {
      json params = json::object();
      AddPathParams(params, *path, nullptr, go_template, r.git.path_param_prefix);
      if (auto st = AppendValues(r, params); !st) {
        return errors::Fail(gofmt::Errorf("error generating params from apps: %w", st.error()));
      }
      out.push_back(std::move(params));
    }
    return out;
  }

  // The paths that an include item matches and no exclude item does, in their order.
  static std::vector<const std::string*> FilterApps(
      const std::vector<v1alpha1::GitDirectoryGeneratorItem>& items,
      const std::vector<std::string>& paths) {
    // Pairs each item with its compiled pattern, so that a pattern is compiled once and not again
    // for every path.
    struct Compiled {
      const v1alpha1::GitDirectoryGeneratorItem* item;
      errors::Result<PathPattern> pattern;
    };
    std::vector<Compiled> compiled;
    compiled.reserve(items.size());
    for (const auto& item : items) compiled.push_back({&item, PathPattern::Compile(item.path)});
    std::vector<const std::string*> kept;
    for (const std::string& path : paths) {
      bool included = false;
      bool excluded = false;
      for (const Compiled& c : compiled) {
        // A pattern that did not compile matches nothing. It is logged for each path and the
        // remaining items still apply, so generation does not fail on it.
        if (!c.pattern) {
          log::WithError(c.pattern.error())
              .WithFields({{"requestedPath", codec::ToJSON(*c.item)}, {"appPath", path}})
              .Error("error while matching appPath to requestedPath");
          continue;
        }
        if (c.item->exclude ? excluded : included) continue;
        if (c.pattern->Matches(path)) (c.item->exclude ? excluded : included) = true;
      }
      if (included && !excluded) kept.push_back(&path);
    }
    return kept;
  }

  errors::Result<std::vector<json>> ForFiles(const Request& r) const {
    if (auto st = Available(); !st) return errors::Fail(st.error());
    std::map<std::string, std::string> files;
    // Two passes, includes and then excludes, so an exclude item removes files even when it is
    // listed before the include that finds them.
    for (bool exclude : {false, true}) {
      for (const auto& item : r.git.files) {
        if (item.exclude != exclude) continue;
        auto got = repos_->GetFiles(context::Background(), r.git.repo_url, r.git.revision,
                                    r.project, item.path, r.no_revision_cache, r.verify_commit);
        if (!got) return errors::Fail(got.error());
        for (auto& [path, content] : *got) {
          if (exclude) {
            files.erase(path);
          } else {
            // A file found by several includes stays one entry, with the content fetched last, and
            // so gives its sets only once.
            files.insert_or_assign(path, std::move(content));
          }
        }
      }
    }
    std::vector<json> out;
    // The map iterates in path order, which keeps the order of the sets independent of the order
    // of the items.
    for (const auto& [path, content] : files) {
      auto sets = FromFile(r, path, content);
      if (!sets) {
        return errors::Fail(gofmt::Errorf("unable to process file '%s': %w", path, sets.error()));
      }
      for (json& set : *sets) out.push_back(std::move(set));
    }
    return out;
  }

  errors::Result<std::vector<json>> FromFile(const Request& r, const std::string& path,
                                             const std::string& content) const {
    auto objects = DecodeObjects(content);
    if (!objects) return errors::Fail(gofmt::Errorf("unable to parse file: %w", objects.error()));
    const bool go_template = r.appset.spec.go_template;
    const std::string dir = Dir(path);
    const std::string file = Base(path);
    std::vector<json> out;
    out.reserve(objects->size());
    for (json& object : *objects) {
      json params;
      // Text-template mode keeps the object's nesting as decoded; flat mode turns it into
      // single-level keys first.
      if (go_template) {
        params = std::move(object);
      } else {
        auto flat = FlattenParameters(object);
        if (!flat) return errors::Fail(gofmt::Errorf("error flattening object: %w", flat.error()));
        params = json::object();
        for (auto& [key, value] : *flat) params[key] = std::move(value);
      }
      // Runs after the file's own keys are in place, so a "path" key in the file is replaced by
      // the real path data when no prefix is set.
      AddPathParams(params, dir, &file, go_template, r.git.path_param_prefix);
      if (auto st = AppendValues(r, params); !st) return errors::Fail(st.error());
      out.push_back(std::move(params));
    }
    return out;
  }

  // Last step for a set in both modes. It changes `params` in place, and a failure abandons the
  // whole generation, not just this set.
  static errors::Status AppendValues(const Request& r, json& params) {
    if (auto st = AppendTemplatedValues(r.git.values, params, r.appset.spec.go_template,
                                        r.appset.spec.go_template_options);
        !st) {
      return errors::Fail(gofmt::Errorf("failed to append templated values: %w", st.error()));
    }
    return {};
  }

  // May be null, which Available reports. Ownership is shared with whoever created the generator.
  std::shared_ptr<services::Repos> repos_;
  std::string namespace_;
};

}  // namespace

GeneratorPtr NewGitGenerator(std::shared_ptr<services::Repos> repos, std::string namespace_) {
  return std::make_shared<GitGenerator>(std::move(repos), std::move(namespace_));
}

}  // namespace vuvedu::applicationset::generators
