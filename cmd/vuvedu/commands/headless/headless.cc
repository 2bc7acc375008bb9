#include "cmd/vuvedu/commands/headless/headless.h"

#include "cmd/vuvedu/commands/initialize/initialize.h"
#include "util/cli/fatal.h"
#include "util/kube/portforwarder.h"
#include "util/localconfig/localconfig.h"

namespace vuvedu::headless {

errors::Result<bool> CoreModeRequested(const apiclient::ClientOptions& opts) {
  if (opts.core) return true;
  auto local = localconfig::ReadLocalConfig(opts.config_path);
  if (!local) return std::unexpected(errors::Error::Wrap("error reading local config", local.error()));
  if (!*local) return false;
  auto ctx = (*local)->ResolveContext(opts.context);
  if (!ctx) return std::unexpected(errors::Error::Wrap("error resolving context", ctx.error()));
  return ctx->server.core;
}

errors::Result<std::function<void()>> MaybeStartLocalServer(const context::Context&,
                                                            apiclient::ClientOptions& opts,
                                                            std::string_view) {
  auto core = CoreModeRequested(opts);
  if (!core) return std::unexpected(core.error());
  if (!*core) return std::function<void()>([] {});
  return errors::Fail(
      "core mode is not available: this build has no in-process API server (use --server to "
      "reach a running one)");
}

std::shared_ptr<apiclient::Client> NewClientOrDie(apiclient::ClientOptions& opts,
                                                  const cli::Command& cmd) {
  std::string kube_context = initialize::RetrieveContextIfChanged(cmd.Flags().Lookup("context"));
  if (auto started = MaybeStartLocalServer(cmd.Context(), opts, kube_context); !started) {
    ::vuvedu::cli::Fatal(1, started.error());
  }
  auto client = apiclient::NewClient(opts, {.port_forward = util::kube::PortForward});
  if (!client) ::vuvedu::cli::Fatal(1, client.error());
  return *client;
}

}  // namespace vuvedu::headless
