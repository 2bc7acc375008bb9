// `admin settings`: the service's settings checked without a running service.
//
// The settings config map "vuvedu-cm" and secret "vuvedu-secret" come from local YAML files
// (`--vorncd-cm-path`, `--vorncd-secret-path`) or from the cluster (`--load-cluster-settings`,
// the connection flags' namespace), are put in an in-memory Kubernetes API (namespace
// "default") and read by the real settings manager over it, as the server reads them:
//
//   auto opts = std::make_shared<admin::settingsOpts>();   // bound to the persistent flags
//   auto manager = opts->createSettingsManager(ctx);        // errors: sources, reads, parses
//   auto overrides = (*manager)->GetResourceOverrides();
//
// The subcommands: `validate` (below), `resource-overrides` (resource_overrides.h) and `rbac`
// (rbac.h). Nothing is ever written to a cluster.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "util/cli/kubectl_flags.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class DynamicClient;
struct GroupVersionResource;
}  // namespace vuvedu::kube
namespace vuvedu::settings {
class SettingsManager;
}

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// What the subcommands of `settings` are given: a way to the settings manager.
class commandContext {
 public:
  virtual ~commandContext() = default;
  // A settings manager over the chosen sources, its caches built. Fails with the error of a
  // missing source choice, of reading or parsing a file, or of a Kubernetes read; a failure to
  // build the caches ends the command through the shared error check (status 20).
  virtual errors::Result<std::shared_ptr<settings::SettingsManager>> createSettingsManager(
      const context::Context& ctx) = 0;
};

// The persistent flags of `settings`, shared by its subcommands.
class settingsOpts : public commandContext {
 public:
  std::string vuveduCMPath;
  std::string vuveduSecretPath;
  bool loadClusterSettings = false;
  std::shared_ptr<cli::DeferredClientConfig> clientConfig;

  // The config map from `vuveduCMPath` or the cluster; the secret from `vuveduSecretPath`, the
  // cluster (with `loadClusterSettings`) or, failing both, a placeholder holding only
  // "admin.password" and "server.secretkey" (which exists in the in-memory API alone). Both
  // objects are moved to the namespace "default" and labelled as the service's. A file that
  // holds no object (an empty YAML document) is an error naming the file.
  errors::Result<std::shared_ptr<settings::SettingsManager>> createSettingsManager(
      const context::Context& ctx) override;

  // A client of the connection flags' cluster and their namespace; the first error.
  errors::Result<std::pair<std::shared_ptr<kube::DynamicClient>, std::string>> getK8sClient();

 private:
  // One object of the connection flags' namespace.
  errors::Result<nlohmann::json> ReadFromCluster(const context::Context& ctx,
                                                 const kube::GroupVersionResource& resource,
                                                 const std::string& name);
};

// Moves an object to the namespace "default" and labels it "app.kubernetes.io/part-of" with
// the value the settings manager selects (settings::kPartOfValue), keeping its other labels.
void setSettingsMeta(nlohmann::json& object);

// Runs `f` with the service logger at debug level writing into a buffer, and returns what it
// wrote. Afterwards the logger is at fatal level and writes to standard error again.
std::string collectLogs(const std::function<void()>& f);

// Checks one group of settings: a summary ("" for nothing to report) or the error.
using settingValidator =
    std::function<errors::Result<std::string>(settings::SettingsManager& manager)>;

// One validator that runs every one of `validators` in order, each once, even after a failure:
// the error texts joined by line breaks when any failed, else the non-empty summaries joined
// by line breaks.
settingValidator joinValidators(std::vector<settingValidator> validators);

// The validators of the four groups: accounts, general, kustomize, resource-overrides.
const std::map<std::string, settingValidator>& settingGroupValidators();

// `settings` with `validate`, `resource-overrides` and `rbac`.
std::unique_ptr<pcli::Command> NewSettingsCommand();

// `validate [--group GROUP]...`: one verdict per group; status 0 whatever they say.
std::unique_ptr<pcli::Command> NewValidateSettingsCommand(std::shared_ptr<commandContext> cmd_ctx);

}  // namespace vuvedu::commands::admin
