// Messages and methods of the repository credential template service.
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

namespace vuvedu::apiclient::repocreds {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;

// Request shared by both list methods. Neither route has a {url} placeholder, so under the usual
// HTTP mapping rules the filter travels as a query parameter.
struct RepoCredsQuery {
  std::string url{};

  bool operator==(const RepoCredsQuery&) const = default;
  static const codec::Table<RepoCredsQuery>& CodecTable();
};

// Has the same shape as RepoCredsQuery but is a separate type, so a list request can't be passed
// to a delete method by mistake.
struct RepoCredsDeleteRequest {
  std::string url{};

  bool operator==(const RepoCredsDeleteRequest&) const = default;
  static const codec::Table<RepoCredsDeleteRequest>& CodecTable();
};

// Carries no data, so two instances compare equal in every case and a caller learns the outcome of
// a delete from the call's status alone.
struct RepoCredsResponse {
  bool operator==(const RepoCredsResponse&) const = default;
  static const codec::Table<RepoCredsResponse>& CodecTable();
};

struct RepoCredsCreateRequest {
  // An empty optional means no template was sent. It compares unequal to an optional that holds a
  // RepoCreds, even one with default contents, so test for a value before dereferencing.
  std::optional<v1alpha1::RepoCreds> creds{};
  // Starts as false, and a plain bool can't tell an omitted flag from an explicit false.
  bool upsert{};

  bool operator==(const RepoCredsCreateRequest&) const = default;
  static const codec::Table<RepoCredsCreateRequest>& CodecTable();
};

// Unlike the create request it has no upsert flag; an update is expressed by the method itself.
struct RepoCredsUpdateRequest {
  std::optional<v1alpha1::RepoCreds> creds{};

  bool operator==(const RepoCredsUpdateRequest&) const = default;
  static const codec::Table<RepoCredsUpdateRequest>& CodecTable();
};

// The service "repocreds.RepoCredsService".
inline constexpr std::string_view kServiceName = "repocreds.RepoCredsService";

// The template arguments fix the request and response types, while the braces hold the RPC path,
// the call kind and the HTTP route. Changing the RPC path breaks peers that call it by name.
inline constexpr grpc::Method<RepoCredsQuery, v1alpha1::RepoCredsList> kListRepositoryCredentials{
    "/repocreds.RepoCredsService/ListRepositoryCredentials", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/repocreds", ""}}};
// Has exactly the same C++ type as kListRepositoryCredentials, so the compiler won't notice if one
// is used for the other; only the paths differ.
inline constexpr grpc::Method<RepoCredsQuery, v1alpha1::RepoCredsList> kListWriteRepositoryCredentials{
    "/repocreds.RepoCredsService/ListWriteRepositoryCredentials", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/write-repocreds", ""}}};
// The third string of the rule picks the request field filled from the HTTP body. With "creds",
// the body is the template itself and upsert stays outside it, as in POST
// /api/v1/repocreds?upsert=true.
inline constexpr grpc::Method<RepoCredsCreateRequest, v1alpha1::RepoCreds> kCreateRepositoryCredentials{
    "/repocreds.RepoCredsService/CreateRepositoryCredentials", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/repocreds", "creds"}}};
inline constexpr grpc::Method<RepoCredsCreateRequest, v1alpha1::RepoCreds> kCreateWriteRepositoryCredentials{
    "/repocreds.RepoCredsService/CreateWriteRepositoryCredentials", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/write-repocreds", "creds"}}};
// The dotted placeholder reaches into the nested message: creds is the field name given in the
// request's codec table, and url is a field of the template. Renaming either one means changing
// this string too.
inline constexpr grpc::Method<RepoCredsUpdateRequest, v1alpha1::RepoCreds> kUpdateRepositoryCredentials{
    "/repocreds.RepoCredsService/UpdateRepositoryCredentials", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/repocreds/{creds.url}", "creds"}}};
inline constexpr grpc::Method<RepoCredsUpdateRequest, v1alpha1::RepoCreds> kUpdateWriteRepositoryCredentials{
    "/repocreds.RepoCredsService/UpdateWriteRepositoryCredentials", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/write-repocreds/{creds.url}", "creds"}}};
// The placeholder {url} must match the name in RepoCredsDeleteRequest's codec table. It covers one
// path segment under the usual template rules, so slashes in the URL need percent-encoding.
inline constexpr grpc::Method<RepoCredsDeleteRequest, RepoCredsResponse> kDeleteRepositoryCredentials{
    "/repocreds.RepoCredsService/DeleteRepositoryCredentials", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/repocreds/{url}", ""}}};
inline constexpr grpc::Method<RepoCredsDeleteRequest, RepoCredsResponse> kDeleteWriteRepositoryCredentials{
    "/repocreds.RepoCredsService/DeleteWriteRepositoryCredentials", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/write-repocreds/{url}", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 8> kMethods = {
    kListRepositoryCredentials.info, kListWriteRepositoryCredentials.info, kCreateRepositoryCredentials.info, kCreateWriteRepositoryCredentials.info, kUpdateRepositoryCredentials.info, kUpdateWriteRepositoryCredentials.info, kDeleteRepositoryCredentials.info, kDeleteWriteRepositoryCredentials.info};

}  // namespace vuvedu::apiclient::repocreds
