/*
 * Assembles the notifications command from the toolkit and supplies the service that gives
 * templates their data. Flags, connection callback and settings share one NotificationsState: flag
 * parsing fills in the repository-server fields, Connect builds the service from them, and the
 * getter passed to the settings hands it out. The order matters, as the getter returns null until
 * Connect has run. Connect ends the process on a failure instead of returning an error.
 */
#include "cmd/vuvedu/commands/admin/notifications.h"

#include <mutex>

#include "cmd/util/project.h"
#include "platform/kube/dynamic.h"
#include "platform/notifications/commands.h"
#include "reposerver/apiclient/clientset.h"
#include "util/cli/kubectl_flags.h"
#include "util/env/env.h"
#include "util/gofmt/gofmt.h"
#include "util/notification/service.h"
#include "util/notification/settings.h"
#include "util/tls/tls.h"

namespace vuvedu::commands::admin {

namespace {

// What the repository-server flags hold and the service the callback builds from them.
struct NotificationsState {
  std::string repo_server = kDefaultRepoServerAddress;
  bool repo_server_plaintext = false;
  bool repo_server_strict_tls = false;

  // Guards `service`, which Connect writes and the settings getter reads. The flag fields above
  // are written through plain pointers without it, so parsing must be over before Connect reads
  // them.
  std::mutex mu;
  std::shared_ptr<notification::Service> service;
};

constexpr int kRepoServerTimeoutSeconds = 5;

// Being noreturn lets callers dereference a result right after the check. The format needs exactly
// one verb, which the error fills.
[[noreturn]] void Die(std::string_view format, const errors::Error& err) {
  cmd::util::ProcessFatal(gofmt::Sprintf(format, err));
}

errors::Status Connect(NotificationsState& state, const notifications::Connection& connection) {
  // Held for the whole build, so a second caller waits and then finds the finished service.
  std::lock_guard lock(state.mu);
  // The first connection wins: once a service exists, a later connection is ignored.
  if (state.service) return {};
  auto rest = connection.rest_config();
  if (!rest) Die("Failed to parse k8s config: %v", rest.error());
  auto ns = connection.namespace_();
  if (!ns) Die("Failed to parse k8s config: %v", ns.error());

  // With neither flag set the connection uses TLS without strict validation, and no certificate
  // files are read.
  reposerver::apiclient::TLSConfiguration tls{.disable_tls = state.repo_server_plaintext,
                                              .strict_validation = state.repo_server_strict_tls};
  // Plaintext overrides strict: with both flags set no files are loaded. Under the default folder
  // the first file is /app/config/reposerver/tls/tls.crt.
  if (!state.repo_server_plaintext && state.repo_server_strict_tls) {
    const std::string dir = env::StringFromEnv(kAppConfPathEnv, kDefaultAppConfPath);
    auto pool =
        tls::LoadX509CertPool({dir + "/reposerver/tls/tls.crt", dir + "/reposerver/tls/ca.crt"});
    if (!pool) Die("Failed to load tls certs: %v", pool.error());
    tls.certificates = std::move(*pool);
  }
  // The TLS settings are moved away here, so the certificates must be in place before this call.
  std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset =
      reposerver::apiclient::NewRepoServerClientset(state.repo_server, kRepoServerTimeoutSeconds,
                                                    std::move(tls));
  auto dynamic = kube::DynamicClient::New(*rest);
  if (!dynamic) Die("Failed to create dynamic client: %v", dynamic.error());
  auto typed = kube::DynamicClient::New(*rest);
  if (!typed) Die("Failed to create dynamic client: %v", typed.error());
  auto service = notification::NewVuveDUService(*typed, *dynamic, *ns, repo_clientset);
  if (!service) Die("Failed to initialize Vorn CD service: %v", service.error());
  // Stored only after every step has succeeded, so a non-null service is a complete one.
  state.service = std::move(*service);
  return {};
}

}  // namespace

std::unique_ptr<pcli::Command> NewNotificationsCommand() {
  // The flags below point into this object; the copies held by the two lambdas keep it alive after
  // this function returns.
  auto state = std::make_shared<NotificationsState>();
  // A getter is passed instead of a service because none exists yet while the command is being
  // built.
  auto settings = notification::GetFactorySettingsForCLI(
      [state]() -> std::shared_ptr<notification::Service> {
        std::lock_guard lock(state->mu);
        return state->service;
      },
      notification::kSecretName, notification::kConfigMapName, /*self_service=*/false);
  auto cmd = notifications::NewToolsCommand({
      .name = "notifications",
      .cli_name = "vuvedu admin notifications",
      .resource = {"dovivudu.re", "v1alpha1", "applications"},
      .settings = std::move(settings),
      .add_connection_flags =
          [](pcli::Command& command) {
            // Both closures share this configuration and resolve it only when called, so they see
            // the parsed flag values.
            auto config = ::vuvedu::cli::AddKubectlFlagsToCmd(command);
            return notifications::Connection{
                .rest_config = [config] { return config->ClientConfig(); },
                .namespace_ = [config]() { return config->Namespace(); }};
          },
      .on_connection =
          [state](const notifications::Connection& connection) {
            return Connect(*state, connection);
          },
  });
  // Persistent flags are inherited by subcommands, so `template get` and `trigger run` accept them
  // too.
  auto& flags = cmd->PersistentFlags();
  flags.StringVar(&state->repo_server, "vorncd-repo-server", kDefaultRepoServerAddress,
                  "Vorn CD repo server address");
  flags.BoolVar(&state->repo_server_plaintext, "vorncd-repo-server-plaintext", false,
                "Use a plaintext client (non-TLS) to connect to repository server");
  flags.BoolVar(&state->repo_server_strict_tls, "vorncd-repo-server-strict-tls", false,
                "Perform strict validation of TLS certificates when connecting to repo server");
  return cmd;
}

}  // namespace vuvedu::commands::admin
