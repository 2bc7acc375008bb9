// Git repository URLs: the SSH test and the normal form used to compare URLs.
//
//   git::NormalizeGitURL("git@GitHub.com:org/repo.git")   // "git@github.com/org/repo"
//   git::NormalizeGitURL("ssh://git@github.com/org/repo") // the same
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::git {

struct SSHURL {
  bool is_ssh = false;
  std::string user;
};

// Whether `url` is an SSH address: an optional "ssh://", a user part without "/" or ":", "@",
// and no further "@". The user is that user part.
SSHURL IsSSHURL(std::string_view url);

// The comparable form of a repository URL: lower case, blanks trimmed, an scp-style SSH address
// rewritten with "/" in place of the ":" ending its host, a trailing ".git" removed, and no
// leading "ssh://". Text that is not a well-formed URL gives the empty text.
std::string NormalizeGitURL(std::string_view url);

// Whether two repository URLs name the same repository: both normalised (a URL that normalises
// to nothing is kept as given), non-empty and equal.
bool SameURL(std::string_view a, std::string_view b);

// Whether `url` starts with "https://".
bool IsHTTPSURL(std::string_view url);

// The host name of a URL, without port and without the brackets of an IPv6 literal; empty
// when the URL has no authority. Fails with `parse "<url>": <reason>` when it does not parse.
errors::Result<std::string> Hostname(std::string_view url);

}  // namespace vuvedu::git
