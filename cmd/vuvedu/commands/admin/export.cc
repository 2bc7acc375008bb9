/*
 * Writes a backup of the installation as one stream of objects: settings config maps, secrets,
 * projects, applications, then ApplicationSets. NewExportCommand binds the flags to a shared
 * exportOpts, and runExport reads each kind from the cluster, filters it and passes what remains
 * to export_. The stream is standard output or a memory buffer that becomes a file at the very
 * end. Errors end the process on the spot through CheckError, except that ApplicationSets which
 * are forbidden or not found are left out.
 */
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/vuvedu/commands/admin/backup.h"
#include "cmd/vuvedu/commands/admin/backup_internal.h"
#include "fmt/format.h"
#include "platform/cli/flag.h"
#include "platform/kube/status.h"
#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/config/reader.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/security/security.h"

namespace vuvedu::commands::admin {

using nlohmann::json;

namespace {

// The flags write into these fields during parsing, so the object has to live as long as the
// command; the command's run function holds it by shared pointer.
struct exportOpts {
  std::shared_ptr<cli::DeferredClientConfig> clientConfig;
  std::string out;
  std::vector<std::string> applicationNamespaces;
  std::vector<std::string> applicationsetNamespaces;
};

// The settings config maps of a backup, in the order it holds them.
constexpr const char* kSettingsConfigMaps[] = {"vuvedu-cm", "vuvedu-rbac-cm",
                                               "vuvedu-ssh-known-hosts-cm", "vuvedu-tls-certs-cm"};

// Reports failure by ending the process, not by a return value: a return means that the backup is
// complete, apart from ApplicationSets that could not be listed.
void runExport(const context::Context& ctx, exportOpts& opts, const pcli::FlagSet& flags) {
  auto config = opts.clientConfig->ClientConfig();
  cli::CheckError(config);
  auto ns = opts.clientConfig->Namespace();
  cli::CheckError(ns);
  auto clients = newVuveDUClientsets(*config, *ns);

  // A file receives the backup only once all of it has been read: the service's secrets are in
  // it, and an earlier backup of the same name must survive a failed export.
  const bool to_stdout = opts.out == "-";
  // Stays empty when the target is standard output. There the objects go out as they are read, so
  // a failure halfway leaves a partial stream.
  std::ostringstream buffer;
  std::ostream& out = to_stdout ? std::cout : buffer;

  // Has to come before the applications and ApplicationSets are filtered, since it settles the two
  // namespace lists those filters use.
  useAdditionalNamespaces(ctx, clients, flags, opts.applicationNamespaces,
                          opts.applicationsetNamespaces);

  for (const char* name : kSettingsConfigMaps) {
    auto cm = clients.configMaps.Get(ctx, name);
    // A settings config map that cannot be read ends the export, so a finished backup holds all
    // four.
    cli::CheckError(cm);
    export_(out, *cm, *ns);
  }
  // A list's items (none when it has no array of them).
  auto items = [](const json& list) -> const json& { return jsonread::Member(list, "items"); };
  auto secrets = clients.secrets.List(ctx);
  cli::CheckError(secrets);
  for (const json& secret : items(*secrets)) {
    if (isVuveDUSecret(secret)) export_(out, secret, *ns);
  }
  // Frees this list before the next one is fetched, so that a large installation's lists are not
  // all in memory together. The loop above must be finished, as its items live in here.
  secrets->clear();
  auto projects = clients.projects.List(ctx);
  cli::CheckError(projects);
  for (const json& project : items(*projects)) export_(out, project, *ns);
  projects->clear();
  auto applications = clients.applications.List(ctx);
  cli::CheckError(applications);
  for (const json& app : items(*applications)) {
    // With the applications flag at "team-*", an application in team-a is written along with those
    // of the control plane namespace, while one in dev is left out.
    if (security::IsNamespaceEnabled(jsonread::StringView(app, {"metadata", "namespace"}), *ns,
                                     opts.applicationNamespaces)) {
      export_(out, app, *ns);
    }
  }
  applications->clear();
  auto applicationSets = clients.applicationSets.List(ctx);
  if (!applicationSets) {
    // A forbidden list is logged and a missing one passes silently, as on a cluster where the
    // ApplicationSet kind is not installed. The backup then goes on without them; another error
    // ends the command.
    if (kube::IsForbidden(applicationSets.error())) {
      log::Warn(applicationSets.error().message());
    } else if (!kube::IsNotFound(applicationSets.error())) {
      cli::CheckError(applicationSets);
    }
  } else {
    for (const json& set : items(*applicationSets)) {
      if (security::IsNamespaceEnabled(jsonread::StringView(set, {"metadata", "namespace"}), *ns,
                                       opts.applicationsetNamespaces)) {
        export_(out, set, *ns);
      }
    }
  }

  if (to_stdout) {
    // Buffered output may fail only when it is flushed, for instance on a full disk behind a
    // redirect, so the stream is tested after the flush.
    std::cout.flush();
    if (!std::cout) cli::CheckError(errors::Error("failed to write the exported objects"));
    return;
  }
  // Mode 0600 lets only the file's owner read the secrets in it.
  cli::CheckError(config::WriteFileAtomically(opts.out, buffer.view(), 0600));
}

}  // namespace

std::unique_ptr<pcli::Command> NewExportCommand() {
  auto opts = std::make_shared<exportOpts>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "export";
  cmd->short_description = "Export all Vorn CD data to stdout (default) or a file";
  opts->clientConfig = cli::AddKubectlFlagsToCmd(*cmd);
  auto& f = cmd->Flags();
  // The default "-" is the value that runExport takes for standard output.
  f.StringVarP(&opts->out, "out", "o", "-", "Output to the specified file instead of stdout");
  f.StringSliceVar(
      &opts->applicationNamespaces, kApplicationNamespacesFlag, {},
      fmt::format(
          "Comma-separated list of namespace globs to export applications from, in addition to "
          "the control plane namespace (Vorn CD namespace). By default, all applications from "
          "the control plane namespace are always exported. If this flag is provided, "
          "applications from the specified namespaces are exported along with the control plane "
          "namespace. If not specified, the value from '{}' in {} is used (if defined in the "
          "ConfigMap). If the ConfigMap value is not set, only applications from the control "
          "plane namespace are exported.",
          kApplicationNamespacesKey, kCmdParamsConfigMapName));
  f.StringSliceVar(
      &opts->applicationsetNamespaces, kApplicationSetNamespacesFlag, {},
      fmt::format(
          "Comma-separated list of namespace globs to export ApplicationSets from, in addition "
          "to the control plane namespace (Vorn CD namespace). By default, all ApplicationSets "
          "from the control plane namespace are always exported. If this flag is provided, "
          "ApplicationSets from the specified namespaces are exported along with the control "
          "plane namespace. If not specified, the value from '{}' in {} is used (if defined in "
          "the ConfigMap). If the ConfigMap value is not set, only ApplicationSets from the "
          "control plane namespace are exported.",
          kApplicationSetNamespacesKey, kCmdParamsConfigMapName));
  cmd->run = [opts](pcli::Command& c, const pcli::Args&) -> errors::Status {
    runExport(c.Context(), *opts, c.Flags());
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands::admin
