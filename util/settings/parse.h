// Text parsing shared by the settings sources (inside the component only).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::settings {

// An error of the incomplete-settings kind with `message` as its whole text.
errors::Error IncompleteSettingsError(std::string message);

// Boolean text as the settings read it: 1, t, T, TRUE, true, True and their false forms.
errors::Result<bool> ParseBool(std::string_view text);
// A base-10 signed 64-bit integer with an optional sign.
errors::Result<int64_t> ParseInt64(std::string_view text);

// The value stored under `key`, or null.
const std::string* Find(const std::map<std::string, std::string>& m, const std::string& key);

}  // namespace vuvedu::settings
