/*
 * Turns an application source into a manifest response. GenerateManifests first builds the tool
 * environment, then lets GetAppSourceType merge the folder's parameter files into the request's
 * source and settle its type. Render picks that type's renderer, and the objects it returns are
 * flattened, given tracking information and encoded as JSON text. The renderers share one
 * RenderInput, which refers to the request and its merged source, so the merge has to be finished
 * before any of them runs.
 */
#include "reposerver/repository/generate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/resource_key.h"
#include "pkg/codec/codec.h"
#include "platform/kube/object.h"
#include "platform/semver/semver.h"
#include "reposerver/repository/directory.h"
#include "reposerver/repository/helm.h"
#include "reposerver/repository/plugin.h"
#include "reposerver/repository/source_copy.h"
#include "util/app/discovery/discovery.h"
#include "util/app/path/files.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/jsonread/jsonread.h"
#include "util/kustomize/kustomize.h"
#include "util/log/log.h"
#include "util/settings/resources.h"
#include "util/vorn/tracking.h"
#include "util/yaml/yaml.h"

namespace vuvedu::reposerver::repository {
namespace {

using nlohmann::json;

// What every renderer is handed.
struct RenderInput {
  // The reference members point at the parameters and locals of GenerateManifests, so this struct
  // must not outlive that call.
  const context::Context& ctx;
  const std::string& app_path;
  const std::string& repo_root;
  const v1alpha1::Env& env;
  // Not const: a renderer that takes the request may change it, and the caller of
  // GenerateManifests sees such changes.
  repoapi::ManifestRequest& request;
  // The object held in request.application_source, not a copy. Resetting or replacing that
  // optional while a renderer runs would break this reference.
  const v1alpha1::ApplicationSource& source;
  bool is_local;
  const std::shared_ptr<git::CredsStore>& git_creds_store;
  std::int64_t max_combined_manifest_size;
  const RepoPaths* repo_paths;
  const GenerateManifestOpt& options;
};

// What a renderer gives back: the objects in render order and the tool command lines it ran.
struct Rendered {
  std::vector<json> objects;
  // Stays empty for plugin and directory sources, which report no command lines.
  std::vector<std::string> commands;
};

errors::Result<Rendered> RenderHelm(RenderInput& in) {
  auto rendered =
      HelmTemplate(in.app_path, in.repo_root, in.env, in.request, in.is_local, in.repo_paths);
  if (!rendered) return errors::Fail(rendered.error());
  return Rendered{std::move(rendered->objects), {std::move(rendered->command)}};
}

// Settles the binary and the Kubernetes version before it copies anything, so a bad setting fails
// early. A local run then works on a copy, and its log text and errors are translated back to the
// user's paths.
errors::Result<Rendered> RenderKustomize(RenderInput& in) {
  const auto& settings = in.request.kustomize_options;
  auto binary = settings::GetKustomizeBinaryPath(settings ? &*settings : nullptr, in.source);
  if (!binary) {
    return errors::Fail(gofmt::Errorf("error getting kustomize binary path: %w", binary.error()));
  }
  const std::string kube_text = in.source.GetKubeVersionOrDefault(in.request.kube_version);
  std::string kube_version;
  // An empty version is passed on as empty. Any other text must parse, and kustomize gets the
  // parsed form's own spelling instead of the text as written.
  if (!kube_text.empty()) {
    auto parsed = semver::ParseGeneric(kube_text);
    if (!parsed) {
      return errors::Fail(
          gofmt::Errorf("could not parse kubernetes version %s: %w", kube_text, parsed.error()));
    }
    kube_version = parsed->String();
  }
  // The edits rewrite the kustomization file: locally they run on a copy of the user's tree.
  std::unique_ptr<SourceCopy> copy;
  if (in.is_local) {
    // The kustomization file names are the files that the edits need to write to in the copy.
    std::vector<std::string> writable(std::begin(kustomize::kKustomizationNames),
                                      std::end(kustomize::kKustomizationNames));
    auto made = SourceCopy::Make(in.repo_root, in.app_path, writable);
    if (!made) return errors::Fail(made.error());
    copy = std::move(*made);
  }
  // Without a repository in the request an empty one stands in, so the URL and proxy settings
  // below are empty too.
  const v1alpha1::Repository repo = in.request.repo.value_or(v1alpha1::Repository{});
  auto app = kustomize::NewKustomizeApp(
      copy ? copy->repo_root() : in.repo_root, copy ? copy->app_path() : in.app_path,
      repo.GetGitCreds(in.git_creds_store), repo.repo, *binary, repo.proxy, repo.no_proxy);
  kustomize::BuildOpts build_opts{
      .kube_version = kube_version,
      .api_versions = in.source.GetAPIVersionsOrDefault(in.request.api_versions)};
  // What the runs log and report names the user's files, not the copy.
  if (copy) {
    // The closure holds a plain pointer to the copy, which is owned by this function and declared
    // before `app`; it must stay alive until Build has returned.
    build_opts.redactor = [source = copy.get()](std::string_view text) {
      return source->InSource(text);
    };
  }
  auto built = app->Build(in.source.kustomize ? &*in.source.kustomize : nullptr,
                          settings ? &*settings : nullptr, &in.env, &build_opts);
  // An error from a local run would name folders of the copy, so its paths are mapped back first.
  if (!built) return errors::Fail(copy ? copy->InSource(built.error()) : built.error());
  return Rendered{std::move(built->resources), std::move(built->commands)};
}

errors::Result<Rendered> RenderPlugin(RenderInput& in) {
  // Holds pointers and a closure into `in`, so it may be used no longer than `in` lives; here that
  // is the one call below.
  PluginRenderInput plugin{
      .plugin_name = in.source.plugin ? in.source.plugin->name : "",
      .env = &in.env,
      .request = &in.request,
      .git_creds = [&in]() -> errors::Result<GitCredsEnv> {
        // Runs when the plugin side asks for credentials, not while the input is put together, so
        // a failure here surfaces through that call. The closer moves out together with the
        // variables, so whoever asked holds both.
        const v1alpha1::Repository repo = in.request.repo.value_or(v1alpha1::Repository{});
        auto environ = repo.GetGitCreds(in.git_creds_store)->Environ();
        if (!environ) return errors::Fail(environ.error());
        return GitCredsEnv{.closer = std::move(environ->closer), .env = std::move(environ->env)};
      },
      .tar_done = in.options.cmp_tar_done,
      .excluded_globs = in.options.cmp_tar_excluded_globs,
      .use_manifest_generate_paths = in.options.cmp_use_manifest_generate_paths,
  };
  auto objects = RunConfigManagementPluginSidecars(in.ctx, in.app_path, in.repo_root, plugin);
  if (!objects) {
    // %q quotes the application name, and %w keeps the cause inside the new error so callers can
    // still examine it.
    return errors::Fail(gofmt::Errorf("CMP processing failed for application %q: %w",
                                      in.request.app_name, objects.error()));
  }
  return Rendered{std::move(*objects), {}};
}

errors::Result<Rendered> RenderDirectory(RenderInput& in) {
  // A source without directory settings gets the defaults: no subfolders and no patterns.
  const v1alpha1::ApplicationSourceDirectory directory =
      in.source.directory.value_or(v1alpha1::ApplicationSourceDirectory{});
  log::Entry logger = log::WithField("application", in.request.app_name);
  // This is the one renderer that applies the combined size limit; 0 means no bound.
  auto objects = FindManifests(logger, in.app_path, in.repo_root, in.env, directory,
                               in.request.enabled_source_types, in.max_combined_manifest_size);
  if (!objects) return errors::Fail(objects.error());
  return Rendered{std::move(*objects), {}};
}

// The renderer of each source type; a type without one renders nothing.
errors::Result<Rendered> Render(std::string_view type, RenderInput& in) {
  using RenderFunc = errors::Result<Rendered> (*)(RenderInput&);
  // The type names must equal the strings GetAppSourceType returns, since the search below
  // compares them exactly.
  static const std::pair<std::string_view, RenderFunc> kRenderers[] = {
      {v1alpha1::kApplicationSourceTypeHelm, &RenderHelm},
      {v1alpha1::kApplicationSourceTypeKustomize, &RenderKustomize},
      {v1alpha1::kApplicationSourceTypePlugin, &RenderPlugin},
      {v1alpha1::kApplicationSourceTypeDirectory, &RenderDirectory},
  };
  for (const auto& [name, render] : kRenderers) {
    if (name == type) return render(in);
  }
  // A type that is not in the table is not an error: the response then has no manifests.
  return Rendered{};
}

// Appends `object`, or the items of a list in its place; null lists add nothing.
errors::Status Flatten(json&& object, std::vector<json>& out) {
  // The test is the shape, not the kind: {"kind": "List", "items": [A, B]} adds A and B and drops
  // the wrapper, and an empty array adds nothing. Items are not opened again, so a list inside a
  // list stays as it is.
  auto items = object.find("items");
  if (items != object.end() && items->is_array()) {
    for (size_t i = 0; i < items->size(); ++i) {
      json& item = (*items)[i];
      if (!item.is_object()) {
        // Items before the bad one are already in `out`; the caller gives up the whole response on
        // failure, so they are not taken back.
        return errors::Fail(errors::Error("resource list item has unexpected type"));
      }
      out.push_back(std::move(item));
    }
    return {};
  }
  // Must come after the array case and before the append: a list whose items are null would
  // otherwise be sent on as an object.
  if (IsNullList(object)) return {};
  out.push_back(std::move(object));
  return {};
}

// Adds a slash only where one is missing: "/app" and "/app/" both give "/app/name".
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

// Cuts by bytes and leaves shorter text alone: with n = 7 a 40-character hash keeps its first 7
// characters, while "v1.2" stays "v1.2".
std::string ShortenRevision(std::string_view revision, std::size_t n) {
  return std::string(revision.substr(0, std::min(n, revision.size())));
}

// The revision variables come from the `revision` argument, while the target revision is the one
// written in the source, so the two can differ. A missing source or repository gives empty values;
// the variables themselves are still set.
v1alpha1::Env NewEnv(const repoapi::ManifestRequest& request, std::string_view revision) {
  const v1alpha1::ApplicationSource empty;
  const v1alpha1::ApplicationSource& source =
      request.application_source ? *request.application_source : empty;
  return v1alpha1::Env{
      {std::string(kEnvAppName), request.app_name},
      {std::string(kEnvAppNamespace), request.namespace_},
      {std::string(kEnvAppProjectName), request.project_name},
      {std::string(kEnvAppRevision), std::string(revision)},
      {std::string(kEnvAppRevisionShort), ShortenRevision(revision, 7)},
      {std::string(kEnvAppRevisionShort8), ShortenRevision(revision, 8)},
      {std::string(kEnvAppSourceRepoURL), request.repo ? request.repo->repo : ""},
      {std::string(kEnvAppSourcePath), source.path},
      {std::string(kEnvAppSourceTargetRevision), source.target_revision},
  };
}

// True for {"kind": "PodList", "items": null}. False when items is an empty array or absent, and
// also when spec or status is present, because such an object may carry a field named items of its
// own.
bool IsNullList(const json& object) {
  if (!object.is_object() || object.contains("spec") || object.contains("status")) return false;
  auto items = object.find("items");
  return items != object.end() && items->is_null();
}

errors::Status MergeSourceParameters(v1alpha1::ApplicationSource& source, std::string_view app_path,
                                     std::string_view app_name) {
  // The order is the precedence: the general file is merged first and the application's own file
  // on top of it, so the latter wins where both set a value.
  std::vector<std::string> files = {Join(app_path, kAppSourceFile)};
  if (!app_name.empty()) {
    files.push_back(Join(app_path, gofmt::Sprintf(std::string(kAppSourceFileFormat), app_name)));
  }
  // The files are merged into a copy, and `source` is assigned at the very end. A failure in
  // either file therefore leaves the caller's source as it was.
  v1alpha1::ApplicationSource merged = source;
  for (const auto& file : files) {
    struct stat st;
    // stat follows links, so a link whose target does not exist counts as an absent file and a
    // link to a folder as a folder.
    if (::stat(file.c_str(), &st) != 0) {
      // A name past the file system's bound names no file there either.
      if (errno == ENOENT || errno == ENAMETOOLONG) continue;
      return errors::Fail(errors::New("stat {}: {}", file, io::ErrnoText(errno)));
    }
    if (S_ISDIR(st.st_mode)) continue;
    auto fail = [&](const errors::Error& cause) {
      return errors::Fail(errors::Error::Wrap(file, cause));
    };
    // Encoded anew for every file, so the second patch applies to the result of the first.
    json doc = codec::ToJSONValue(merged);
    auto bytes = io::ReadFile(file);
    if (!bytes) return fail(bytes.error());
    auto patch = yaml::ParseYAML(*bytes);
    if (!patch) return fail(patch.error());
    // JSON merge patch: objects merge key by key, arrays are replaced as a whole, and null removes
    // a key. An empty file parses to null, which turns the whole document into null and is passed
    // over below.
    doc.merge_patch(*patch);
    // Decoded onto the working copy: what the merged document leaves out keeps its value.
    if (doc.is_null()) continue;
    if (auto st2 = codec::FromJSONValue(doc, merged); !st2) return fail(st2.error());
  }
  // The files can change how the folder is rendered but not which source it is: these four keep
  // the caller's values. The environment built before the merge depends on that for the path and
  // the target revision.
  merged.repo_url = source.repo_url;
  merged.path = source.path;
  merged.target_revision = source.target_revision;
  merged.chart = source.chart;
  source = std::move(merged);
  return {};
}

errors::Result<std::string> GetAppSourceType(const context::Context& ctx,
                                             v1alpha1::ApplicationSource& source,
                                             std::string_view app_path, std::string_view repo_root,
                                             std::string_view app_name,
                                             const std::map<std::string, bool>& enabled_types,
                                             const std::vector<std::string>& excluded_globs,
                                             const std::vector<std::string>& env) {
  // Has to come first, because a parameter file may add the very section that decides the type.
  if (auto st = MergeSourceParameters(source, app_path, app_name); !st) {
    return errors::Fail(gofmt::Errorf("error while parsing source parameters: %w", st.error()));
  }
  auto explicit_type = source.ExplicitType();
  if (!explicit_type) return errors::Fail(explicit_type.error());
  // Two layers: the result has already been checked for an error, and the inner optional is empty
  // when the source names no type. Detection from the folder's files is used in that case.
  if (*explicit_type) {
    if (app::discovery::IsManifestGenerationEnabled(**explicit_type, enabled_types)) {
      return **explicit_type;
    }
    log::Debug(
        gofmt::Sprintf("Manifest generation is disabled for '%s'. Assuming plain YAML manifest.",
                       **explicit_type));
    // A type that is switched off falls back to plain manifests instead of failing, and the folder
    // is not searched for another type.
    return std::string(v1alpha1::kApplicationSourceTypeDirectory);
  }
  auto detected =
      app::discovery::AppType(ctx, app_path, repo_root, enabled_types, excluded_globs, env);
  if (!detected) {
    return errors::Fail(gofmt::Errorf("error getting app source type: %w", detected.error()));
  }
  return *detected;
}

errors::Result<repoapi::ManifestResponse> GenerateManifests(
    const context::Context& ctx, std::string_view app_path, std::string_view repo_root,
    std::string_view revision, repoapi::ManifestRequest& request, bool is_local,
    std::shared_ptr<git::CredsStore> git_creds_store, std::int64_t max_combined_manifest_size,
    const RepoPaths* repo_paths, const std::vector<GenerateManifestOption>& options) {
  GenerateManifestOpt opt;
  // Options apply in the order given, so a later one overrides an earlier one that sets the same
  // field.
  for (const auto& apply : options) apply(opt);
  auto tracking = vorn::NewResourceTracking();
  // Relative folders would make every containment check fail: they count from the working
  // directory.
  const std::string app_dir = app::path::AbsPath(app_path);
  const std::string root_dir = app::path::AbsPath(repo_root);
  // Creates an empty source when the request has none, so the reference below is valid. The
  // caller's request keeps it, along with the merged parameters.
  if (!request.application_source) request.application_source.emplace();
  v1alpha1::ApplicationSource& source = *request.application_source;

  // Built before the source is merged. It stays correct because the merge leaves the path and the
  // target revision unchanged.
  const v1alpha1::Env env = NewEnv(request, revision);
  const std::vector<std::string> environ = env.Environ();
  auto type = GetAppSourceType(ctx, source, app_dir, root_dir, request.app_name,
                               request.enabled_source_types, opt.cmp_tar_excluded_globs, environ);
  if (!type) return errors::Fail(gofmt::Errorf("error getting app source type: %w", type.error()));

  // Filled by position, so the values must follow the order of the fields in RenderInput.
  RenderInput in{ctx,
                 app_dir,
                 root_dir,
                 env,
                 request,
                 source,
                 is_local,
                 git_creds_store,
                 max_combined_manifest_size,
                 repo_paths,
                 opt};
  auto rendered = Render(*type, in);
  if (!rendered) return errors::Fail(rendered.error());

  repoapi::ManifestResponse response;
  // The type actually used: a source whose explicit type is switched off is reported as a
  // directory.
  response.source_type = *type;
  response.commands = std::move(rendered->commands);
  // Without both a label key and an application name there is nothing to record, so the objects go
  // out as rendered.
  const bool track = !request.app_label_key.empty() && !request.app_name.empty();
  std::vector<json> objects;
  // A first estimate: lists can make the result longer and null objects can make it shorter.
  objects.reserve(rendered->objects.size());
  for (auto& object : rendered->objects) {
    // Renderers can return null entries, for example from empty documents; they are dropped here
    // because Flatten would append them.
    if (object.is_null()) continue;
    if (auto st = Flatten(std::move(object), objects); !st) return errors::Fail(st.error());
  }
  response.manifests.reserve(objects.size());
  for (auto& object : objects) {
    // Runs after flattening, so the items of a list are marked one by one and not their wrapper.
    // Custom resource definitions are left unmarked.
    if (track && !engine::kube::IsCRD(object)) {
      if (auto st = tracking->SetAppInstance(object, request.app_label_key, request.app_name,
                                             request.namespace_, request.tracking_method,
                                             request.installation_id);
          !st) {
        return errors::Fail(
            gofmt::Errorf("failed to set app instance tracking info on manifest: %w", st.error()));
      }
    }
    // The readers refuse text that is not UTF-8; an object that still holds some (from a
    // tool's output) is an error of this request, not of the process.
    try {
      // dump throws a type_error on invalid UTF-8. The catch turns that into a failed result
      // naming the object, and the manifests encoded so far are discarded.
      response.manifests.push_back(object.dump());
    } catch (const json::type_error& e) {
      return errors::Fail(gofmt::Errorf("failed to encode manifest %q: %s", kube::NameOf(object),
                                        jsonread::LibraryMessage(e.what())));
    }
  }
  return response;
}

}  // namespace vuvedu::reposerver::repository
