#include "server/servicekit/create.h"

#include <fmt/format.h>

namespace vuvedu::server::servicekit {

errors::Error ExistingDetailsError(std::string_view kind, const errors::Error& cause) {
  return errors::Error(
      errors::Code::kInternal,
      fmt::format("unable to check existing {} details: {}", kind, cause.message()));
}

}  // namespace vuvedu::server::servicekit
