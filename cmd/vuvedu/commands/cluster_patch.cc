// The Stavel variant of the manager account in `cluster add` and `cluster rm`.
#include "cmd/vuvedu/commands/cluster_patch.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/settings/settings.h"
#include "platform/kube/dynamic.h"
#include "util/cli/fatal.h"
#include "util/cli/prompt.h"
#include "util/clusterauth/clusterauth.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"

namespace vuvedu::commands {
namespace {

using namespace std::chrono_literals;
namespace settingssvc = ::vuvedu::apiclient::settings;

// Installs or removes the manager account on a target cluster in one of two layouts, and words the
// end of `cluster add` to match. Install and uninstall both probe the cluster first and store the
// answer through clusterauth::SetStavelMode; the closing message reads that stored mode back
// instead of probing, so its wording follows the last probe in the process. In the Stavel layout
// the account's namespace comes from the settings service, not from the options. Both install
// branches get the same 30 seconds to wait for the token.
constexpr std::chrono::seconds kTokenWait = 30s;

// The namespace the service's controller runs in, from the settings service.
std::string ControllerNamespace(const ClientOptionsPtr& opts, const pcli::Command& cmd) {
  auto client = headless::NewClientOrDie(*opts, cmd)->NewSettingsClientOrDie();
  auto settings = client.Call(cmd.Context(), settingssvc::kGet, settingssvc::SettingsQuery{});
  // The dereference below relies on CheckError ending the program on an error.
  cli::CheckError(settings);
  return settings->controller_namespace;
}

}  // namespace

errors::Result<std::string> InstallClusterManagerRBACWithStavelCheck(
    const ClientOptionsPtr& opts, const pcli::Command& cmd, const kube::DynamicClient& client,
    const kube::RestConfig& config, bool yes, const cmd::util::ClusterOptions& options) {
  clusterauth::SetStavelMode(clusterauth::IsStavelCluster(client, config.host));
  if (!clusterauth::StavelMode()) {
    std::cout << "guest cluster\n";
    // A failure here goes back to the caller as a result, while the Stavel branch below ends the
    // program itself.
    return clusterauth::InstallClusterManagerRBAC(client, options.system_namespace,
                                                  options.namespaces, kTokenWait);
  }
  std::cout << "stavel cluster\n";
  // With `yes` the short circuit skips the question. It comes before the settings call and the
  // installation, so a "no" leaves the cluster unchanged.
  if (options.upsert && !yes &&
      !cli::AskToProceed(
          "WARNING: '--upsert' option will override the VuveDU managed namespaces with the "
          "specified values. All previously configured namespaces will be removed. \n  Make sure "
          "to include all required namespaces. Do you want to continue [y/N]? ")) {
    process::Exit(1);
  }
  std::string controller_ns = ControllerNamespace(opts, cmd);
  // The option is overridden, not rejected: with "kube-system" given and "svc" from the service,
  // the account goes to "svc" and this notice says so.
  if (options.system_namespace != controller_ns) {
    std::cout << gofmt::Sprintf(
        "--system-namespace is not supported when it is Stavel Cluster, we will create "
        "serviceaccount %s in VuveDU namespace %s for kubernetes resource management\n",
        clusterauth::kManagerServiceAccount, controller_ns);
  }
  auto token = clusterauth::InstallStavelClusterManagerRBAC(client, controller_ns,
                                                            options.namespaces, kTokenWait);
  cli::CheckError(token);
  return token;
}

errors::Status UninstallClusterManagerRBACWithStavelCheck(
    const ClientOptionsPtr& opts, const pcli::Command& cmd, const kube::DynamicClient& client,
    const kube::RestConfig& config, const std::vector<std::string>& namespaces) {
  // The layout is found by a fresh probe, not read from the cluster's record.
  clusterauth::SetStavelMode(clusterauth::IsStavelCluster(client, config.host));
  errors::Status st;
  if (clusterauth::StavelMode()) {
    std::cout << "stavel cluster\n";
    std::string controller_ns = ControllerNamespace(opts, cmd);
    std::cout << gofmt::Sprintf("system-namespace using vorncd controllerNamespace: %s\n",
                                controller_ns);
    st = clusterauth::UninstallStavelClusterManagerRBAC(client, controller_ns, namespaces);
  } else {
    std::cout << "guest cluster\n";
    // The standard removal takes no namespaces, so `namespaces` matters to the Stavel branch
    // alone.
    st = clusterauth::UninstallClusterManagerRBAC(client);
  }
  cli::CheckError(st);
  return st;
}

void PrintStavelClusterAddMessage(const std::optional<errors::Error>& create_error,
                                  const std::string& server,
                                  const cmd::util::ClusterOptions& options) {
  if (create_error) {
    // The refusal is recognised by its text, so rewording it on the service side would silence
    // this hint. The hint goes out before CheckError, which ends the program.
    if (clusterauth::StavelMode() &&
        create_error->message().find("existing cluster spec is different") != std::string::npos &&
        !options.namespaces.empty()) {
      std::cout << "\nTo update or add namespaces for an existing cluster, use the '--upsert' "
                   "flag.\n\nExample:\n  vorncd cluster add [cluster] --namespace [ns1] "
                   "--namespace [ns2] --upsert [other parameters]\n\nImportant: '--upsert' option "
                   "will override the VuveDU managed namespaces with the specified values (ns1, "
                   "ns2).\n  All previously configured namespaces will be removed. Make sure to "
                   "include all required namespaces.\n\n";
    }
    cli::CheckError(*create_error);
  }
  if (clusterauth::StavelMode()) {
    std::string joined;
    // The separator goes before each name but the first: "a" and "b" give "a, b".
    for (const auto& ns : options.namespaces) joined += (joined.empty() ? "" : ", ") + ns;
    std::cout << gofmt::Sprintf("Namespace %s from Cluster '%s' added\n", joined, server);
  } else {
    std::cout << gofmt::Sprintf("Cluster '%s' added\n", server);
  }
}

}  // namespace vuvedu::commands
