// The flags every Vorn CD command line shares.
//
// AddGlobalFlags declares the global connection flags on a root as persistent flags bound to the
// shared ClientOptions; their defaults come from VUVEDU_OPTS first (util/config), then from
// their environment variables. InitCommand gives one command the Kubernetes connection flags
// (its own, not inherited by its subcommands):
//
//   auto opts = std::make_shared<apiclient::ClientOptions>();
//   root.AddCommand(initialize::InitCommand(NewRepoCommand(opts)));
//   initialize::AddGlobalFlags(root, *opts, "text");
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/apiclient/client_options.h"
#include "platform/cli/command.h"

namespace vuvedu::initialize {

namespace cli = ::vuvedu::platform::cli;

// Adds the Kubernetes connection flags (kubeconfig, client-certificate, client-key, token, as,
// as-uid, as-group, username, password, certificate-authority, insecure-skip-tls-verify,
// tls-server-name, proxy-url, disable-compression, cluster, user, namespace/-n, context,
// request-timeout) to the command's own flags and returns it. Their values are kept for the
// process's lifetime and read only through RetrieveContextIfChanged.
std::unique_ptr<cli::Command> InitCommand(std::unique_ptr<cli::Command> cmd);

// The flag's value in text form when the flag exists and was given on the command line; else
// the empty text. Used with the running command's "context" flag.
std::string RetrieveContextIfChanged(const cli::Flag* flag);

// Declares the global flags on `root` as persistent flags, in this order: config, server,
// plaintext, insecure, server-crt, client-crt, client-crt-key, auth-token, grpc-web,
// grpc-web-root-path, logformat, loglevel, header/-H, port-forward, port-forward-namespace,
// http-retry-max, core, vuvedu-context, server-name, controller-name, redis-haproxy-name,
// redis-name, repo-server-name, redis-compress, prompts-enabled, kube-context. `logformat` and
// `loglevel` bind the process-wide log settings; `default_log_format` is the format used when
// VUVEDU_OPTS gives none. When the default configuration path cannot be computed the process
// ends through the shared error check (status 20).
void AddGlobalFlags(cli::Command& root, apiclient::ClientOptions& opts,
                    std::string_view default_log_format);

}  // namespace vuvedu::initialize
