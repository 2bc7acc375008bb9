// Access tokens obtained through a cloud workload identity.
//
//   auto provider = workloadidentity::NewWorkloadIdentityTokenProvider();
//   auto token = provider->GetToken("https://management.azure.com/.default");
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::workloadidentity {

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // An access token for `scope`, or the reason none can be had.
  virtual errors::Result<std::string> GetToken(std::string_view scope) = 0;
};

// A provider backed by the Azure default credential chain. A failure to set the chain up is
// kept and returned by GetToken, not here. This build has no Azure credential chain, so every
// GetToken fails with "azure workload identity is not available in this build".
std::shared_ptr<TokenProvider> NewWorkloadIdentityTokenProvider();

}  // namespace vuvedu::workloadidentity
