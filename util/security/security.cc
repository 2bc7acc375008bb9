/*
 * Decides on namespaces, file paths and token claims from the arguments alone, without reading
 * files or checking signatures. For a path, EnforceToCurrentRoot cleans both sides with CleanPath,
 * splits off the file name and lets IsRequestedDirUnderCurrentRoot judge the directory. For a
 * token, UnverifiedHasAudClaim goes through GetUnverifiedAudClaim to ParseJWT, and each layer
 * wraps the error of the one below with its own prefix.
 */
#include "util/security/security.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/base64/base64.h"
#include "util/glob/glob.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::security {
namespace {

constexpr char kSeparator = '/';

// Splits at every dot and decodes the second part alone; the header and signature are not looked
// at. A token without a dot yields one part and fails the count.
errors::Result<std::string> ParseJWT(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) {
    return errors::Fail("malformed jwt, expected 3 parts got {}", parts.size());
  }
  // Raw URL encoding: no "=" fill allowed.
  auto payload =
      parts[1].find('=') == std::string_view::npos
          ? base64::Decode(parts[1],
                           {.padded = false, .strict = false, .url_alphabet = true, .ignore = ""})
          : std::nullopt;
  if (!payload) {
    return errors::Fail(errors::Error::Wrap("malformed jwt payload",
                                            errors::Error("illegal base64 data in payload")));
  }
  return *payload;
}

// The audience list of a token, or absent when the payload has no "aud".
errors::Result<std::optional<std::vector<std::string>>> GetUnverifiedAudClaim(
    std::string_view token) {
  auto payload = ParseJWT(token);
  if (!payload) return errors::Fail(errors::Error::Wrap("malformed jwt", payload.error()));
  auto parsed = jsonread::Parse(*payload);
  auto fail = [](std::string why) {
    return errors::Fail(errors::Error::Wrap("failed to unmarshal claims", errors::Error(why)));
  };
  if (!parsed) return fail("invalid JSON payload");
  const nlohmann::json& claims = *parsed;
  if (!claims.is_object()) return fail("payload is not a JSON object");
  auto it = claims.find("aud");
  // A null "aud" counts as absent, while an empty list is returned as a present, empty vector.
  // UnverifiedHasAudClaim relies on that difference.
  if (it == claims.end() || it->is_null()) return std::optional<std::vector<std::string>>{};
  if (it->is_string()) return std::optional{std::vector<std::string>{it->get<std::string>()}};
  if (!it->is_array()) return fail(fmt::format("cannot read aud of type {}", it->type_name()));
  std::vector<std::string> aud;
  for (const auto& item : *it) {
    if (!item.is_string()) return fail("aud holds a value that is not a string");
    aud.push_back(item.get<std::string>());
  }
  return std::optional{std::move(aud)};
}

}  // namespace

bool IsRequestedDirUnderCurrentRoot(std::string_view root, std::string_view dir) {
  if (root == std::string_view(&kSeparator, 1) || root == dir) return true;
  if (root.ends_with(kSeparator)) root.remove_suffix(1);
  if (dir.ends_with(kSeparator)) dir.remove_suffix(1);
  // `dir` + "/" begins with `root` + "/".
  if (root == dir) return true;
  // The character after the prefix must be a separator: for root "/repo/app", "/repo/application"
  // has 'l' at index 9 and is refused, while "/repo/app/sub" has '/' there. The size test keeps
  // that index in range.
  return dir.size() > root.size() && dir.starts_with(root) && dir[root.size()] == kSeparator;
}

bool IsNamespaceEnabled(std::string_view ns, std::string_view server_namespace,
                        const std::vector<std::string>& enabled) {
  return ns == server_namespace || glob::MatchStringInList(enabled, ns, glob::kRegexp);
}

errors::Error NamespaceNotPermittedError(std::string_view ns) {
  return errors::New("namespace '{}' is not permitted", ns);
}

errors::Result<bool> UnverifiedHasAudClaim(std::string_view token) {
  auto aud = GetUnverifiedAudClaim(token);
  if (!aud) {
    return errors::Fail(errors::Error::Wrap(
        "failed to determine whether token had an audience claim", aud.error()));
  }
  return aud->has_value();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == kSeparator;
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound includes path.size() so that the text after the last separator is handled too; for
  // "a/" the final round sees an empty element and drops it.
  while (i <= path.size()) {
    size_t j = path.find(kSeparator, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view element = path.substr(i, j - i);
    if (element.empty() || element == ".") {
    } else if (element == "..") {
      // A ".." cancels the last kept name but not another "..", so "a/../../b" becomes "../b". In
      // a rooted path with nothing left to cancel it vanishes: "/../a" becomes "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(element);
      }
    } else {
      out.push_back(element);
    }
    i = j + 1;
  }
  std::string result = rooted ? std::string(1, kSeparator) : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += kSeparator;
    result += out[k];
  }
  return result.empty() ? "." : result;
}

errors::Result<std::string> EnforceToCurrentRoot(std::string_view root,
                                                 std::string_view requested) {
  std::string clean_root = CleanPath(root);
  std::string clean = CleanPath(requested);
  std::string dir, file;
  if (size_t slash = clean.rfind(kSeparator); slash == std::string::npos) {
    dir = ".";
    file = clean;
  } else if (clean == std::string(1, kSeparator)) {
    dir = clean;
  } else {
    // For a file directly under the root, such as "/x", the text before the slash is empty, so the
    // directory has to be set to "/" explicitly.
    dir = slash == 0 ? std::string(1, kSeparator) : clean.substr(0, slash);
    file = clean.substr(slash + 1);
  }
  if (!IsRequestedDirUnderCurrentRoot(clean_root, dir)) {
    return errors::Fail("requested path {} should be on or under current directory {}", requested,
                        clean_root);
  }
  if (file.empty()) return dir;
  // A `dir` of "/" already ends in the separator; adding another would give "//x".
  return dir.ends_with(kSeparator) ? dir + file : dir + kSeparator + file;
}

std::string RBACName(std::string_view default_namespace, std::string_view project,
                     std::string_view ns, std::string_view name) {
  if (!default_namespace.empty() && !ns.empty() && ns != default_namespace) {
    return fmt::format("{}/{}/{}", project, ns, name);
  }
  return fmt::format("{}/{}", project, name);
}

}  // namespace vuvedu::security
