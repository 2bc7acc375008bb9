// Reading values out of the claims of a JSON Web Token that has already been parsed (and, where
// it matters, verified elsewhere: nothing here checks a signature).
//
// Claims are a JSON object (nlohmann::json). Numbers keep the kind the decoder gave them:
// floating point (as Go's JSON decoding gives), or exact integers.
//
//   auto claims = jwt::MapClaims(token_payload);
//   auto exp = jwt::ExpirationTime(*claims);     // "token does not have exp claim" when absent
//   auto groups = jwt::GetGroups(*claims, {"groups"});
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/errors/errors.h"

namespace vuvedu::jwt {

using Time = std::chrono::system_clock::time_point;

// The claims as a map: an object is returned as it is; any other value is an error
// ("claims are not a JSON object").
errors::Result<nlohmann::json> MapClaims(const nlohmann::json& claims);

// The value as claims when it is a JSON object, else nullopt.
std::optional<nlohmann::json> Claims(const nlohmann::json& value);

// The claim when it is a string, else "".
std::string StringField(const nlohmann::json& claims, std::string_view name);
// The claim when it is a number (JSON numbers count as floating point), else 0.
double Float64Field(const nlohmann::json& claims, std::string_view name);

// "iat" as whole seconds. Errors: "token does not have %s claim", "%s '%v' is not a number".
errors::Result<std::int64_t> IssuedAt(const nlohmann::json& claims);
// "iat" as a point in time (seconds since 1970 UTC).
errors::Result<Time> IssuedAtTime(const nlohmann::json& claims);
// "exp" as a point in time, with the rules of IssuedAt.
errors::Result<Time> ExpirationTime(const nlohmann::json& claims);

// The string values of the named claims, in order: a list adds its strings (skipping other
// values), a string adds itself, anything else adds nothing.
std::vector<std::string> GetScopeValues(const nlohmann::json& claims,
                                        const std::vector<std::string>& scopes);
// The same as GetScopeValues.
std::vector<std::string> GetGroups(const nlohmann::json& claims,
                                   const std::vector<std::string>& scopes);

// Whether any group value of the claims (under `scopes`) is in `groups`; false for claims that
// are not an object.
bool IsMember(const nlohmann::json& claims, const std::vector<std::string>& groups,
              const std::vector<std::string>& scopes);

// The claims of a token read without verifying its signature or its claims. Errors: "token
// contains an invalid number of segments", "could not base64 decode claim: illegal base64 data",
// "could not JSON decode claim: invalid payload".
errors::Result<nlohmann::json> UnverifiedClaims(std::string_view token);

// Whether the text has three parts separated by "." (splitting at most twice).
bool IsValid(std::string_view token);

// The "sub" claim, or the non-empty text federated_claims.user_id when present; "" for null
// claims.
std::string GetUserIdentifier(const nlohmann::json& claims);

}  // namespace vuvedu::jwt
