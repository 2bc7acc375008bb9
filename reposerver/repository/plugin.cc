/*
 * Takes a source through its plugin sidecar: build the environment list, find the plugin, ask for
 * its configuration, stream the files to it, then split the texts it answers into JSON objects.
 * RunConfigManagementPluginSidecars drives this order, which matters because discovery already
 * needs the environment and the configuration decides whether Git credentials join it before
 * streaming. The path functions narrow the streamed folder when the caller asks for that. The
 * first step that fails ends the run with its error.
 */
#include "reposerver/repository/plugin.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kube.h"
#include "platform/semver/semver.h"
#include "util/app/discovery/discovery.h"
#include "util/app/path/files.h"
#include "util/cmp/stream.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/security/security.h"

namespace vuvedu::reposerver::repository {
namespace {

namespace pluginapi = ::vuvedu::cmpserver::apiclient;

// Keeps empty parts: "/r/apps" gives "", "r", "apps". Absolute paths thus share a first empty part
// and can be compared index by index.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  // With `<=`, a text that is empty or ends in '/' still yields its last, empty part: "a/" gives
  // "a" and "".
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    out.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

errors::Result<std::vector<std::string>> GetPluginParamEnvs(
    const std::vector<std::string>& envs, const v1alpha1::ApplicationSourcePlugin* plugin) {
  v1alpha1::Env parsed;
  for (const auto& entry : envs) {
    auto e = v1alpha1::NewEnvEntry(entry);
    if (!e) return errors::Fail("failed to parse env vars");
    parsed.push_back(std::move(*e));
  }
  // Tested after the parsing, so a malformed entry is an error even without a plugin.
  if (!plugin) return envs;
  std::vector<std::string> out = envs;
  // Substituted from the tool environment only: plugin variables cannot refer to each other.
  for (const auto& entry : plugin->env) {
    // With A=1 in `envs`, a variable X of "$A$$" becomes VUVEDU_ENV_X=1$.
    out.push_back(gofmt::Sprintf("VUVEDU_ENV_%s=%s", entry.name, parsed.Envsubst(entry.value)));
  }
  auto params = plugin->parameters.Environ(plugin->parameters.empty());
  if (!params) {
    return errors::Fail(
        gofmt::Errorf("failed to generate env vars from parameters: %w", params.error()));
  }
  out.insert(out.end(), params->begin(), params->end());
  return out;
}

errors::Result<std::vector<std::string>> GetPluginEnvs(const v1alpha1::Env& env,
                                                       const repoapi::ManifestRequest& request) {
  // Stays empty when the request names no version; the KUBE_VERSION entry is sent all the same.
  std::string kube_version;
  if (!request.kube_version.empty()) {
    auto parsed = semver::ParseGeneric(request.kube_version);
    if (!parsed) {
      return errors::Fail(gofmt::Errorf("could not parse kubernetes version %s: %w",
                                        request.kube_version, parsed.error()));
    }
    // The parsed form is sent, not the request's text: "v1.29.1" becomes "1.29.1".
    kube_version = parsed->String();
  }
  std::vector<std::string> envs = env.Environ();
  envs.push_back("KUBE_VERSION=" + kube_version);
  std::string api_versions;
  for (const auto& v : request.api_versions) {
    if (!api_versions.empty()) api_versions += ',';
    api_versions += v;
  }
  envs.push_back("KUBE_API_VERSIONS=" + api_versions);
  // Points into `request`, so it must not be kept beyond this call.
  const v1alpha1::ApplicationSourcePlugin* plugin =
      request.application_source && request.application_source->plugin
          ? &*request.application_source->plugin
          : nullptr;
  return GetPluginParamEnvs(envs, plugin);
}

std::vector<std::string> GetPaths(const repoapi::ManifestRequest& request,
                                  const std::string& app_path, const std::string& repo_path) {
  std::vector<std::string> out;
  std::string_view all = request.annotation_manifest_generate_paths;
  size_t start = 0;
  while (start <= all.size()) {
    size_t semi = all.find(';', start);
    if (semi == std::string_view::npos) semi = all.size();
    std::string entry(all.substr(start, semi - start));
    start = semi + 1;
    // Stray separators are harmless: ";;.;" leaves the single entry ".".
    if (entry.empty()) continue;
    std::string unsafe;
    if (entry.starts_with('/')) {
      unsafe = security::CleanPath(entry);
    } else {
      auto rel = app::path::RelativePath(app_path, repo_path);
      if (!rel) {
        log::Errorf("error building app relative path: %v", rel.error());
        continue;
      }
      // For the application /r/apps/web, "../shared" becomes "apps/web/../shared", which ends up
      // at /r/apps/shared.
      unsafe = security::CleanPath(*rel + "/" + entry);
    }
    // Links are resolved here, and an entry with more ".." than there are folders stops at the
    // repository root.
    auto joined = app::path::SecureJoin(repo_path, unsafe);
    if (!joined) {
      log::Errorf("error joining repoPath %q and absolute unsafePath %q: %v", repo_path, unsafe,
                  joined.error());
      continue;
    }
    out.push_back(std::move(*joined));
  }
  return out;
}

std::string GetApplicationRootPath(const repoapi::ManifestRequest& request,
                                   const std::string& app_path, const std::string& repo_path) {
  const std::vector<std::string> paths = GetPaths(request, app_path, repo_path);
  if (paths.empty()) return repo_path;
  const std::vector<std::string> app_parts = SplitPath(app_path);
  // Starts at the full application path and can only shrink, so the root is the application folder
  // or one above it.
  size_t common = app_parts.size();
  for (const auto& p : paths) {
    const std::vector<std::string> parts = SplitPath(p);
    // For /r/apps/web (four parts with the empty first one), the path /r/apps/shared matches
    // three, which leaves /r/apps.
    size_t i = 0;
    while (i < common && i < parts.size() && parts[i] == app_parts[i]) ++i;
    // Either the first difference or the end of the shorter path.
    common = std::min(common, i);
  }
  std::string root;
  for (size_t i = 0; i < common; ++i) {
    // The part before the leading '/' counts as common but has no text; adding it would give
    // "//r".
    if (app_parts[i].empty()) continue;
    root += '/';
    root += app_parts[i];
  }
  return root.empty() ? "/" : root;
}

errors::Result<pluginapi::ManifestResponse> GenerateManifestsCMP(
    const context::Context& ctx, const std::string& app_path, const std::string& archive_root,
    const std::vector<std::string>& env,
    const pluginapi::ConfigManagementPluginServiceClient& client,
    std::shared_ptr<context::Channel<bool>> tar_done,
    const std::vector<std::string>& excluded_globs) {
  // Client streams of plugins are never retried: the connection's retry covers unary calls only.
  auto stream = client.ClientStream(ctx, pluginapi::kGenerateManifest);
  if (!stream) {
    return errors::Fail(gofmt::Errorf("error getting generateManifestStream: %w", stream.error()));
  }
  std::vector<cmp::SenderOption> options;
  // A null channel adds no option, so the sender has nobody to notify.
  if (tar_done) options.push_back(cmp::WithTarDoneChan(std::move(tar_done)));
  auto st = cmp::SendRepoStream(
      ctx, app_path, archive_root,
      [&](const pluginapi::AppStreamRequest& m) { return stream->Send(m); }, env, excluded_globs,
      options);
  if (!st) {
    // A partly sent repository must not be answered, so the call is given up instead of closed
    // normally.
    stream->Cancel();
    return errors::Fail(gofmt::Errorf("error sending file to cmp-server: %w", st.error()));
  }
  // Closing the sending side tells the plugin that the repository is complete; then its single
  // answer is awaited. The caller adds the context to an error from here.
  return stream->CloseAndRecv();
}

errors::Result<std::vector<nlohmann::json>> RunConfigManagementPluginSidecars(
    const context::Context& ctx, const std::string& app_path, const std::string& repo_path,
    const PluginRenderInput& in) {
  // `env` and `request` default to null but are dereferenced here, so the caller must set both. A
  // bad Kubernetes version fails here, before any plugin is contacted.
  auto envs = GetPluginEnvs(*in.env, *in.request);
  if (!envs) return errors::Fail(envs.error());
  auto plugin = app::discovery::DetectConfigManagementPlugin(
      ctx, app_path, repo_path, in.plugin_name, *envs, in.excluded_globs);
  if (!plugin) return errors::Fail(plugin.error());
  // Refers to the caller's pointer instead of owning the closer, so a guard can be set up while
  // the pointer is still null and filled later, as the credentials' one is. It runs on every
  // return below.
  struct CloseAtEnd {
    std::unique_ptr<io::Closer>& closer;
    ~CloseAtEnd() {
      if (closer) io::Close(*closer);
    }
  } close_plugin{plugin->closer};

  std::string root = repo_path;
  if (in.use_manifest_generate_paths) {
    root = GetApplicationRootPath(*in.request, app_path, repo_path);
    log::Debugf("common root path calculated for application %s: %s", app_path, root);
  }
  auto config = plugin->client.Call(ctx, pluginapi::kCheckPluginConfiguration, grpc::Empty{});
  if (!config) {
    return errors::Fail(
        gofmt::Errorf("error calling cmp-server checkPluginConfiguration: %w", config.error()));
  }
  std::unique_ptr<io::Closer> creds_closer;
  // Declared after the plugin's guard, so the credentials are released first.
  CloseAtEnd close_creds{creds_closer};
  // Credentials are made only when the plugin asks and the caller can supply them; otherwise
  // nothing is created that would need closing.
  if (config->provide_git_creds && in.git_creds) {
    auto creds = in.git_creds();
    if (!creds) {
      return errors::Fail(
          gofmt::Errorf("failed to retrieve git creds environment variables: %w", creds.error()));
    }
    creds_closer = std::move(creds->closer);
    // Appended after discovery, so the entries reach the plugin in the generate stream but were
    // not in the list used to find it.
    envs->insert(envs->end(), creds->env.begin(), creds->env.end());
  }
  auto resp = GenerateManifestsCMP(ctx, app_path, root, *envs, plugin->client, in.tar_done,
                                   in.excluded_globs);
  if (!resp)
    return errors::Fail(gofmt::Errorf("error generating manifests in cmp: %w", resp.error()));

  std::vector<nlohmann::json> objects;
  // One text may hold several YAML documents. A text that cannot be split fails the whole
  // rendering, including objects already gathered.
  for (const auto& text : resp->manifests) {
    auto split = engine::kube::SplitYAML(text);
    if (split.error) {
      log::Debugf("Failed to convert generated manifests. Beginning of generated manifests: %q",
                  text.substr(0, 1000));
      return errors::Fail(gofmt::Errorf(
          "failed to convert CMP manifests to unstructured objects: %s", split.error->message()));
    }
    for (auto& o : split.objects) objects.push_back(std::move(o));
  }
  return objects;
}

}  // namespace vuvedu::reposerver::repository
