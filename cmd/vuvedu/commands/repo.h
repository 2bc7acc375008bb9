// The families that manage how the service reaches repositories: `repo` (repository
// connections), `repocreds` (credential templates), `cert` (TLS certificates and SSH known
// hosts of repository servers) and `gpg` (the GnuPG keys that commit signatures are checked
// against).
//
//   root.AddCommand(initialize::InitCommand(commands::NewRepoCommand(opts)));
//
// Nothing is stored locally; failed API calls end through the shared error check (status 20).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vuvedu/commands/app.h"
#include "pkg/apis/application/v1alpha1/repository.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// `repo`: add, get, list, rm.
std::unique_ptr<pcli::Command> NewRepoCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewRepoAddCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewRepoGetCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewRepoListCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewRepoRemoveCommand(ClientOptionsPtr opts);

// `repocreds`: add, list, rm.
std::unique_ptr<pcli::Command> NewRepoCredsCommand(ClientOptionsPtr opts);

// `cert`: add-ssh, add-tls, list, rm.
std::unique_ptr<pcli::Command> NewCertCommand(ClientOptionsPtr opts);

// `gpg`: list, get, add, rm.
std::unique_ptr<pcli::Command> NewGPGCommand(ClientOptionsPtr opts);

// The repository table: TYPE, NAME, REPO, INSECURE, OCI, LFS, CREDS, STATUS, MESSAGE, PROJECT.
void PrintRepoTable(const std::vector<v1alpha1::Repository>& repos, std::ostream& out);
// Its header line and a repository's row, for tabwriter.
extern const std::string_view kRepoTableHeader;
std::string RepoTableRow(const v1alpha1::Repository& repo);

// Ends the process through the shared error check with "unknown output format: %s" plus
// `suffix`.
[[noreturn]] void UnknownOutputFormat(const std::string& output, std::string_view suffix = "");

}  // namespace vuvedu::commands
