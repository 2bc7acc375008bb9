// Which tool renders a source that names none, and which configuration-management plugin
// serves a repository.
//
// A plugin sidecar that claims the repository wins; otherwise a Helm chart or a Kustomize file
// in the application folder itself decides; otherwise the folder holds plain manifests. The
// settings may switch Helm and Kustomize off.
//
// Plugins listen on Unix sockets in one folder (GetPluginSockFilePath; a named plugin on
// "<name>.sock"). Each is asked whether it judges repositories itself
// (CheckPluginConfiguration) and, when it does, whether it supports this one (MatchRepository,
// after being sent the repository as an archive). The archive is made once per detection and
// offered to every plugin asked.
//
//   auto type = discovery::AppType(ctx, app_path, repo_path, enabled, excluded_globs, env);
//
//   auto plugin = discovery::DetectConfigManagementPlugin(ctx, app_path, repo_path, "my-plugin",
//                                                         env, excluded_globs);
//   if (!plugin) return errors::Fail(plugin.error());
//   ... plugin->client.Call(ctx, kCheckPluginConfiguration, {}) ...
//   io::Close(*plugin->closer);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmpserver/apiclient/clientset.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/io/io.h"

namespace vuvedu::app::discovery {

// Source types by name; an absent entry counts as enabled.
using EnabledSourceTypes = std::map<std::string, bool>;

// The map's entry for `source_type`, or true when it has none.
bool IsManifestGenerationEnabled(std::string_view source_type, const EnabledSourceTypes& enabled);

// True for the names a Kustomize file may have: "kustomization.yaml", "kustomization.yml",
// "Kustomization" (case matters).
bool IsKustomization(std::string_view name);

// "Plugin" when a plugin claims the repository (whatever `enabled` says), else the type of the
// application folder itself: "Kustomize" for a Kustomize file, "Helm" for a file whose name ends
// in "Chart.yaml", "Directory" otherwise; Helm and Kustomize only when enabled. Plugin failures
// are not reported (detection goes on with the files); a walk error is.
errors::Result<std::string> AppType(const context::Context& ctx, std::string_view app_path,
                                    std::string_view repo_path, const EnabledSourceTypes& enabled,
                                    const std::vector<std::string>& excluded_globs,
                                    const std::vector<std::string>& env);

// The type of every folder of the application tree that has one, by path relative to
// `app_path` ("." for the folder itself); {".": "Plugin"} when a plugin claims the repository.
// A folder with both a chart and a Kustomize file is "Kustomize".
errors::Result<std::map<std::string, std::string>> Discover(
    const context::Context& ctx, std::string_view app_path, std::string_view repo_path,
    const EnabledSourceTypes& enabled, const std::vector<std::string>& excluded_globs,
    const std::vector<std::string>& env);

// A plugin found for a repository: the caller closes the connection.
struct PluginClient {
  std::unique_ptr<io::Closer> closer;
  cmpserver::apiclient::ConfigManagementPluginServiceClient client;
};

// The plugin named `plugin_name` (its socket "<name>.sock"), or with an empty name the first
// socket of the folder, in name order, whose plugin claims the repository. A named plugin is
// used when it does not judge repositories itself, or when it does and either supports this
// one or is not taking part in discovery.
//
// Errors: "could not find cmp-server plugin with name %q supporting the given repository[:
// ...]", "failed to list all plugins in dir: ...", "could not find plugin supporting the given
// repository[: ...]" (carrying the last plugin's failure, if any); the causes include
// "invalid socket file path, %q is outside plugin socket dir %q", "error dialing to cmp-server
// for plugin %s: ...", "error checking plugin configuration %s: ...", "error checking
// repository support for plugin %s: ...".
errors::Result<PluginClient> DetectConfigManagementPlugin(
    const context::Context& ctx, std::string_view app_path, std::string_view repo_path,
    std::string_view plugin_name, const std::vector<std::string>& env,
    const std::vector<std::string>& excluded_globs);

}  // namespace vuvedu::app::discovery
