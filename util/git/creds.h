// Git credentials of a repository: which kind applies and the values it carries.
//
// A repository record chooses one kind (see Repository::GetGitCreds) and builds it with the
// constructors below. The credential values are immutable and may be shared between tasks.
//
//   std::shared_ptr<const git::Creds> creds = repo.GetGitCreds(store);
//   if (auto* https = dynamic_cast<const git::HTTPSCreds*>(creds.get())) ...
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/workloadidentity/workloadidentity.h"

namespace vuvedu::git {

// Keeps user names and passwords for the tools that fetch from Git and hands out environment
// entries through which a tool obtains them.
class CredsStore {
 public:
  virtual ~CredsStore() = default;
  // Stores the pair; returns an identifier.
  virtual std::string Add(std::string_view username, std::string_view password) = 0;
  // Forgets the pair stored under `id`.
  virtual void Remove(std::string_view id) = 0;
};

// The store that keeps nothing.
class NoopCredsStore final : public CredsStore {
 public:
  std::string Add(std::string_view, std::string_view) override { return ""; }
  void Remove(std::string_view) override {}
};

// Credentials of some kind; the concrete types below.
class Creds {
 public:
  virtual ~Creds() = default;
};

// No credentials.
class NopCreds final : public Creds {};

class HTTPSCreds final : public Creds {
 public:
  std::string username;
  std::string password;
  std::string bearer_token;
  bool insecure = false;         // skip TLS verification
  std::string client_cert_data;  // PEM client certificate
  std::string client_cert_key;   // PEM key of that certificate
  std::shared_ptr<CredsStore> store;
  bool force_basic_auth = false;  // always send basic authentication
};

class SSHCreds final : public Creds {
 public:
  std::string ssh_private_key;
  std::string ca_path;  // CA bundle for the host; may be empty
  bool insecure = false;
  std::string proxy;
};

class GitHubAppCreds final : public Creds {
 public:
  int64_t app_id = 0;
  int64_t app_install_id = 0;
  std::string private_key;
  std::string base_url;  // enterprise API base URL; empty for the public service
  std::string client_cert_data;
  std::string client_cert_key;
  bool insecure = false;
  std::string proxy;
  std::string no_proxy;
  std::shared_ptr<CredsStore> store;
  std::string repo_url;
};

class GoogleCloudCreds final : public Creds {
 public:
  // The service-account key, when it could be read (see NewGoogleCloudCreds).
  std::optional<nlohmann::json> credentials;
  std::string scope;  // the API scope the key is used for
  std::shared_ptr<CredsStore> store;
};

class AzureWorkloadIdentityCreds final : public Creds {
 public:
  std::shared_ptr<CredsStore> store;
  std::shared_ptr<workloadidentity::TokenProvider> token_provider;
};

std::shared_ptr<const Creds> NewHTTPSCreds(std::string username, std::string password,
                                           std::string bearer_token, std::string client_cert_data,
                                           std::string client_cert_key, bool insecure,
                                           std::shared_ptr<CredsStore> store,
                                           bool force_basic_auth);

std::shared_ptr<const Creds> NewSSHCreds(std::string ssh_private_key, std::string ca_path,
                                         bool insecure, std::string proxy);

std::shared_ptr<const Creds> NewGitHubAppCreds(
    int64_t app_id, int64_t app_install_id, std::string private_key, std::string base_url,
    std::string client_cert_data, std::string client_cert_key, bool insecure, std::string proxy,
    std::string no_proxy, std::shared_ptr<CredsStore> store, std::string repo_url);

// Reads `key_json` as a Google Cloud service-account key for the cloud-platform scope. A key
// that cannot be read is logged at error level ("Failed reading credentials from JSON: ...")
// and the credentials then hold no key.
std::shared_ptr<const Creds> NewGoogleCloudCreds(std::string_view key_json,
                                                 std::shared_ptr<CredsStore> store);

std::shared_ptr<const Creds> NewAzureWorkloadIdentityCreds(
    std::shared_ptr<CredsStore> store,
    std::shared_ptr<workloadidentity::TokenProvider> token_provider);

}  // namespace vuvedu::git
