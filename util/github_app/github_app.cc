/*
 * Fetches the App credentials from the repository credential that a secret name selects.
 * NewAuthCredentials hands out the one implementation behind the Credentials interface, and
 * GetAuthSecret does a database lookup on each call, so nothing is cached here.
 */
#include "util/github_app/github_app.h"

#include "util/db/db.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::github_app {
namespace {

class repoAsCredentials final : public Credentials {
 public:
  explicit repoAsCredentials(db::RepoCredsDB& db) : db_(db) {}

  errors::Result<Authentication> GetAuthSecret(const context::Context& ctx,
                                               const std::string& secret_name) const override {
    auto creds = db_.GetRepoCredsBySecretName(ctx, secret_name);
    if (!creds) {
      return errors::Fail(errors::Error::Wrap(
          gofmt::Sprintf("error getting creds for %s", secret_name), creds.error()));
    }
    // The private key decides whether the secret belongs to an App. The ids are copied unchecked,
    // so an installation id of 0 reaches the caller as it is.
    if (creds->github_app_private_key.empty()) {
      return errors::Fail(errors::Error(gofmt::Sprintf("no github app found for %s", secret_name)));
    }
    return Authentication{.Id = creds->github_app_id,
                          .InstallationId = creds->github_app_installation_id,
                          .EnterpriseBaseURL = creds->github_app_enterprise_base_url,
                          .PrivateKey = creds->github_app_private_key};
  }

 private:
  // Borrowed, not owned: the database must outlive the shared pointer.
  db::RepoCredsDB& db_;
};

}  // namespace

std::shared_ptr<const Credentials> NewAuthCredentials(db::RepoCredsDB& db) {
  return std::make_shared<repoAsCredentials>(db);
}

}  // namespace vuvedu::github_app
