/*
 * Turns the payload of a token into a JSON object and reads typed values out of such objects. The
 * claim readers take the claims as an argument and keep no state, so they can be called in any
 * order. The text and scope readers answer a missing or mistyped claim with an empty value, while
 * the time readers share NumField and return an error. Nothing here compares a signature or the
 * clock, so a result tells what the token says, not that it holds.
 */
#include "util/jwt/jwt.h"

#include <algorithm>
#include <cmath>

#include "util/base64/base64.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::jwt {

using errors::Error;
using errors::Result;

Result<nlohmann::json> ParseUnverified(std::string_view token) {
  // The parts are views into the caller's text; remove_prefix moves only the local view. Empty
  // parts count, so "a..c" has three and an empty token has one.
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = token.find('.');
    parts.push_back(token.substr(0, dot));
    if (dot == std::string_view::npos) break;
    token.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return errors::Fail("token contains an invalid number of segments");
  // Tokens use the URL alphabet of base64 without "=" padding. The first and third parts are not
  // decoded, so their content has no effect on the result.
  auto payload = base64::Decode(parts[1], {.padded = false, .url_alphabet = true, .ignore = ""});
  if (!payload) return errors::Fail("could not base64 decode claim: illegal base64 data");
  auto claims = jsonread::Parse(*payload);
  // Broken JSON, nesting beyond the reader's limit and a payload that is not an object all end in
  // the same message. The test of `claims` comes first because a failed result has no value to ask
  // for its type.
  if (!claims || !claims->is_object()) {
    return errors::Fail("could not JSON decode claim: invalid payload");
  }
  return claims;
}

Result<nlohmann::json> MapClaims(const nlohmann::json& claims) {
  if (claims.is_object()) return claims;
  return errors::Fail("claims are not a JSON object");
}

std::optional<nlohmann::json> Claims(const nlohmann::json& value) {
  if (value.is_object()) return value;
  return std::nullopt;
}

std::string StringField(const nlohmann::json& claims, std::string_view name) {
  if (!claims.is_object()) return "";
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

double Float64Field(const nlohmann::json& claims, std::string_view name) {
  if (!claims.is_object()) return 0;
  auto it = claims.find(name);
  // JSON numbers decode as floating point whatever their written form.
  if (it == claims.end() || !it->is_number()) return 0;
  return it->get<double>();
}

namespace {

// The Go default text of a claim value, for messages.
std::string ValueText(const nlohmann::json& v) {
  // Returned without the quotes that dump() would put round it, so an "exp" of "soon" reads: exp
  // 'soon' is not a number.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// Looks up a claim as whole seconds. Numbers written as text, such as "1700000000", are refused,
// not converted, and a null claim counts as present but not a number.
Result<std::int64_t> NumField(const nlohmann::json& claims, std::string_view name) {
  auto it = claims.is_object() ? claims.find(name) : claims.end();
  if (!claims.is_object() || it == claims.end()) {
    return std::unexpected(Error(gofmt::Sprintf("token does not have %s claim", name)));
  }
  if (it->is_number_float()) {
    // The fraction is dropped towards zero: 1.9 gives 1 and -1.9 gives -1.
    double v = std::trunc(it->get<double>());
    // Only values inside the range convert; a cast of any other is undefined.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) {
      return errors::Fail("strconv.ParseInt: parsing \"{}\": value out of range", it->dump());
    }
    return static_cast<std::int64_t>(v);
  }
  // This has to come before the is_number_integer test, which is also true for unsigned numbers;
  // there a value above INT64_MAX would be converted without the range check.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      return errors::Fail("strconv.ParseInt: parsing \"{}\": value out of range", v);
    }
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::unexpected(
      Error(gofmt::Sprintf("%s '%s' is not a number", name, ValueText(*it))));
}

}  // namespace

Result<std::int64_t> IssuedAt(const nlohmann::json& claims) { return NumField(claims, "iat"); }

Result<Time> IssuedAtTime(const nlohmann::json& claims) {
  auto secs = NumField(claims, "iat");
  if (!secs) return std::unexpected(secs.error());
  return Time(std::chrono::seconds(*secs));
}

// Gives the time without comparing it with now: a moment in the past is a normal result, and
// judging expiry is left to the caller.
Result<Time> ExpirationTime(const nlohmann::json& claims) {
  auto secs = NumField(claims, "exp");
  if (!secs) return std::unexpected(secs.error());
  return Time(std::chrono::seconds(*secs));
}

// The order follows `scopes`, not the claims, and duplicates stay. With scopes {"groups",
// "roles"}, the claims {"roles": "x", "groups": ["a", 1, "b"]} give a, b, x.
std::vector<std::string> GetScopeValues(const nlohmann::json& claims,
                                        const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  if (!claims.is_object()) return out;
  for (const auto& scope : scopes) {
    auto it = claims.find(scope);
    if (it == claims.end()) continue;
    if (it->is_string()) {
      out.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
    }
  }
  return out;
}

std::vector<std::string> GetGroups(const nlohmann::json& claims,
                                   const std::vector<std::string>& scopes) {
  return GetScopeValues(claims, scopes);
}

bool IsMember(const nlohmann::json& claims, const std::vector<std::string>& groups,
              const std::vector<std::string>& scopes) {
  auto map = MapClaims(claims);
  if (!map) return false;
  for (const auto& g : GetGroups(*map, scopes)) {
    // Names must match exactly, including case. One common name is enough, and an empty `groups`
    // matches nobody.
    if (std::ranges::find(groups, g) != groups.end()) return true;
  }
  return false;
}

// Looks for two dots and nothing more: the parts may be empty, and further dots belong to the
// third part, so "a.b.c.d" passes here although ParseUnverified counts four segments.
bool IsValid(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  return token.find('.', first + 1) != std::string_view::npos;
}

std::string GetUserIdentifier(const nlohmann::json& claims) {
  if (claims.is_null()) return "";
  std::string id = StringField(claims, "sub");
  if (claims.is_object()) {
    auto fed = claims.find("federated_claims");
    if (fed != claims.end() && fed->is_object()) {
      auto user = fed->find("user_id");
      // An empty or non-text user_id does not replace "sub". With "sub" as "s1", a user_id of "u1"
      // gives "u1", and a user_id of "" or 7 gives "s1".
      if (user != fed->end() && user->is_string() && !user->get<std::string>().empty()) {
        return user->get<std::string>();
      }
    }
  }
  return id;
}

}  // namespace vuvedu::jwt
