// The connection options of the Vorn CD commands.
//
// One record is made at start-up and handed to every command family; the global flags write
// straight into its fields (see cmd/vuvedu/commands/initialize), and the API client reads it
// when a command runs:
//
//   auto opts = std::make_shared<apiclient::ClientOptions>();
//   initialize::AddGlobalFlags(root, *opts, "text");
//   root.AddCommand(NewApplicationCommand(opts));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kube/config.h"
#include "util/context/context.h"

namespace vuvedu::apiclient {

// The call metadata entry (and HTTP header) that carries the access token of an API server run
// inside this process: such a server answers no caller that lacks it.
inline constexpr char kAccessTokenKey[] = "vuvedu-access-token";

// How core mode tells a client that the in-process server it calls has stopped for good (a
// settings change that asks for a restart stops it, and nothing starts it again): once
// `stopped` ends, the calls of the client fail at once, those in flight included, with
// FailedPrecondition and `message`.
struct CoreServerEnd {
  context::Context stopped;
  std::string message;
};

struct ClientOptions {
  std::string server_addr;               // --server; core mode overwrites it
  bool plain_text = false;               // --plaintext; core mode sets it
  bool insecure = false;                 // --insecure; port forwarding sets it
  std::string cert_file;                 // --server-crt: PEM file of trusted authorities
  std::string client_cert_file;          // --client-crt
  std::string client_cert_key_file;      // --client-crt-key
  std::string auth_token;                // --auth-token
  std::string config_path;               // --config: the local configuration file
  std::string context;                   // --vuvedu-context: the local context name
  std::string user_agent;                // no flag
  bool grpc_web = false;                 // --grpc-web
  std::string grpc_web_root_path;        // --grpc-web-root-path
  bool core = false;                     // --core
  std::string core_access_token;         // no flag; core mode sets it (kAccessTokenKey)
  std::optional<CoreServerEnd> core_server_end;  // no flag; core mode sets it
  bool port_forward = false;             // --port-forward
  std::string port_forward_namespace;    // --port-forward-namespace
  std::vector<std::string> headers;      // --header/-H: "Name: value" entries
  int http_retry_max = 0;                // --http-retry-max
  kube::ConfigOverrides kube_overrides;  // --kube-context fills current_context
  std::string app_controller_name;       // --controller-name
  std::string server_name;               // --server-name: pod label of the port forward
  std::string redis_ha_proxy_name;       // --redis-haproxy-name
  std::string redis_name;                // --redis-name
  std::string redis_compression;         // --redis-compress
  std::string repo_server_name;          // --repo-server-name
  bool prompts_enabled = false;          // --prompts-enabled
};

}  // namespace vuvedu::apiclient
