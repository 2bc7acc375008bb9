/*
 * Puts an access check in front of the certificate storage: each call returns the check's error
 * before the storage is touched, and otherwise hands back the storage's result as it is. Register
 * ties the methods to their RPC names and passes on the context of the call, from which the check
 * learns who is asking. Nothing is kept between calls.
 */
#include "server/certificate/certificate.h"

#include "util/db/db.h"
#include "util/rbac/rbac.h"

namespace vuvedu::server::certificate {

namespace {

// Copies the filters as they are, so an empty field reaches the storage empty.
db::CertificateListSelector Selector(const certificatepkg::RepositoryCertificateQuery& q) {
  return {.host_name_pattern = q.host_name_pattern,
          .cert_type = q.cert_type,
          .cert_sub_type = q.cert_sub_type};
}

}  // namespace

errors::Result<v1alpha1::RepositoryCertificateList> Server::ListCertificates(
    const context::Context& ctx, const certificatepkg::RepositoryCertificateQuery& query) const {
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceCertificates, rbac::kActionGet, ""); !st) {
    return std::unexpected(st.error());
  }
  // Held in a local because the storage takes its address; it lives until the call returns.
  const auto selector = Selector(query);
  return db_->ListRepoCertificates(ctx, &selector);
}

errors::Result<v1alpha1::RepositoryCertificateList> Server::CreateCertificate(
    const context::Context& ctx,
    const certificatepkg::RepositoryCertificateCreateRequest& req) const {
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceCertificates, rbac::kActionCreate, ""); !st) {
    return std::unexpected(st.error());
  }
  // A request without certificates goes on as an empty list and is not refused here.
  return db_->CreateRepoCertificate(
      ctx, req.certificates.value_or(v1alpha1::RepositoryCertificateList{}), req.upsert);
}

errors::Result<v1alpha1::RepositoryCertificateList> Server::DeleteCertificate(
    const context::Context& ctx, const certificatepkg::RepositoryCertificateQuery& query) const {
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceCertificates, rbac::kActionDelete, ""); !st) {
    return std::unexpected(st.error());
  }
  return db_->RemoveRepoCertificates(ctx, Selector(query));
}

// The handlers capture `this`, so the server must live as long as the registry can call them.
void Server::Register(grpc::Registry& registry) const {
  using Query = certificatepkg::RepositoryCertificateQuery;
  registry.Unary(certificatepkg::kListCertificates, [this](grpc::ServerCall& call, const Query& q) {
    return ListCertificates(call.context(), q);
  });
  registry.Unary(
      certificatepkg::kCreateCertificate,
      [this](grpc::ServerCall& call, const certificatepkg::RepositoryCertificateCreateRequest& r) {
        return CreateCertificate(call.context(), r);
      });
  registry.Unary(certificatepkg::kDeleteCertificate,
                 [this](grpc::ServerCall& call, const Query& q) {
                   return DeleteCertificate(call.context(), q);
                 });
}

}  // namespace vuvedu::server::certificate
