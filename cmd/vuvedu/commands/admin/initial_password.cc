/*
 * Builds two commands around Kubernetes secrets: one prints the decoded password of an existing
 * secret, the other creates a secret with a random password and reads it back to check it. Each
 * constructor registers the connection flags and hands the resulting configuration to its run
 * callback, which resolves it only when the command runs. ClientOrDie turns that configuration
 * into a client and a namespace. Cluster failures go through cli::CheckError, which ends the
 * command, so the lines after a check can use the result directly.
 */
#include "cmd/vuvedu/commands/admin/initial_password.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/status.h"
#include "util/base64/base64.h"
#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/gofmt/gofmt.h"
#include "util/rand/rand.h"
#include "util/settings/settings.h"

namespace vuvedu::commands::admin {

using nlohmann::json;

namespace {

// A client of the connection flags' cluster and their namespace; either failure ends the
// command through the shared error check.
std::pair<std::shared_ptr<kube::DynamicClient>, std::string> ClientOrDie(
    const ::vuvedu::cli::DeferredClientConfig& client_config, bool service_defaults) {
  auto config = client_config.ClientConfig();
  cli::CheckError(config);
  // The defaults have to go into the config before the client is built from it below; only the
  // Redis command asks for them.
  if (service_defaults) cli::CheckError(application::v1alpha1::SetK8SConfigDefaults(*config));
  auto ns = client_config.Namespace();
  cli::CheckError(ns);
  auto client = kube::DynamicClient::New(*config);
  cli::CheckError(client);
  return {std::move(*client), std::move(*ns)};
}

// The decoded value of `key` in a secret's data, or nullopt.
std::optional<std::string> SecretValue(const json& secret, const std::string& key) {
  // Each lookup is checked before its result is used: json would throw on reading a value that is
  // not a string, so a missing or null data object and an odd value both become nullopt.
  auto data = secret.find("data");
  if (data == secret.end() || !data->is_object()) return std::nullopt;
  auto value = data->find(key);
  if (value == data->end() || !value->is_string()) return std::nullopt;
  return base64::Decode(value->get<std::string>());
}

}  // namespace

errors::Result<std::string> generateRandomPassword() {
  // Sixteen draws from 63 characters give 63^16 possible passwords, about 95 bits.
  return rand::StringFromCharset(kRedisPasswordLength, kRedisPasswordCharset);
}

std::unique_ptr<pcli::Command> NewInitialPasswordCommand() {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "initial-password";
  cmd->short_description = "Prints initial password to log in to Vorn CD for the first time";
  auto client_config = ::vuvedu::cli::AddKubectlFlagsToCmd(*cmd);
  // The callback keeps its own copy of the configuration handle, because this function has
  // returned by the time it runs.
  cmd->run = [client_config](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto [client, ns] = ClientOrDie(*client_config, false);
    auto secret = client->Resource(kube::kSecrets)
                      .Namespace(ns)
                      .Get(c.Context(), settings::kInitialAdminSecretName);
    cli::CheckError(secret);
    if (auto password = SecretValue(*secret, "password")) {
      std::cout << *password << "\n";
      std::cout << "\n This password must be only used for first time login. We strongly "
                   "recommend you update the password using `vuvedu account update-password`.\n";
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewRedisInitialPasswordCommand() {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "redis-initial-password";
  cmd->short_description = "Ensure the Redis password exists, creating a new one if necessary.";
  auto client_config = ::vuvedu::cli::AddKubectlFlagsToCmd(*cmd);
  cmd->run = [client_config](pcli::Command& c, const pcli::Args&) -> errors::Status {
    // Resolved here as well as in ClientOrDie, so that the message can name the namespace before a
    // client exists; the second copy is dropped with `.first`.
    auto ns = client_config->Namespace();
    cli::CheckError(ns);
    std::cout << gofmt::Sprintf("Checking for initial Redis password in secret %s/%s at key %s. ",
                                *ns, kRedisSecretName, kRedisSecretKey)
              << "\n";
    auto client = ClientOrDie(*client_config, true).first;
    // A password is made on every run, even when the secret already exists; it is then discarded
    // unused.
    auto password = generateRandomPassword();
    cli::CheckError(password);

    auto secrets = client->Resource(kube::kSecrets).Namespace(*ns);
    // Secret data must be base64 text. The double braces around the single data entry matter: with
    // one pair of braces json would build an array of two strings instead of an object.
    json secret = {{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", kRedisSecretName}, {"namespace", *ns}}},
                   {"type", "Opaque"},
                   {"data", {{kRedisSecretKey, base64::Encode(*password)}}}};
    // An existing secret stays as it is: its password is the one the installation uses.
    if (auto created = secrets.Create(c.Context(), secret);
        !created && !kube::IsAlreadyExists(created.error())) {
      // Creating without looking first leaves the decision to the API server, so of two
      // simultaneous runs one creates the secret and the other lands in the tolerated "already
      // exists" case.
      cli::CheckError(created);
    }
    std::cout << gofmt::Sprintf("Vorn CD Redis secret state confirmed: secret name %s.",
                                kRedisSecretName)
              << "\n";
    // Reads the stored secret rather than trusting the local one, since a secret that was there
    // before may lack the key.
    auto stored = secrets.Get(c.Context(), kRedisSecretName);
    cli::CheckError(stored);
    if (auto data = stored->find("data");
        data == stored->end() || !data->is_object() || !data->contains(kRedisSecretKey)) {
      cli::Fatal(cli::kErrorGeneric, gofmt::Sprintf("key %s doesn't exist in secret %s. ",
                                                    kRedisSecretKey, kRedisSecretName));
    }
    std::cout << "Password secret is configured properly.\n";
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands::admin
