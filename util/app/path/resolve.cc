/*
 * Turns a path or URL an application names into an absolute file path or an accepted remote
 * address. Both public functions meet in ResolveFileOrDirectory, which joins the request to the
 * application folder or the root, follows links, and then compares the real result with the real
 * root. The value-file entry point first asks UrlScheme, and a text with a scheme never reaches
 * the file steps. Nothing is kept between calls.
 */
#include "util/app/path/resolve.h"

#include <optional>

#include "util/app/path/files.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/security/security.h"

namespace vuvedu::app::path {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The scheme of `text` in lower case when it reads as a URL with one; nothing for a plain path
// or a text that is no URL at all.
std::optional<std::string> UrlScheme(std::string_view text) {
  // The whole text is checked before a scheme is looked for, so a control character or a broken
  // escape after the colon also makes it a plain path.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    // An escape needs two hex digits after the sign: "%4" at the end fails the length test, "%zz"
    // the digit test.
    if (c == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))) {
      return std::nullopt;
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsAlpha(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    // The first character that cannot be part of a scheme decides: "apps/x:y" stops at the slash
    // and is a path, as is a text that starts with a colon.
    if (c != ':' || i == 0) return std::nullopt;
    std::string scheme;
    for (char s : text.substr(0, i)) scheme.push_back(Lower(s));
    return scheme;
  }
  return std::nullopt;
}

bool IsURLSchemeAllowed(std::string_view scheme, const std::vector<std::string>& allowed) {
  if (scheme.empty()) return false;
  for (const auto& entry : allowed) {
    if (entry.size() != scheme.size()) continue;
    bool same = true;
    // Only the entry is lowered, so the caller must pass a scheme already in lower case, as
    // UrlScheme returns it.
    for (size_t i = 0; i < entry.size() && same; ++i) same = Lower(entry[i]) == scheme[i];
    if (same) return true;
  }
  return false;
}

// Splits a failure in two: the cause goes to the log, while the returned error is a fixed text
// without it.
errors::Error ResolveFailure(std::string_view path, const errors::Error& cause) {
  log::Error(gofmt::Sprintf("failed to resolve path '%s': %v", path, cause));
  return errors::Error("internal error: failed to resolve path. Check logs for more details");
}

errors::Result<ResolvedFilePath> ResolveFileOrDirectory(std::string_view app_path,
                                                        std::string_view repo_root,
                                                        std::string_view requested,
                                                        bool allow_root) {
  std::string root = AbsPath(repo_root);
  // The root is compared in its real form, as the candidate is: a root reached through a
  // link would otherwise hold nothing.
  auto real_root = ResolveLinks(root, kMaxLinksFollowed);
  if (!real_root) return errors::Fail(ResolveFailure(repo_root, real_root.error()));
  std::string joined = requested.starts_with('/')
                           ? security::CleanPath(root + "/" + std::string(requested))
                           : security::CleanPath(AbsPath(app_path) + "/" + std::string(requested));
  // Every element is followed, parent folders included: a folder inside the root that links
  // out of it must not carry a path out with it.
  auto resolved = ResolveLinks(joined, kMaxLinkChain);
  if (!resolved) return errors::Fail(ResolveFailure(repo_root, resolved.error()));
  const std::string& result = resolved->path;
  const std::string& base = real_root->path;
  // Equality is settled before Inbound, so allow_root alone decides about the root: "." from the
  // root passes for a folder and fails for a value file.
  if (result == base) {
    if (!allow_root) {
      return errors::Fail(ResolveFailure(
          result, errors::Error("path resolved to repository root, which is not allowed")));
    }
    return result;
  }
  // Must run on the followed path, as a check of the joined text would accept a link pointing
  // elsewhere. The message quotes the request as written, not where it led.
  if (!Inbound(result, base)) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("file '%s' resolved to outside repository root", requested)));
  }
  return result;
}

}  // namespace

errors::Result<ResolvedValueFile> ResolveValueFilePathOrUrl(
    std::string_view app_path, std::string_view repo_root, std::string_view value_file,
    const std::vector<std::string>& allowed_schemes) {
  // Once a scheme is found there is no falling back to a file: a refused scheme is an error.
  if (auto scheme = UrlScheme(value_file)) {
    if (!IsURLSchemeAllowed(*scheme, allowed_schemes)) {
      return errors::Fail(
          errors::Error(gofmt::Sprintf("the URL scheme '%s' is not allowed", *scheme)));
    }
    return ResolvedValueFile{std::string(value_file), true};
  }
  auto path = ResolveFileOrDirectory(app_path, repo_root, value_file, false);
  if (!path) return errors::Fail(path.error());
  return ResolvedValueFile{std::move(*path), false};
}

errors::Result<ResolvedFilePath> ResolveFileOrDirectoryPath(std::string_view app_path,
                                                            std::string_view repo_root,
                                                            std::string_view file) {
  return ResolveFileOrDirectory(app_path, repo_root, file, true);
}

}  // namespace vuvedu::app::path
