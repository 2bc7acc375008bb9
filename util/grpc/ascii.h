// ASCII case folding for metadata keys and URL schemes, which are ASCII by definition.
#pragma once

#include "engine/pkg/utils/text/text.h"

namespace vuvedu::grpc {

using text::AsciiLower;

}  // namespace vuvedu::grpc
