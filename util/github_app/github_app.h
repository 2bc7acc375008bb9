// GitHub App credentials kept in a repository credential secret, looked up by the secret's name
// for the generators that act as an installation of the App.
//
//   auto apps = github_app::NewAuthCredentials(db);          // db: a RepoCredsDB (util/db)
//   auto auth = apps->GetAuthSecret(ctx, "github-app-acme");
//   // auth->Id, auth->InstallationId (0: find it by organisation), auth->PrivateKey, ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::db {
class RepoCredsDB;
}

namespace vuvedu::github_app {

// The credentials of a GitHub App.
struct Authentication {
  int64_t Id = 0;                 // the App's identifier
  int64_t InstallationId = 0;     // 0 when it is to be discovered
  std::string EnterpriseBaseURL;  // empty for the public service
  std::string PrivateKey;         // PEM
};

class Credentials {
 public:
  virtual ~Credentials() = default;
  // The App kept in the repository credential secret `secret_name`. Errors: "error getting
  // creds for %s: %w" (the secret cannot be read), "no github app found for %s" (it holds no
  // App private key).
  virtual errors::Result<Authentication> GetAuthSecret(const context::Context& ctx,
                                                       const std::string& secret_name) const = 0;
};

// Credentials read through `db`, which must outlive them.
std::shared_ptr<const Credentials> NewAuthCredentials(db::RepoCredsDB& db);

}  // namespace vuvedu::github_app
