// The credential template service: templates that lend their credentials to every repository
// whose URL begins with theirs, in two families (templates for reading repositories, and write
// templates for the source hydrator's pushes).
//
//   repocreds::Server service(&db, &enforcer);
//   service.Register(registry);     // "/repocreds.RepoCredsService/ListRepositoryCredentials", ...
//
// Templates fall under the RBAC resources of repositories ("repositories", and
// "write-repositories" for the write family) with the template's URL as object. Answers never
// carry a secret: listings hold URL and user name, creates and updates the URL alone. Both
// families work whatever the hydrator switch says.
//
// The service holds no state; all methods may run on many threads at once.
#pragma once

#include "pkg/apiclient/repocreds/repocreds.h"
#include "server/servicekit/rbac.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::db {
class VornDB;
}

namespace vuvedu::server::repocreds {

namespace repocredspkg = ::vuvedu::apiclient::repocreds;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

class Server {
 public:
  // `db` and `enf` must outlive the service.
  Server(::vuvedu::db::VornDB* db, const rbac::Enforcer* enf) : db_(db), rbac_(enf) {}

  // Every template the caller may get (the query's URL narrows nothing), as URL and user name;
  // the write family leaves out templates without a password. A storage failure is the answer.
  errors::Result<v1alpha1::RepoCredsList> ListRepositoryCredentials(
      const context::Context& ctx, const repocredspkg::RepoCredsQuery& q);
  errors::Result<v1alpha1::RepoCredsList> ListWriteRepositoryCredentials(
      const context::Context& ctx, const repocredspkg::RepoCredsQuery& q);
  // Stores the template (the right to create is checked first, also for an empty URL, which is
  // then refused). An equal stored template counts as created; a different one is replaced only
  // with `upsert`, through the update method and its check. Answers the URL.
  errors::Result<v1alpha1::RepoCreds> CreateRepositoryCredentials(
      const context::Context& ctx, const repocredspkg::RepoCredsCreateRequest& req);
  errors::Result<v1alpha1::RepoCreds> CreateWriteRepositoryCredentials(
      const context::Context& ctx, const repocredspkg::RepoCredsCreateRequest& req);
  // Replaces the template stored under exactly that URL (NotFound otherwise). Answers the URL.
  errors::Result<v1alpha1::RepoCreds> UpdateRepositoryCredentials(
      const context::Context& ctx, const repocredspkg::RepoCredsUpdateRequest& req);
  errors::Result<v1alpha1::RepoCreds> UpdateWriteRepositoryCredentials(
      const context::Context& ctx, const repocredspkg::RepoCredsUpdateRequest& req);
  // Removes the template of that URL (NotFound when none).
  errors::Result<repocredspkg::RepoCredsResponse> DeleteRepositoryCredentials(
      const context::Context& ctx, const repocredspkg::RepoCredsDeleteRequest& req);
  errors::Result<repocredspkg::RepoCredsResponse> DeleteWriteRepositoryCredentials(
      const context::Context& ctx, const repocredspkg::RepoCredsDeleteRequest& req);

  // Registers every method of "repocreds.RepoCredsService".
  void Register(grpc::Registry& registry);

 private:
  struct Family;
  static const Family& Read();
  static const Family& Write();
  errors::Result<v1alpha1::RepoCredsList> List(const context::Context& ctx, const Family& f);
  errors::Result<v1alpha1::RepoCreds> Create(const context::Context& ctx, const Family& f,
                                             const repocredspkg::RepoCredsCreateRequest& req);
  errors::Result<v1alpha1::RepoCreds> Update(const context::Context& ctx, const Family& f,
                                             const repocredspkg::RepoCredsUpdateRequest& req);
  errors::Result<repocredspkg::RepoCredsResponse> Delete(
      const context::Context& ctx, const Family& f,
      const repocredspkg::RepoCredsDeleteRequest& req);

  ::vuvedu::db::VornDB* db_;
  servicekit::RBAC rbac_;
};

}  // namespace vuvedu::server::repocreds
