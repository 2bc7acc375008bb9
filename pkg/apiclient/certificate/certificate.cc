/*
 * Describes the two request messages of the certificate service to the codec, one table per
 * message, each built on first use and then shared.
 */
#include "pkg/apiclient/certificate/certificate.h"

namespace vuvedu::apiclient::certificate {

using codec::Field;

const codec::Table<RepositoryCertificateQuery>& RepositoryCertificateQuery::CodecTable() {
  static const codec::Table<RepositoryCertificateQuery> table("RepositoryCertificateQuery", {
      Field("hostNamePattern", 1, &RepositoryCertificateQuery::host_name_pattern),
      Field("certType", 2, &RepositoryCertificateQuery::cert_type),
      Field("certSubType", 3, &RepositoryCertificateQuery::cert_sub_type),
  });
  return table;
}

// The name certificates is also the body of the kCreateCertificate route, so renaming it here
// alone would leave that route pointing at no field.
const codec::Table<RepositoryCertificateCreateRequest>& RepositoryCertificateCreateRequest::CodecTable() {
  static const codec::Table<RepositoryCertificateCreateRequest> table("RepositoryCertificateCreateRequest", {
      Field("certificates", 1, &RepositoryCertificateCreateRequest::certificates),
      Field("upsert", 2, &RepositoryCertificateCreateRequest::upsert),
  });
  return table;
}

}  // namespace vuvedu::apiclient::certificate
