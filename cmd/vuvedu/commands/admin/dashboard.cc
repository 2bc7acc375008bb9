/*
 * Runs the API server inside the command's own process and keeps it up until a stop signal arrives
 * or the parent context ends. NewDashboardCommand binds the flags to a shared config, and its run
 * function gives a copy of that config to dashboard::Run, which starts the server through the
 * replaceable startLocalServer function set by NewDashboard. The client options are shared through
 * a pointer: Run reads the listening address and the access token from them after the start, so
 * the URLs cannot be printed earlier.
 */
#include "cmd/vuvedu/commands/admin/dashboard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/initialize/initialize.h"
#include "server/signals.h"
#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::commands::admin {

namespace {

// A family other than IPv4 and IPv6 counts as not loopback.
bool IsLoopbackSockaddr(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// "host:port", the host in brackets when it is an IPv6 address.
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  std::string host = address;
  // getaddrinfo takes an IPv6 address without brackets, so "[::1]" is looked up as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  addrinfo hints{};
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool loopback = true;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    loopback = loopback && IsLoopbackSockaddr(a->ai_addr);
  }
  freeaddrinfo(found);
  return loopback;
}

errors::Status dashboard::Run(const context::Context& parent, const DashboardConfig& config) const {
  auto [ctx, cancel] = context::WithCancel(parent);
  auto stop = std::make_shared<server::StopChannel>(1);
  // Registered before the server starts, so that a signal during a slow start also cancels ctx.
  server::NotifyStopSignals(stop);
  // The jthread is joined when Run returns, so Recv must have ended by then: each return comes
  // after ctx is cancelled or has ended.
  std::jthread on_signal([stop, ctx = ctx, cancel = cancel] {
    if (stop->Recv(ctx)) cancel();
  });
  // Written through the shared pointer, so the options object handed to NewDashboardCommand
  // changes too.
  config.ClientOpts->core = true;

  if (!IsLoopbackAddress(config.Address)) {
    std::cerr << gofmt::Sprintf(
        "WARNING: the dashboard listens on %s, which is not a loopback address: its traffic is "
        "not encrypted, and anyone on the network who learns its access token acts with your "
        "cluster credentials\n",
        config.Address);
  }
  std::cerr << "starting dashboard\n";
  auto shutdown = startLocalServer(ctx, *config.ClientOpts, config.Context, config.Port,
                                   config.Address, config.ClientConfig);
  if (!shutdown) {
    server::StopNotify(stop);
    cancel();
    return errors::Fail(errors::Wrap(shutdown.error(), "could not start dashboard"));
  }
  // The port listened on: the one asked for, or the free one taken for port 0.
  int port = config.Port;
  const std::string& listening = config.ClientOpts->server_addr;
  // The last colon is the one before the port, also in "[::1]:8080". Without a colon the requested
  // port stands.
  if (size_t colon = listening.rfind(':'); colon != std::string::npos) {
    port = std::atoi(listening.c_str() + colon + 1);
  }
  std::cout << gofmt::Sprintf("Vorn CD UI is available at http://%s:%d\n", config.Address, port)
            << std::flush;
  std::cerr << gofmt::Sprintf(
                   "Open http://%s/?%s=%s in a browser to sign in to the dashboard. The URL holds "
                   "the dashboard's access token: do not share it.\n",
                   HostPort(config.Address, port), apiclient::kAccessTokenKey,
                   config.ClientOpts->core_access_token)
            << std::flush;

  ctx.Wait();
  // From here on a further signal no longer goes to this channel while the server shuts down.
  server::StopNotify(stop);
  std::cerr << "signal received, shutting down dashboard\n";
  // The start may succeed with an empty function, and calling that would throw.
  if (*shutdown) (*shutdown)();
  std::cerr << "clean shutdown\n" << std::flush;
  return {};
}

dashboard NewDashboard() {
  dashboard d;
  d.startLocalServer = [](const context::Context& ctx, apiclient::ClientOptions& opts,
                          std::string_view kube_context, int port, const std::string& address,
                          std::shared_ptr<::vuvedu::cli::DeferredClientConfig> client_config) {
    return headless::MaybeStartLocalServer(ctx, opts, kube_context, &port, &address,
                                           std::move(client_config), std::nullopt,
                                           /*browser_access=*/true);
  };
  return d;
}

std::unique_ptr<pcli::Command> NewDashboardCommand(std::shared_ptr<apiclient::ClientOptions> opts) {
  auto config = std::make_shared<DashboardConfig>();
  config->ClientOpts = std::move(opts);
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "dashboard";
  cmd->short_description = "Starts Vorn CD Web UI locally";
  cmd->example = cli::Examples(R"(
# Start the Vorn CD Web UI locally on the default port and address
$ vuvedu admin dashboard

# Start the Vorn CD Web UI locally on a custom port and address
$ vuvedu admin dashboard --port 8080 --address 127.0.0.1

# Start the Vorn CD Web UI with GZip compression
$ vuvedu admin dashboard --redis-compress gzip)");
  config->ClientConfig = ::vuvedu::cli::AddKubectlFlagsToSet(cmd->Flags());
  cmd->Flags().IntVar(&config->Port, "port", 8080, "Listen on given port");
  cmd->Flags().StringVar(&config->Address, "address", "localhost", "Listen on given address");
  // The lambda shares ownership of config because the flags write into it after this function has
  // returned.
  cmd->run = [config](pcli::Command& c, const pcli::Args&) -> errors::Status {
    // The copy keeps Context local to this run; ClientOpts still points to the shared options.
    DashboardConfig run = *config;
    run.Context = initialize::RetrieveContextIfChanged(c.Flags().Lookup("context"));
    cli::CheckError(NewDashboard().Run(c.Context(), run));
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands::admin
