// Messages and methods of the certificate service: TLS certificates and SSH known hosts of
// repository servers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "pkg/apis/application/v1alpha1/repository.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::certificate {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;

// Serves both listing and deleting, so the same three values that select certificates in a listing
// are also what a delete request carries.
struct RepositoryCertificateQuery {
  std::string host_name_pattern{};
  std::string cert_type{};
  std::string cert_sub_type{};

  bool operator==(const RepositoryCertificateQuery&) const = default;
  static const codec::Table<RepositoryCertificateQuery>& CodecTable();
};

struct RepositoryCertificateCreateRequest {
  // Holds a whole list, so one request can bring several certificates. Being optional, it also
  // tells a missing list from an empty one.
  std::optional<v1alpha1::RepositoryCertificateList> certificates{};
  bool upsert{};

  bool operator==(const RepositoryCertificateCreateRequest&) const = default;
  static const codec::Table<RepositoryCertificateCreateRequest>& CodecTable();
};

// The service "certificate.CertificateService".
inline constexpr std::string_view kServiceName = "certificate.CertificateService";

// The route has no placeholder: the criteria of the query travel outside the path.
inline constexpr grpc::Method<RepositoryCertificateQuery, v1alpha1::RepositoryCertificateList> kListCertificates{
    "/certificate.CertificateService/ListCertificates", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/certificates", ""}}};
// Only the list forms the HTTP body; upsert has to be passed beside it.
inline constexpr grpc::Method<RepositoryCertificateCreateRequest, v1alpha1::RepositoryCertificateList> kCreateCertificate{
    "/certificate.CertificateService/CreateCertificate", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/certificates", "certificates"}}};
// Shares its path with the other two methods, and only the HTTP verb sets them apart. It answers
// with a certificate list rather than an empty response, so callers can read certificates from the
// result.
inline constexpr grpc::Method<RepositoryCertificateQuery, v1alpha1::RepositoryCertificateList> kDeleteCertificate{
    "/certificate.CertificateService/DeleteCertificate", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/certificates", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 3> kMethods = {
    kListCertificates.info, kCreateCertificate.info, kDeleteCertificate.info};

}  // namespace vuvedu::apiclient::certificate
