// Credentials for Helm chart repositories and OCI registries.
//
// The Helm command wrapper and the Helm application learn through Creds how to reach a chart
// repository: user name, password, CA file, client certificate and key, and whether TLS
// verification is skipped. A repository record builds them (Repository::GetHelmCreds): fixed
// values (HelmCreds), or credentials that obtain an Azure Container Registry password through
// the workload identity at the moment it is asked for (AzureWorkloadIdentityCreds).
//
//   auto creds = repo.GetHelmCreds();
//   auto password = creds->GetPassword();   // the only query that may fail or do network work
//   if (!password) return Fail(password.error());
#pragma once

#include <memory>
#include <string>

#include "util/errors/errors.h"
#include "util/workloadidentity/workloadidentity.h"

namespace vuvedu::helm {

class Creds {
 public:
  virtual ~Creds() = default;
  // Path of a CA certificate file; empty for none.
  virtual std::string GetCAPath() const = 0;
  // Client certificate (PEM); empty for none.
  virtual std::string GetCertData() const = 0;
  virtual bool GetInsecureSkipVerify() const = 0;
  // Client key (PEM); empty for none.
  virtual std::string GetKeyData() const = 0;
  virtual errors::Result<std::string> GetPassword() const = 0;
  virtual std::string GetUsername() const = 0;
};

// Fixed credentials; GetPassword never fails.
class HelmCreds final : public Creds {
 public:
  std::string username;
  std::string password;
  std::string ca_path;
  std::string cert_data;  // PEM client certificate
  std::string key_data;   // PEM client key
  bool insecure_skip_verify = false;

  std::string GetCAPath() const override { return ca_path; }
  std::string GetCertData() const override { return cert_data; }
  bool GetInsecureSkipVerify() const override { return insecure_skip_verify; }
  std::string GetKeyData() const override { return key_data; }
  errors::Result<std::string> GetPassword() const override { return password; }
  std::string GetUsername() const override { return username; }
};

// The user name Azure Container Registry expects with a refresh token as password.
inline constexpr std::string_view kAzureRegistryUsername = "00000000-0000-0000-0000-000000000000";

// Credentials of an Azure Container Registry reached with the workload identity.
//
// GetPassword is GetAccessToken: the registry at the host of `repo_url` is challenged
// ("https://<host>/v2/"), an Azure access token of the workload identity is exchanged at the
// registry's "/oauth2/exchange" for a registry refresh token, and that token is cached for the
// process until five minutes before it expires. The identity's token is only ever sent to the
// registry's own host: a challenge whose realm names another host is refused. Both requests
// have a 10 s time-out, skip TLS verification exactly when `insecure_skip_verify` is set and
// connect without a proxy. AZURE_ARM_TOKEN_RESOURCE names the resource whose "/.default"
// scope is asked of the token provider (default: the public cloud's resource manager).
class AzureWorkloadIdentityCreds final : public Creds {
 public:
  std::string repo_url;  // host first, no scheme: "myregistry.azurecr.io/charts"
  std::string ca_path;
  std::string cert_data;
  std::string key_data;
  bool insecure_skip_verify = false;
  std::shared_ptr<workloadidentity::TokenProvider> token_provider;
  // The registry's scheme for the challenge and the exchange; tests over loopback may set
  // "http". Not read from any user input.
  std::string scheme = "https";

  std::string GetCAPath() const override { return ca_path; }
  std::string GetCertData() const override { return cert_data; }
  bool GetInsecureSkipVerify() const override { return insecure_skip_verify; }
  std::string GetKeyData() const override { return key_data; }
  errors::Result<std::string> GetPassword() const override { return GetAccessToken(); }
  std::string GetUsername() const override { return std::string(kAzureRegistryUsername); }

  // The registry refresh token, from the process-wide cache when present.
  errors::Result<std::string> GetAccessToken() const;
};

std::shared_ptr<const Creds> NewAzureWorkloadIdentityCreds(
    std::string repo_url, std::string ca_path, std::string cert_data, std::string key_data,
    bool insecure_skip_verify, std::shared_ptr<workloadidentity::TokenProvider> token_provider);

}  // namespace vuvedu::helm
