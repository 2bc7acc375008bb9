// The certificate service: the TLS certificates and SSH known-host keys that repository
// connections trust, over the API.
//
//   certificate::Server service(&db, &enforcer);
//   service.Register(registry);      // "/certificate.CertificateService/ListCertificates", ...
//
// Every method makes one check on the resource "certificates" with the empty object ("get" for
// listing, "create", "delete"), answered unchanged when refused, then one call to the storage,
// whose errors are answered unchanged too. A query selects by host-name pattern, type and
// subtype; empty fields select everything.
#pragma once

#include "pkg/apiclient/certificate/certificate.h"
#include "server/servicekit/rbac.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::db {
class VornDB;
}

namespace vuvedu::server::certificate {

namespace certificatepkg = ::vuvedu::apiclient::certificate;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

class Server {
 public:
  // `db` and `enf` must outlive the server.
  Server(db::VornDB* db, const rbac::Enforcer* enf) : db_(db), rbac_(enf) {}

  // The SSH host keys, then the TLS certificates, that the query selects.
  errors::Result<v1alpha1::RepositoryCertificateList> ListCertificates(
      const context::Context& ctx, const certificatepkg::RepositoryCertificateQuery& query) const;
  // Stores the certificates (an existing entry is replaced only with `upsert`); answers those
  // stored.
  errors::Result<v1alpha1::RepositoryCertificateList> CreateCertificate(
      const context::Context& ctx,
      const certificatepkg::RepositoryCertificateCreateRequest& req) const;
  // Removes what the query selects and answers it (an empty list when nothing matched).
  errors::Result<v1alpha1::RepositoryCertificateList> DeleteCertificate(
      const context::Context& ctx, const certificatepkg::RepositoryCertificateQuery& query) const;

  void Register(grpc::Registry& registry) const;

 private:
  db::VornDB* db_;
  servicekit::RBAC rbac_;
};

}  // namespace vuvedu::server::certificate
