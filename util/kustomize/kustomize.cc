/*
 * Renders a kustomization folder by driving an external program, and reads container images and
 * the program's version from what comes back. Build prepares an environment, applies the overrides
 * one after another to the kustomization file on disk, then runs the build and splits its output
 * into objects. The edits meet in that file, so each one works on what the former ones left.
 * Version checks go through a cache shared by the whole process; they decide the form of label
 * arguments, whether components are allowed and whether Helm flags are added.
 */
#include "util/kustomize/kustomize.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kube.h"
#include "pkg/codec/codec.h"
#include "util/cert/cert.h"
#include "util/exec/exec.h"
#include "util/git/creds.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/proxy/proxy.h"
#include "util/yaml/yaml.h"

namespace vuvedu::kustomize {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultBinary = "kustomize";
constexpr std::string_view kFallbackVersion = "v99.99.99";
constexpr std::string_view kComponentsVersion = "v3.7.0";
constexpr std::string_view kLabelsPerArgVersion = "v3.8.5";
constexpr std::string_view kHelmFlagsVersion = "v5.3.0";

// Takes only text known to parse, such as the constants above: the result is dereferenced without
// a check.
semver::Version MustParse(std::string_view text) { return *semver::Parse(text); }

std::string BinaryOrDefault(std::string_view binary_path) {
  return binary_path.empty() ? std::string(kDefaultBinary) : std::string(binary_path);
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position and the loop would not end.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again. It also means a single pass: replacing two spaces by one turns a run of three into two.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The name Go's %T gives a decoded YAML value, for the kustomization file's type errors.
std::string TypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::object:
      return "map[string]interface {}";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_float:
      return "float64";
    default:
      return "int";
  }
}

// The per-path version cache: one lookup per program for the life of the process.
struct VersionCache {
  std::mutex mu;
  std::map<std::string, semver::Version, std::less<>> versions;
};

VersionCache& Versions() {
  // Allocated once and never freed, so the cache stays usable while other statics are destroyed at
  // exit.
  static VersionCache* cache = new VersionCache();
  return *cache;
}

// Labels and annotations as edit arguments in the form the program's version reads.
std::vector<std::string> MapToEditAddArgs(const std::map<std::string, std::string>& values,
                                          const semver::Version& version) {
  // With a=1 and b=2 the older form is the single argument "a:1,b:2", the newer one the two
  // arguments "a:1" and "b:2". An empty map would give the older form one empty argument; both
  // callers rule that out first.
  std::vector<std::string> args;
  if (version < MustParse(kLabelsPerArgVersion)) {
    std::string joined;
    for (const auto& [key, value] : values) {
      if (!joined.empty()) joined += ",";
      joined += key + ":" + value;
    }
    args.push_back(std::move(joined));
  } else {
    for (const auto& [key, value] : values) args.push_back(key + ":" + value);
  }
  return args;
}

// Returns the first name that exists, or an empty string when none does. A file system error goes
// into `ec` and counts as absent.
std::string FindKustomizeFile(const std::string& dir) {
  for (std::string_view name : kKustomizationNames) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(dir) / name, ec)) return std::string(name);
  }
  return "";
}

// The patch in the resource model's form, its selector's fields directly in "target".
json PatchToJSON(const v1alpha1::KustomizePatch& patch) {
  json out = json::object();
  if (!patch.path.empty()) out["path"] = patch.path;
  if (!patch.patch.empty()) out["patch"] = patch.patch;
  if (patch.target) {
    json target = codec::ToJSONValue(*patch.target);
    if (target.is_object() && !target.empty()) out["target"] = std::move(target);
  }
  if (!patch.options.empty()) out["options"] = patch.options;
  return out;
}

// Reads the whole kustomization file, appends to its "patches" list and writes it back. The
// document passes through a JSON value, which has no place for YAML comments, so these are lost.
// Existing entries stay ahead of the new ones, and a second build of the same folder appends the
// patches again.
errors::Status AddPatches(const std::string& dir, const v1alpha1::KustomizePatches& patches) {
  const std::string name = FindKustomizeFile(dir);
  if (name.empty()) return errors::Fail(errors::Error("kustomization file not found in the path"));
  const std::string file = (std::filesystem::path(dir) / name).string();
  auto bytes = io::ReadFile(file);
  if (!bytes) {
    return errors::Fail(gofmt::Errorf("failed to load kustomization.yaml: %w", bytes.error()));
  }
  auto doc = yaml::ParseYAML(*bytes);
  if (!doc) {
    return errors::Fail(gofmt::Errorf("failed to unmarshal kustomization.yaml: %w", doc.error()));
  }
  if (!doc->is_object()) {
    return errors::Fail(errors::Error(
        "expected kustomization.yaml to be type map[string]any, but got " + TypeName(*doc)));
  }
  // Only a missing key gets a fresh list. A key written without a value is present as null and
  // ends in the error below, naming "<nil>".
  if (!doc->contains("patches")) (*doc)["patches"] = json::array();
  json& list = (*doc)["patches"];
  if (!list.is_array()) {
    return errors::Fail(errors::Error(
        "expected 'patches' field in kustomization.yaml to be []any, but got " + TypeName(list)));
  }
  for (const auto& patch : patches) list.push_back(PatchToJSON(patch));
  // The new text and the old mode are both in hand before the file is truncated, so a failure up
  // to there leaves it untouched.
  const std::string out = yaml::ToYAML(*doc);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("failed to stat kustomization.yaml: %w",
                                      errors::New("stat {}: {}", file, io::ErrnoText(errno))));
  }
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(out.data(), static_cast<std::streamsize>(out.size()));
  stream.close();
  // Checked after close, since buffered data may fail to reach the file only then. The mask keeps
  // the permission bits and drops the file type: 0100644 becomes 0644.
  if (!stream || ::chmod(file.c_str(), st.st_mode & 07777) != 0) {
    return errors::Fail(
        gofmt::Errorf("failed to write kustomization.yaml with updated 'patches' field: %w",
                      errors::New("write {}: {}", file, io::ErrnoText(errno ? errno : EIO))));
  }
  return {};
}

// Whether `rel` names an existing entry of the folder `root` without leaving it by "..". Links
// below the root are followed: a local copy reaches the repository's other folders through
// them.
bool ExistsBeneath(const std::string& root, const std::string& rel) {
  // Normalising first moves any climb to the front: "a/../../b" becomes "../b" and is refused,
  // while "a/../b" becomes "b" and is looked up. An absolute path is refused too, because joining
  // it would discard `root`. The emptiness test has to precede the read of the first element.
  const std::filesystem::path path = std::filesystem::path(rel).lexically_normal();
  if (path.empty() || path.is_absolute() || *path.begin() == "..") return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(root) / path, ec);
}

// Holds only settings fixed at construction; what changes is the kustomization file under path_.
// Build is const yet rewrites that file, so two builds of one folder at the same time would work
// on the same file.
class KustomizeApp final : public Kustomize {
 public:
  KustomizeApp(std::string repo_root, std::string path, std::shared_ptr<const git::Creds> creds,
               std::string repo, std::string binary_path, std::string proxy, std::string no_proxy)
      : repo_root_(std::move(repo_root)),
        path_(std::move(path)),
        creds_(std::move(creds)),
        repo_(std::move(repo)),
        binary_path_(std::move(binary_path)),
        proxy_(std::move(proxy)),
        no_proxy_(std::move(no_proxy)) {}

  errors::Result<BuildResult> Build(const v1alpha1::ApplicationSourceKustomize* opts,
                                    const v1alpha1::KustomizeOptions* settings,
                                    const v1alpha1::Env* env,
                                    const BuildOpts* build_opts) const override;

 private:
  // Records the command line, then runs it.
  errors::Status RunRecorded(exec::Cmd cmd, std::vector<std::string>& commands,
                             const exec::Redactor& redactor) const {
    commands.push_back(exec::GetCommandArgsToLog(cmd));
    auto out = exec::RunWithRedactor(cmd, redactor);
    if (!out) return errors::Fail(out.error());
    return {};
  }
  // The edit commands name no folder, so the working directory picks the kustomization that is
  // changed.
  exec::Cmd Edit(std::vector<std::string> args) const {
    return exec::Cmd{
        .program = BinaryOrDefault(binary_path_), .args = std::move(args), .dir = path_};
  }
  std::vector<std::string> BuildEnvironment(const v1alpha1::Env* env) const;
  errors::Result<std::vector<std::string>> Components(
      const v1alpha1::ApplicationSourceKustomize& opts) const;
  std::vector<std::string> BuildArgs(const v1alpha1::KustomizeOptions* settings,
                                     const BuildOpts* build_opts) const;

  // Working directory of the build, limit for the component lookup, and the text replaced by "."
  // in recorded commands.
  std::string repo_root_;
  std::string path_;
  std::shared_ptr<const git::Creds> creds_;
  std::string repo_;
  std::string binary_path_;
  std::string proxy_;
  std::string no_proxy_;
};

// Starts from the process environment and appends the application's entries, then the certificate
// variable. The certificate is optional: an unreadable URL or a missing bundle is logged and the
// build goes on without it.
std::vector<std::string> KustomizeApp::BuildEnvironment(const v1alpha1::Env* env) const {
  std::vector<std::string> environ = exec::Environ();
  if (env) {
    for (auto& entry : env->Environ()) environ.push_back(std::move(entry));
  }
  if (!repo_.empty() && git::IsHTTPSURL(repo_)) {
    auto host = git::Hostname(repo_);
    if (!host) {
      log::Warn(gofmt::Sprintf("Could not parse URL %s: %v", repo_, host.error()));
    } else if (auto bundle = cert::GetCertBundlePathForRepository(*host);
               bundle && !bundle->empty()) {
      environ.push_back("GIT_SSL_CAINFO=" + *bundle);
    } else {
      log::Debug(gofmt::Sprintf("No caCert found for repo %s", *host));
    }
  }
  return environ;
}

// Returns the components as written, not as resolved, because the edit command runs in path_ and
// reads them relative to it. Without ignore_missing_components none is looked up here, and a
// missing one is left for the program to judge.
errors::Result<std::vector<std::string>> KustomizeApp::Components(
    const v1alpha1::ApplicationSourceKustomize& opts) const {
  if (GetSemverSafe(binary_path_) < MustParse(kComponentsVersion)) {
    return errors::Fail(errors::Error("kustomize components require kustomize v3.7.0 and above"));
  }
  if (!opts.ignore_missing_components) return opts.components;
  std::error_code ec;
  if (!std::filesystem::is_directory(repo_root_, ec)) {
    return errors::Fail(
        gofmt::Errorf("failed to open the repo folder: %w",
                      errors::Error("open " + repo_root_ + ": " +
                                    (ec ? ec.message() : std::string("not a directory")))));
  }
  std::vector<std::string> kept;
  for (const auto& component : opts.components) {
    // With root "/r" and path "/r/apps/web", the component "../../base" joins to "/r/base" and
    // gives "base", which is kept if it exists. "../../../x" gives "../x", which ExistsBeneath
    // refuses, so it is skipped like a missing one.
    const std::filesystem::path joined =
        (std::filesystem::path(path_) / component).lexically_normal();
    const std::string rel = joined.lexically_relative(repo_root_).string();
    if (rel.empty()) {
      return errors::Fail(gofmt::Errorf(
          "kustomize components path failed: %w",
          errors::Error("Rel: can't make " + joined.string() + " relative to " + repo_root_)));
    }
    if (!ExistsBeneath(repo_root_, rel)) {
      log::Debug(gofmt::Sprintf("%s component directory does not exist", rel));
      continue;
    }
    kept.push_back(component);
  }
  return kept;
}

std::vector<std::string> KustomizeApp::BuildArgs(const v1alpha1::KustomizeOptions* settings,
                                                 const BuildOpts* build_opts) const {
  std::vector<std::string> args = {"build", path_};
  if (!settings || settings->build_options.empty()) return args;
  const std::string& options = settings->build_options;
  size_t at = 0;
  // Splits at runs of white space and knows no quoting: "--enable-helm  -o x" gives three
  // arguments, and a quoted value with a space in it is cut in two.
  while (at < options.size()) {
    at = options.find_first_not_of(" \t\n\r\v\f", at);
    if (at == std::string::npos) break;
    size_t end = options.find_first_of(" \t\n\r\v\f", at);
    args.push_back(options.substr(at, end == std::string::npos ? end : end - at));
    at = end;
  }
  // The version comes last in the test because asking for it may start the program. Each API
  // version gets a flag of its own.
  if (build_opts && options.find("--enable-helm") != std::string::npos &&
      GetSemverSafe(binary_path_) >= MustParse(kHelmFlagsVersion)) {
    if (!build_opts->kube_version.empty()) {
      args.push_back("--helm-kube-version");
      args.push_back(build_opts->kube_version);
    }
    for (const auto& api : build_opts->api_versions) {
      args.push_back("--helm-api-versions");
      args.push_back(api);
    }
  }
  return args;
}

errors::Result<BuildResult> KustomizeApp::Build(const v1alpha1::ApplicationSourceKustomize* opts,
                                                const v1alpha1::KustomizeOptions* settings,
                                                const v1alpha1::Env* env,
                                                const BuildOpts* build_opts) const {
  std::vector<std::string> environ = BuildEnvironment(env);
  // The repository's credentials, for remote bases and components; their files go when the
  // build ends.
  std::unique_ptr<io::Closer> creds_closer;
  // A guard rather than a call at the end, because the function has many returns. It refers to
  // creds_closer, which is still null here and filled later; being declared after it, the guard is
  // destroyed first and finds it alive.
  struct CloseCreds {
    std::unique_ptr<io::Closer>& closer;
    ~CloseCreds() {
      if (closer) io::Close(*closer);
    }
  } close_creds{creds_closer};
  // Credentials are fetched before the first edit, so a failure here leaves the kustomization file
  // as it was.
  if (creds_) {
    auto creds_env = creds_->Environ();
    if (!creds_env) return errors::Fail(creds_env.error());
    creds_closer = std::move(creds_env->closer);
    environ.insert(environ.end(), creds_env->env.begin(), creds_env->env.end());
  }
  const v1alpha1::Env no_env;
  const v1alpha1::Env& app_env = env ? *env : no_env;
  std::vector<std::string> commands;
  const exec::Redactor redactor = build_opts ? build_opts->redactor : exec::Redactor();
  if (opts) {
    if (!opts->name_prefix.empty()) {
      auto st = RunRecorded(Edit({"edit", "set", "nameprefix", "--", opts->name_prefix}), commands,
                            redactor);
      if (!st) return errors::Fail(st.error());
    }
    if (!opts->name_suffix.empty()) {
      // The "--" ends the flags, so a value that begins with a dash, as the suffix "-dev" does, is
      // not taken for one.
      auto st = RunRecorded(Edit({"edit", "set", "namesuffix", "--", opts->name_suffix}), commands,
                            redactor);
      if (!st) return errors::Fail(st.error());
    }
    if (!opts->images.empty()) {
      std::vector<std::string> args = {"edit", "set", "image"};
      for (const auto& image : opts->images) args.push_back(app_env.Envsubst(image));
      if (auto st = RunRecorded(Edit(std::move(args)), commands, redactor); !st) {
        return errors::Fail(st.error());
      }
    }
    if (!opts->replicas.empty()) {
      std::vector<std::string> args = {"edit", "set", "replicas"};
      for (const auto& replica : opts->replicas) {
        // All counts are read before the command runs, so one bad count means no replica is
        // changed, though the edits above stay.
        auto count = replica.GetIntCount();
        if (!count) return errors::Fail(count.error());
        args.push_back(gofmt::Sprintf("%s=%d", replica.name, *count));
      }
      if (auto st = RunRecorded(Edit(std::move(args)), commands, redactor); !st) {
        return errors::Fail(st.error());
      }
    }
    if (!opts->common_labels.empty()) {
      std::vector<std::string> args = {"edit", "add", "label"};
      if (opts->force_common_labels) args.push_back("--force");
      if (opts->label_without_selector) args.push_back("--without-selector");
      if (opts->label_include_templates) args.push_back("--include-templates");
      // Values are substituted, keys are not. Annotations below differ: theirs are substituted
      // only on request.
      std::map<std::string, std::string> labels;
      for (const auto& [key, value] : opts->common_labels) labels[key] = app_env.Envsubst(value);
      for (auto& arg : MapToEditAddArgs(labels, GetSemverSafe(binary_path_))) {
        args.push_back(std::move(arg));
      }
      if (auto st = RunRecorded(Edit(std::move(args)), commands, redactor); !st) {
        return errors::Fail(st.error());
      }
    }
    if (!opts->common_annotations.empty()) {
      std::vector<std::string> args = {"edit", "add", "annotation"};
      if (opts->force_common_annotations) args.push_back("--force");
      std::map<std::string, std::string> annotations = opts->common_annotations;
      if (opts->common_annotations_envsubst) {
        for (auto& [key, value] : annotations) value = app_env.Envsubst(value);
      }
      for (auto& arg : MapToEditAddArgs(annotations, GetSemverSafe(binary_path_))) {
        args.push_back(std::move(arg));
      }
      if (auto st = RunRecorded(Edit(std::move(args)), commands, redactor); !st) {
        return errors::Fail(st.error());
      }
    }
    if (!opts->namespace_.empty()) {
      auto st = RunRecorded(Edit({"edit", "set", "namespace", "--", opts->namespace_}), commands,
                            redactor);
      if (!st) return errors::Fail(st.error());
    }
    if (!opts->patches.empty()) {
      // Runs after the program's edits above and reads the file anew, so their changes are kept.
      if (auto st = AddPatches(path_, opts->patches); !st) return errors::Fail(st.error());
      commands.emplace_back(kPatchesNote);
    }
    if (!opts->components.empty()) {
      auto components = Components(*opts);
      if (!components) return errors::Fail(components.error());
      // Every component may have been dropped as missing; the command then has nothing to add and
      // is left out.
      if (!components->empty()) {
        exec::Cmd cmd = Edit({"edit", "add", "component"});
        cmd.args.insert(cmd.args.end(), components->begin(), components->end());
        cmd.env = environ;
        if (auto st = RunRecorded(std::move(cmd), commands, redactor); !st)
          return errors::Fail(st.error());
      }
    }
  }

  // Runs from the repository root and names the folder by argument, unlike the edits, which run
  // inside it.
  exec::Cmd build{.program = BinaryOrDefault(binary_path_),
                  .args = BuildArgs(settings, build_opts),
                  .dir = repo_root_};
  build.env = environ;
  // UpsertEnv takes the command itself, so its environment has to be filled first.
  build.env = proxy::UpsertEnv(build, proxy_, no_proxy_);
  commands.push_back(exec::GetCommandArgsToLog(build));
  auto out = exec::RunWithRedactor(build, redactor);
  if (!out) return errors::Fail(out.error());
  auto split = engine::kube::SplitYAML(*out);
  if (split.error) return errors::Fail(*split.error);

  BuildResult result;
  result.resources = std::move(split.objects);
  result.images = GetImageParameters(result.resources);
  result.commands.reserve(commands.size());
  for (auto& command : commands) {
    result.commands.push_back(ReplaceAll(std::move(command), repo_root_, "."));
  }
  return result;
}

// Walks objects and lists of objects to any depth, so a pod template is found wherever a kind
// nests it. An entry of "containers" or "initContainers" yields its image and is not searched
// further; an entry without one is passed over. For spec.template.spec.containers with the image
// "web:1", three nested calls lead to the list and "web:1" is appended.
void CollectImages(const json& object, std::vector<std::string>& out) {
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      CollectImages(value, out);
    } else if (value.is_array()) {
      const bool containers = key == "containers" || key == "initContainers";
      for (const auto& element : value) {
        if (!element.is_object()) continue;
        if (containers) {
          auto image = element.find("image");
          if (image != element.end()) {
            // An image that is not a string is kept as its JSON text, so the number 5 is reported
            // as "5".
            out.push_back(image->is_string() ? image->get<std::string>() : image->dump());
          }
        } else {
          CollectImages(element, out);
        }
      }
    }
  }
}

}  // namespace

std::unique_ptr<Kustomize> NewKustomizeApp(std::string repo_root, std::string path,
                                           std::shared_ptr<const git::Creds> creds,
                                           std::string repo, std::string binary_path,
                                           std::string proxy, std::string no_proxy) {
  return std::make_unique<KustomizeApp>(std::move(repo_root), std::move(path), std::move(creds),
                                        std::move(repo), std::move(binary_path), std::move(proxy),
                                        std::move(no_proxy));
}

// For "{kustomize/v5.3.0  2024-01-01T00:00:00Z  }" the braces go, then the prefix, and the cut at
// the first white space leaves "v5.3.0". Empty output gives an empty text, which GetSemver then
// rejects.
std::string CleanVersion(std::string_view output) {
  auto trim = [](std::string_view s) {
    const char* ws = " \t\n\r\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
  };
  std::string_view s = trim(output);
  if (s.starts_with('{')) s.remove_prefix(1);
  if (s.ends_with('}')) s.remove_suffix(1);
  std::string text = ReplaceAll(std::string(trim(s)), "  ", " ");
  std::string_view v = text;
  if (v.starts_with("kustomize/")) v.remove_prefix(10);
  size_t b = v.find_first_not_of(" \t\n\r\v\f");
  if (b != std::string_view::npos) {
    v = v.substr(b);
    v = v.substr(0, v.find_first_of(" \t\n\r\v\f"));
  }
  // Catches a doubled prefix: "kustomize/kustomize/v3.8.1" still has one left at this point.
  if (v.starts_with("kustomize/")) v.remove_prefix(10);
  return std::string(v);
}

// Starts the program on each call; only GetSemverSafe keeps the answer.
errors::Result<std::string> VersionWithBinaryPath(std::string_view binary_path) {
  exec::Cmd cmd{.program = BinaryOrDefault(binary_path), .args = {"version", "--short"}};
  auto out = exec::Run(cmd);
  if (!out) return errors::Fail(gofmt::Errorf("could not get kustomize version: %w", out.error()));
  return CleanVersion(*out);
}

errors::Result<std::string> Version() { return VersionWithBinaryPath(kDefaultBinary); }

// Takes the leftmost match, with "v", minor, patch, pre-release and build parts all optional;
// "(devel)" has no digit and fails.
errors::Result<semver::Version> GetSemver(std::string_view text) {
  // Compiled once and never freed. The outer group spans the whole version and is the only one
  // read, as PartialMatch accepts fewer outputs than groups.
  static const RE2* pattern = new RE2(
      R"((v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?(-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?(\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?))");
  std::string match;
  if (!RE2::PartialMatch(text, *pattern, &match)) {
    return errors::Fail(errors::Error(gofmt::Sprintf(
        "expected string that includes semver formatted version but got: '%s'", text)));
  }
  return semver::Parse(match);
}

semver::Version GetSemverSafe(std::string_view binary_path) {
  const std::string key = BinaryOrDefault(binary_path);
  VersionCache& cache = Versions();
  // Held across the program run, so threads that ask together start it once and the rest wait,
  // even those asking about another path.
  std::lock_guard lock(cache.mu);
  if (auto it = cache.versions.find(key); it != cache.versions.end()) return it->second;
  auto text = VersionWithBinaryPath(key);
  errors::Result<semver::Version> version =
      text ? GetSemver(*text) : errors::Result<semver::Version>(errors::Fail(text.error()));
  if (!version) {
    log::Warn(gofmt::Sprintf("Failed to parse kustomize version: %v", version.error()));
    version = MustParse(kFallbackVersion);
  }
  // The fallback is stored too, so a program that failed once is not asked again and warns once
  // per path.
  cache.versions.emplace(key, *version);
  return *version;
}

std::vector<std::string> GetImageParameters(const std::vector<json>& resources) {
  std::vector<std::string> images;
  for (const auto& resource : resources) CollectImages(resource, images);
  std::sort(images.begin(), images.end());
  return images;
}

}  // namespace vuvedu::kustomize
