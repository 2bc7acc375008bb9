// Credentials for Helm chart repositories.
//
// A repository record builds them (Repository::GetHelmCreds): plain credentials from its user
// name, password and TLS material, or credentials that obtain the registry password through
// an Azure workload identity.
#pragma once

#include <memory>
#include <string>

#include "util/workloadidentity/workloadidentity.h"

namespace vuvedu::helm {

class Creds {
 public:
  virtual ~Creds() = default;
};

class HelmCreds final : public Creds {
 public:
  std::string username;
  std::string password;
  std::string ca_path;
  std::string cert_data;  // PEM client certificate
  std::string key_data;   // PEM client key
  bool insecure_skip_verify = false;
};

class AzureWorkloadIdentityCreds final : public Creds {
 public:
  std::string repo_url;
  std::string ca_path;
  std::string cert_data;
  std::string key_data;
  bool insecure_skip_verify = false;
  std::shared_ptr<workloadidentity::TokenProvider> token_provider;
};

std::shared_ptr<const Creds> NewAzureWorkloadIdentityCreds(
    std::string repo_url, std::string ca_path, std::string cert_data, std::string key_data,
    bool insecure_skip_verify, std::shared_ptr<workloadidentity::TokenProvider> token_provider);

}  // namespace vuvedu::helm
