// Rendering of sources by a configuration-management plugin sidecar: the environment it is
// given, finding the plugin, sending it the repository and reading its answer.
//
// The plugin receives the tool environment, then KUBE_VERSION and KUBE_API_VERSIONS, then one
// VUVEDU_ENV_<name> entry per plugin variable of the source (values expanded from the tool
// environment), then the parameter entries (VUVEDU_APP_PARAMETERS and PARAM_*), and the
// repository's Git credential entries only when the plugin asks for them.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cmpserver/apiclient/clientset.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "reposerver/apiclient/repository.h"
#include "util/context/channel.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/io/io.h"

namespace vuvedu::reposerver::repository {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace repoapi = ::vuvedu::reposerver::apiclient;

// The Git credential entries handed to a plugin that asks for them, and what to close once it
// has answered.
struct GitCredsEnv {
  std::unique_ptr<io::Closer> closer;
  std::vector<std::string> env;
};
// Makes the entries (writing whatever files they need) when a plugin asks for them.
using GitCredsEnviron = std::function<errors::Result<GitCredsEnv>()>;

// What a plugin rendering needs beyond the folders.
struct PluginRenderInput {
  std::string plugin_name;  // empty: the plugin that claims the repository
  const v1alpha1::Env* env = nullptr;
  const repoapi::ManifestRequest* request = nullptr;
  GitCredsEnviron git_creds;  // may be empty: no credentials
  std::shared_ptr<context::Channel<bool>> tar_done;
  std::vector<std::string> excluded_globs;
  bool use_manifest_generate_paths = false;
};

// Renders the source with its plugin and returns the objects of every text it answered, in
// order. Errors: the environment's, plugin discovery's, "error calling cmp-server
// checkPluginConfiguration: ...", "failed to retrieve git creds environment variables: ...",
// "error generating manifests in cmp: ...", "failed to convert CMP manifests to unstructured
// objects: ...".
errors::Result<std::vector<nlohmann::json>> RunConfigManagementPluginSidecars(
    const context::Context& ctx, const std::string& app_path, const std::string& repo_path,
    const PluginRenderInput& in);

// The plugin's environment list (see above). Error: "could not parse kubernetes version %s:
// ...", and those of GetPluginParamEnvs.
errors::Result<std::vector<std::string>> GetPluginEnvs(const v1alpha1::Env& env,
                                                       const repoapi::ManifestRequest& request);

// `envs` followed by the plugin's variables and parameter entries; `envs` alone without a
// plugin record. Errors: "failed to parse env vars" (an entry without "="), "failed to generate
// env vars from parameters: ...".
errors::Result<std::vector<std::string>> GetPluginParamEnvs(
    const std::vector<std::string>& envs, const v1alpha1::ApplicationSourcePlugin* plugin);

// Streams the repository at `archive_root` to the plugin's GenerateManifest and returns its
// answer. Errors: "error getting generateManifestStream: ...", "error sending file to
// cmp-server: ...", and the call's own.
errors::Result<cmpserver::apiclient::ManifestResponse> GenerateManifestsCMP(
    const context::Context& ctx, const std::string& app_path, const std::string& archive_root,
    const std::vector<std::string>& env,
    const cmpserver::apiclient::ConfigManagementPluginServiceClient& client,
    std::shared_ptr<context::Channel<bool>> tar_done,
    const std::vector<std::string>& excluded_globs);

// The manifest-generate paths of the request (";"-separated, relative to the application
// folder or, when absolute, to the repository root) as absolute paths joined inside
// `repo_path`, in order; entries that cannot be placed are logged and skipped.
std::vector<std::string> GetPaths(const repoapi::ManifestRequest& request,
                                  const std::string& app_path, const std::string& repo_path);

// The folder the plugin is sent when it only needs the manifest-generate paths: the longest
// common leading folder of the application path and every path; `repo_path` without paths.
std::string GetApplicationRootPath(const repoapi::ManifestRequest& request,
                                   const std::string& app_path, const std::string& repo_path);

}  // namespace vuvedu::reposerver::repository
