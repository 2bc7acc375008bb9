/*
 * Classifies, parses and compares repository URLs, and recognizes commit SHAs. ParseGitURL relies
 * on IsSSHURL to spot the scp-like form and turns it into a standard URL. NormalizeGitURL builds
 * on that, and SameURL compares its results, falling back to the text as given when it does not
 * parse. The functions keep no state.
 */
#include "util/git/url.h"

#include <algorithm>
#include <cctype>

#include "engine/pkg/utils/text/text.h"
#include "util/http/url.h"

namespace vuvedu::git {
namespace {

// Empty text passes, so callers check the length themselves. The unsigned char parameter matters
// because isxdigit is undefined for negative values.
bool AllHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string EnsurePrefix(std::string text, std::string_view prefix) {
  if (!text.starts_with(prefix)) text.insert(0, prefix);
  return text;
}

}  // namespace

bool IsCommitSHA(std::string_view text) { return text.size() == 40 && AllHex(text); }

bool IsTruncatedCommitSHA(std::string_view text) { return text.size() >= 7 && AllHex(text); }

SSHURL IsSSHURL(std::string_view url) {
  // "^(ssh://)?([^/:]*?)@[^@]+$": the user part runs up to the last "@" and holds no "/" or
  // ":"; something follows that "@".
  std::string_view rest = url.starts_with("ssh://") ? url.substr(6) : url;
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at + 1 == rest.size()) return {};
  std::string_view user = rest.substr(0, at);
  if (user.find_first_of("/:") != std::string_view::npos) return {};
  return {true, std::string(user)};
}

bool IsHTTPSURL(std::string_view url) { return url.starts_with("https://"); }

errors::Result<http::URL> ParseGitURL(std::string_view url) {
  if (IsSSHURL(url).is_ssh && !url.starts_with("ssh://")) {
    std::string standard(url);
    size_t colon = standard.find(':');
    if (colon != std::string::npos) standard[colon] = '/';
    return http::ParseURL(EnsurePrefix(std::move(standard), "ssh://"));
  }
  return http::ParseURL(url);
}

std::string NormalizeGitURL(std::string_view url) {
  // Trimming and lowering come first so that "Repo.GIT " loses its suffix too.
  std::string normal = text::AsciiLower(text::TrimSpace(url));
  if (normal.ends_with(".git")) normal.resize(normal.size() - 4);
  auto parsed = ParseGitURL(normal);
  if (!parsed) return "";
  normal = parsed->String();
  if (normal.starts_with("ssh://")) normal.erase(0, 6);
  return normal;
}

std::string NormalizeGitURLAllowInvalid(std::string_view url) {
  std::string normal = NormalizeGitURL(url);
  return normal.empty() ? std::string(url) : normal;
}

bool SameURL(std::string_view a, std::string_view b) {
  std::string na = NormalizeGitURLAllowInvalid(a);
  std::string nb = NormalizeGitURLAllowInvalid(b);
  // Without the empty check, two empty URLs would count as the same repository.
  return !na.empty() && na == nb;
}

errors::Result<std::string> Hostname(std::string_view url) {
  auto parsed = http::ParseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->Hostname();
}

bool TemplateServes(std::string_view tmpl, std::string_view repo) {
  if (tmpl.empty() || !repo.starts_with(tmpl)) return false;
  size_t start = tmpl.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // A template with a path has the whole host in it: the text-prefix rule decides.
  if (tmpl.find('/', start) != std::string_view::npos) return true;
  if (repo.size() == tmpl.size()) return true;
  char next = repo[tmpl.size()];
  return next == '/' || next == ':';
}

}  // namespace vuvedu::git
