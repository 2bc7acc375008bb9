// Kept apart from command.cc so that programs which never ask for a command's context do not
// link the context runtime.
#include "platform/cli/command.h"

namespace vuvedu::platform::cli {

context::Context Command::Context() const {
  const auto& ctx = Root()->context_;
  return ctx ? *ctx : context::Background();
}

}  // namespace vuvedu::platform::cli
