// Credentials that obtain an access token from a cloud identity service before a tool runs:
// Google Cloud and Azure workload identity.

#include "util/git/creds.h"
#include "util/log/log.h"

namespace vuvedu::git {

std::shared_ptr<const Creds> NewGoogleCloudCreds(std::string_view key_json,
                                                 std::shared_ptr<CredsStore> store) {
  auto creds = std::make_shared<GoogleCloudCreds>();
  creds->scope = "https://www.googleapis.com/auth/cloud-platform";
  creds->store = std::move(store);
  auto key = nlohmann::json::parse(key_json, nullptr, /*allow_exceptions=*/false);
  if (key.is_discarded() || !key.is_object()) {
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
