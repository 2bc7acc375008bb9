// Rules on repository URLs and revisions: the SSH and HTTPS tests, the normal form used to
// compare URLs, and commit SHA tests.
//
//   git::NormalizeGitURL("git@GitHub.com:org/repo.git")     // "git@github.com/org/repo"
//   git::NormalizeGitURL("ssh://git@github.com/org/repo")   // the same
//   git::SameURL("https://GitHub.com/org/repo.git", "https://github.com/org/repo")   // true
//   git::IsCommitSHA("6c9b1a0e0f4e2d8b0c5a7f3e9d1b2a4c6e8f0a1b")                // true
//
// None of these fails; all may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"
#include "util/http/url.h"

namespace vuvedu::git {

// Whether `text` is exactly 40 hexadecimal digits, either case.
bool IsCommitSHA(std::string_view text);

// Whether `text` is 7 or more hexadecimal digits, either case (a full SHA included).
bool IsTruncatedCommitSHA(std::string_view text);

struct SSHURL {
  bool is_ssh = false;
  std::string user;
};

// Whether `url` is an SSH address: an optional "ssh://", a user part without "/" or ":", "@",
// and no further "@" with something after it. The user is that user part; a URL that is not
// an SSH address gives false and "".
SSHURL IsSSHURL(std::string_view url);

// Whether `url` starts with "https://" (case-sensitive).
bool IsHTTPSURL(std::string_view url);

// Reads a repository URL: a standard URL (http::ParseURL), or the scp-like SSH form
// "user@host:path", read as "ssh://user@host/path". Letter case is kept. Errors are
// http::ParseURL's.
errors::Result<http::URL> ParseGitURL(std::string_view url);

// The comparable form of a repository URL: blanks trimmed, lower case (host, path and user
// alike), an scp-like SSH address ("user@host:path") rewritten as "ssh://user@host/path", one
// trailing ".git" removed, the URL written back in its standard form and a leading "ssh://"
// removed. Text that is not a URL gives the empty text.
std::string NormalizeGitURL(std::string_view url);

// NormalizeGitURL, or `url` unchanged when that is empty.
std::string NormalizeGitURLAllowInvalid(std::string_view url);

// Whether two repository URLs name the same repository: both NormalizeGitURLAllowInvalid
// forms are non-empty and equal.
bool SameURL(std::string_view a, std::string_view b);

// The host name of a URL, without port and without the brackets of an IPv6 literal; empty
// when the URL has no authority. Fails with `parse "<url>": <reason>` when it does not parse.
errors::Result<std::string> Hostname(std::string_view url);

// Whether the template URL `tmpl` serves the repository URL `repo`: a text prefix that, when
// the template names only a host, ends where the repository's host ends (so
// "https://charts.example.com" serves "https://charts.example.com/x" and
// "https://charts.example.com:8443", not "https://charts.example.com.evil.net").
bool TemplateServes(std::string_view tmpl, std::string_view repo);

}  // namespace vuvedu::git
