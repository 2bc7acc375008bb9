// Helpers shared by the project's validation and its roles; not for use outside this folder.
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1::project_internal {

// An invalid-argument error with `message`.
errors::Error Invalid(std::string message);

// `s` without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimWhiteSpace(std::string_view s);

}  // namespace vuvedu::application::v1alpha1::project_internal
