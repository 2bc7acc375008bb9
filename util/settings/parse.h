// Text parsing shared by the settings sources (inside the component only).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::settings {

struct ConfigMap;
struct Secret;

// An error of the incomplete-settings kind with `message` as its whole text.
errors::Error IncompleteSettingsError(std::string message);

// The error of a settings value that does not read, naming where it is so that an operator knows
// what to mend: `config map "vuvedu-cm", key "accounts.alice.enabled": "perhaps" is neither
// true nor false` (the cause stays reachable).
errors::Error InvalidKey(const ConfigMap& cm, std::string_view key, errors::Error cause);
errors::Error InvalidKey(const Secret& secret, std::string_view key, errors::Error cause);

// Boolean text as the settings read it: 1, t, T, TRUE, true, True and their false forms.
// Error: `"perhaps" is neither true nor false`.
errors::Result<bool> ParseBool(std::string_view text);
// A base-10 signed 64-bit integer with an optional sign. Errors: `"ten" is not a whole number`,
// `"99999999999999999999" is out of range`.
errors::Result<int64_t> ParseInt64(std::string_view text);

// The value stored under `key`, or null.
const std::string* Find(const std::map<std::string, std::string>& m, const std::string& key);

}  // namespace vuvedu::settings
