#include "util/helm/creds.h"

namespace vuvedu::helm {

std::shared_ptr<const Creds> NewAzureWorkloadIdentityCreds(
    std::string repo_url, std::string ca_path, std::string cert_data, std::string key_data,
    bool insecure_skip_verify, std::shared_ptr<workloadidentity::TokenProvider> token_provider) {
  auto creds = std::make_shared<AzureWorkloadIdentityCreds>();
  creds->repo_url = std::move(repo_url);
  creds->ca_path = std::move(ca_path);
  creds->cert_data = std::move(cert_data);
  creds->key_data = std::move(key_data);
  creds->insecure_skip_verify = insecure_skip_verify;
  creds->token_provider = std::move(token_provider);
  return creds;
}

}  // namespace vuvedu::helm
