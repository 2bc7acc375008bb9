/*
 * Declares the command-line flags that commands share and binds each one to storage that lives
 * outside this code. Global flags go on the root as persistent flags and write straight into the
 * caller's ClientOptions, or into the process-wide log settings. Kubernetes connection flags are
 * added to one command at a time, with their values kept in a static list. A running command can
 * then ask whether one of its flags was really given. Declaring must come before the command line
 * is parsed, because the defaults are worked out during declaration.
 */
#include "cmd/vuvedu/commands/initialize/initialize.h"

#include <deque>

#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/config/flags.h"
#include "util/env/env.h"
#include "util/localconfig/localconfig.h"

namespace vuvedu::initialize {

// The list only grows, by one entry for each wrapped command. It has no lock, so commands are to
// be wrapped from one thread.
std::unique_ptr<cli::Command> InitCommand(std::unique_ptr<cli::Command> cmd) {
  // The values must outlive the commands, which live until the process ends.
  static std::deque<std::shared_ptr<::vuvedu::cli::KubectlFlagValues>> all_values;
  // The flags are bound to a temporary set first, so that they can be filtered before they reach
  // the command.
  cli::FlagSet scratch;
  all_values.push_back(::vuvedu::cli::BindKubectlFlags(scratch));
  // LookupShared hands the command a shared pointer to each flag, so the flags survive when
  // scratch is destroyed at the end of this function.
  scratch.VisitAll([&](cli::Flag& flag) {
    // "server" is left out because the global flag of that name must win: with a command-level
    // one, "--server cd:443" would no longer reach ClientOptions::server_addr.
    if (flag.name != "server") cmd->Flags().AddFlag(scratch.LookupShared(flag.name));
  });
  return cmd;
}

std::string RetrieveContextIfChanged(const cli::Flag* flag) {
  // A default value is not reported, only one that was set. Giving the flag an empty value yields
  // the same empty text as not giving it, so callers cannot tell these two apart.
  if (flag == nullptr || !flag->changed) return "";
  return flag->value->String();
}

// The flags hold references to fields of opts, so opts must stay at the same address for as long
// as root can be parsed.
void AddGlobalFlags(cli::Command& root, apiclient::ClientOptions& opts,
                    std::string_view default_log_format) {
  // The path is computed even when VUVEDU_OPTS names a config file, since it is passed as the
  // fallback. The check has to come before the dereference below.
  auto default_path = localconfig::DefaultLocalConfigPath();
  ::vuvedu::cli::CheckError(default_path);
  using config::GetBoolFlag;
  using config::GetFlag;
  using env::StringFromEnv;
  cli::FlagSet& f = root.PersistentFlags();
  f.StringVar(&opts.config_path, "config", GetFlag("config", *default_path),
              "Path to Vorn CD config");
  // The command line wins over VUVEDU_OPTS, which wins over the environment variable. With
  // VUVEDU_SERVER=a:443 and "--server b:443" in VUVEDU_OPTS the default is b:443, and an explicit
  // --server replaces both.
  f.StringVar(&opts.server_addr, "server", GetFlag("server", StringFromEnv("VUVEDU_SERVER", "")),
              "Vorn CD server address");
  f.BoolVar(&opts.plain_text, "plaintext", GetBoolFlag("plaintext"), "Disable TLS");
  f.BoolVar(&opts.insecure, "insecure", GetBoolFlag("insecure"),
            "Skip server certificate and domain verification");
  f.StringVar(&opts.cert_file, "server-crt", GetFlag("server-crt", ""), "Server certificate file");
  f.StringVar(&opts.client_cert_file, "client-crt", GetFlag("client-crt", ""),
              "Client certificate file");
  f.StringVar(&opts.client_cert_key_file, "client-crt-key", GetFlag("client-crt-key", ""),
              "Client certificate key file");
  f.StringVar(&opts.auth_token, "auth-token",
              GetFlag("auth-token", StringFromEnv("VUVEDU_AUTH_TOKEN", "")),
              "Authentication token; set this or the VUVEDU_AUTH_TOKEN environment variable");
  f.BoolVar(&opts.grpc_web, "grpc-web", GetBoolFlag("grpc-web"),
            "Enables gRPC-web protocol. Useful if Vorn CD server is behind proxy which does not "
            "support HTTP2.");
  f.StringVar(&opts.grpc_web_root_path, "grpc-web-root-path", GetFlag("grpc-web-root-path", ""),
              "Enables gRPC-web protocol. Useful if Vorn CD server is behind proxy which does not "
              "support HTTP2. Set web root.");
  // This and the next flag bind to process-wide variables instead of opts, so two roots in one
  // process share them.
  f.StringVar(&config::LogFormat(), "logformat", GetFlag("logformat", default_log_format),
              "Set the logging format. One of: json|text");
  f.StringVar(&config::LogLevel(), "loglevel", GetFlag("loglevel", "info"),
              "Set the logging level. One of: debug|info|warn|error");
  // Commas split a value into several headers, and repeated flags append: -H "A: 1,B: 2" --header
  // "C: 3" gives three entries in that order.
  f.StringSliceVarP(&opts.headers, "header", "H", config::GetStringSliceFlag("header", {}),
                    "Sets additional header to all requests made by Vorn CD CLI. (Can be repeated "
                    "multiple times to add multiple headers, also supports comma separated "
                    "headers)");
  f.BoolVar(&opts.port_forward, "port-forward", GetBoolFlag("port-forward"),
            "Connect to a random vorncd-server port using port forwarding");
  f.StringVar(&opts.port_forward_namespace, "port-forward-namespace",
              GetFlag("port-forward-namespace", ""),
              "Namespace name which should be used for port forwarding");
  f.IntVar(&opts.http_retry_max, "http-retry-max", config::GetIntFlag("http-retry-max", 0),
           "Maximum number of retries to establish http connection to Vorn CD server");
  f.BoolVar(&opts.core, "core", GetBoolFlag("core"),
            "If set to true then CLI talks directly to Kubernetes instead of talking to Vorn CD "
            "API server");
  // No fallback is consulted here, neither VUVEDU_OPTS nor the environment. The longer name keeps
  // it apart from the Kubernetes "context" flag that InitCommand adds.
  f.StringVar(&opts.context, "vuvedu-context", "", "The name of the Vorn-CD server context to use");
  const char* kNameHelp =
      "; set this or the {} environment variable when the {} name label differs from the "
      "default, for example when installing via the Helm chart";
  // The first placeholder takes the variable and the second the label owner, as in "...set this or
  // the VUVEDU_REDIS_NAME environment variable when the Redis's name label differs...". The format
  // is passed as a runtime one because it is a variable, not a literal that can be checked at
  // compile time.
  auto name_help = [&](std::string_view what, std::string_view var, std::string_view label) {
    return std::string(what) + fmt::format(fmt::runtime(kNameHelp), var, label);
  };
  // From here to redis-compress the defaults come from the environment or the built-in name,
  // without a look at VUVEDU_OPTS.
  f.StringVar(&opts.server_name, "server-name",
              StringFromEnv("VUVEDU_SERVER_NAME", "vuvedu-server"),
              name_help("Name of the Vorn CD API server", "VUVEDU_SERVER_NAME", "server's"));
  f.StringVar(&opts.app_controller_name, "controller-name",
              StringFromEnv("VUVEDU_APPLICATION_CONTROLLER_NAME", "vuvedu-application-controller"),
              name_help("Name of the Vorn CD Application controller",
                        "VUVEDU_APPLICATION_CONTROLLER_NAME", "controller's"));
  f.StringVar(&opts.redis_ha_proxy_name, "redis-haproxy-name",
              StringFromEnv("VUVEDU_REDIS_HAPROXY_NAME", "vuvedu-redis-ha-haproxy"),
              name_help("Name of the Redis HA Proxy", "VUVEDU_REDIS_HAPROXY_NAME", "HA Proxy's"));
  f.StringVar(&opts.redis_name, "redis-name", StringFromEnv("VUVEDU_REDIS_NAME", "vuvedu-redis"),
              name_help("Name of the Redis deployment", "VUVEDU_REDIS_NAME", "Redis's"));
  f.StringVar(&opts.repo_server_name, "repo-server-name",
              StringFromEnv("VUVEDU_REPO_SERVER_NAME", "vuvedu-repo-server"),
              name_help("Name of the Vorn CD Repo server", "VUVEDU_REPO_SERVER_NAME", "server's"));
  f.StringVar(&opts.redis_compression, "redis-compress", StringFromEnv("REDIS_COMPRESSION", "gzip"),
              "Enable this if the application controller is configured with redis compression "
              "enabled. (possible values: gzip, none)");
  // The default is worked out while the flag is declared; an explicit --prompts-enabled replaces
  // it.
  f.BoolVar(&opts.prompts_enabled, "prompts-enabled", localconfig::GetPromptsEnabled(true),
            "Force optional interactive prompts to be enabled or disabled, overriding local "
            "configuration. If not specified, the local configuration value will be used, which "
            "is false by default.");
  f.StringVar(&opts.kube_overrides.current_context, "kube-context", "",
              "Directs the command to the given kube-context");
}

}  // namespace vuvedu::initialize
