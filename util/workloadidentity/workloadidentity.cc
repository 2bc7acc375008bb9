#include "util/workloadidentity/workloadidentity.h"

namespace vuvedu::workloadidentity {
namespace {

class UnavailableTokenProvider final : public TokenProvider {
 public:
  errors::Result<std::string> GetToken(std::string_view) override {
    return errors::Fail("azure workload identity is not available in this build");
  }
};

}  // namespace

std::shared_ptr<TokenProvider> NewWorkloadIdentityTokenProvider() {
  return std::make_shared<UnavailableTokenProvider>();
}

}  // namespace vuvedu::workloadidentity
