// Credentials that obtain an access token from a service before a tool runs: GitHub App,
// Google Cloud and Azure workload identity.

#include "util/git/creds.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"

namespace vuvedu::git {

std::shared_ptr<const Creds> NewGitHubAppCreds(
    int64_t app_id, int64_t app_install_id, std::string private_key, std::string base_url,
    std::string client_cert_data, std::string client_cert_key, bool insecure, std::string proxy,
    std::string no_proxy, std::shared_ptr<CredsStore> store, std::string repo_url) {
  auto creds = std::make_shared<GitHubAppCreds>();
  creds->app_id = app_id;
  creds->app_install_id = app_install_id;
  creds->private_key = std::move(private_key);
  creds->base_url = std::move(base_url);
  creds->client_cert_data = std::move(client_cert_data);
  creds->client_cert_key = std::move(client_cert_key);
  creds->insecure = insecure;
  creds->proxy = std::move(proxy);
  creds->no_proxy = std::move(no_proxy);
  creds->store = std::move(store);
  creds->repo_url = std::move(repo_url);
  return creds;
}

std::shared_ptr<const Creds> NewGoogleCloudCreds(std::string_view key_json,
                                                 std::shared_ptr<CredsStore> store) {
  auto creds = std::make_shared<GoogleCloudCreds>();
  creds->scope = "https://www.googleapis.com/auth/cloud-platform";
  creds->store = std::move(store);
  auto parsed = jsonread::Parse(key_json);
  nlohmann::json key = parsed ? std::move(*parsed) : nlohmann::json();
  if (!key.is_object()) {
    log::Errorf("Failed reading credentials from JSON: %+v", "invalid JSON");
  } else if (!key.contains("type")) {
    log::Errorf("Failed reading credentials from JSON: %+v", "missing 'type' field in credentials");
  } else {
    creds->credentials = std::move(key);
  }
  return creds;
}

std::shared_ptr<const Creds> NewAzureWorkloadIdentityCreds(
    std::shared_ptr<CredsStore> store,
    std::shared_ptr<workloadidentity::TokenProvider> token_provider) {
  auto creds = std::make_shared<AzureWorkloadIdentityCreds>();
  creds->store = std::move(store);
  creds->token_provider = std::move(token_provider);
  return creds;
}

errors::Result<CredsEnviron> GitHubAppCreds::Environ() const {
  return errors::Fail("GitHub App credentials are not available in this build");
}

errors::Result<UserInfo> GitHubAppCreds::GetUserInfo(const context::Context&) const {
  return errors::Fail("GitHub App credentials are not available in this build");
}

errors::Result<CredsEnviron> GoogleCloudCreds::Environ() const {
  return errors::Fail("Google Cloud credentials are not available in this build");
}

errors::Result<UserInfo> GoogleCloudCreds::GetUserInfo(const context::Context&) const {
  return errors::Fail("Google Cloud credentials are not available in this build");
}

errors::Result<CredsEnviron> AzureWorkloadIdentityCreds::Environ() const {
  return errors::Fail("Azure workload identity credentials are not available in this build");
}

errors::Result<UserInfo> AzureWorkloadIdentityCreds::GetUserInfo(const context::Context&) const {
  return errors::Fail("Azure workload identity credentials are not available in this build");
}

}  // namespace vuvedu::git
