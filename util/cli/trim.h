// White-space trimming shared by the command-line routines.
#pragma once

#include "engine/pkg/utils/text/text.h"

namespace vuvedu::cli {

using text::TrimSpace;

}  // namespace vuvedu::cli
