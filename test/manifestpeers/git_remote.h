// Real Git against a remote repository with the credentials a repository record carries, as a
// repository server uses them: the test repository server answers connection tests and
// reference listings with it, so that what a service sends is checked by Git itself against
// the servers of test/gitserver.
//
//   manifestpeers::GitTrust trust{.ca_pem = https->cert_pem()};
//   auto refs = manifestpeers::LsRemote(repo, trust);          // branches and tags
//   auto out = manifestpeers::RunGit(repo, trust, dir, {"clone", "--bare", repo.repo, "x"});
//
// Credentials reach Git as a real client hands them over, never on the command line: a user
// name and password through a credential helper (or, with `forceHttpBasicAuth`, as a basic
// authorisation header sent with the first request), a bearer token as a header, a TLS client
// certificate and an SSH private key as files of a private folder that is removed when the run
// ends. Without `insecure` the server's certificate must come from `trust.ca_pem` and an SSH
// host key must be in `trust.known_hosts`; with it neither is checked.
#pragma once

#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/repository.h"
#include "reposerver/apiclient/repository.h"
#include "util/errors/errors.h"

namespace vuvedu::manifestpeers {

// What Git trusts beyond nothing.
struct GitTrust {
  std::string ca_pem;       // certificates of HTTPS servers (PEM)
  std::string known_hosts;  // known-hosts lines of SSH servers
};

// Runs `git args...` in `cwd` with `repo`'s credentials for the remotes it talks to; the output
// (standard error included), or the runner's failure with Git's own text.
errors::Result<std::string> RunGit(const application::v1alpha1::Repository& repo,
                                   const GitTrust& trust, const std::string& cwd,
                                   std::vector<std::string> args);

// `git ls-remote` of the record's URL: the branch and tag names (peeled tags once), in Git's
// order.
errors::Result<reposerver::apiclient::Refs> LsRemote(const application::v1alpha1::Repository& repo,
                                                     const GitTrust& trust);

}  // namespace vuvedu::manifestpeers
