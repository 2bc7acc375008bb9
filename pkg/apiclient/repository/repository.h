// Messages and methods of the repository service: stored repositories, write repositories,
// their refs, applications, Helm charts and access checks.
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
#include "reposerver/apiclient/repository.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::repository {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;
namespace reposerver = ::vuvedu::reposerver::apiclient;

// Shared by the list, get, refs, OCI tags, Helm charts and delete methods, so a field added here
// appears in all of their requests. Which fields matter depends on the method; the plain list
// routes, for example, have no {repo} placeholder.
struct RepoQuery {
  std::string repo{};
  bool force_refresh{};
  std::string app_project{};

  bool operator==(const RepoQuery&) const = default;
  static const codec::Table<RepoQuery>& CodecTable();
};

// All four members are strings, so positional initialisation accepts them in any order; naming the
// members avoids mixing up app_name and app_project.
struct RepoAppsQuery {
  std::string repo{};
  std::string revision{};
  std::string app_name{};
  std::string app_project{};

  bool operator==(const RepoAppsQuery&) const = default;
  static const codec::Table<RepoAppsQuery>& CodecTable();
};

// Must stay above RepoAppsResponse, which holds a vector of it by value.
struct AppInfo {
  std::string type{};
  std::string path{};

  bool operator==(const AppInfo&) const = default;
  static const codec::Table<AppInfo>& CodecTable();
};

struct RepoAppsResponse {
  // Equality is sensitive to order: the same applications listed in a different sequence make two
  // responses unequal.
  std::vector<AppInfo> items{};

  bool operator==(const RepoAppsResponse&) const = default;
  static const codec::Table<RepoAppsResponse>& CodecTable();
};

struct RepoAppDetailsQuery {
  // Left empty when no source was given. The HTTP route of kGetAppDetails takes its path segment
  // from inside this member, so a request made that way needs it filled.
  std::optional<v1alpha1::ApplicationSource> source{};
  std::string app_name{};
  std::string app_project{};
  // Starts at zero, and as a plain integer it can't tell an index of 0 from one that was never
  // set. The same holds for version_id.
  std::int32_t source_index{};
  std::int32_t version_id{};

  bool operator==(const RepoAppDetailsQuery&) const = default;
  static const codec::Table<RepoAppDetailsQuery>& CodecTable();
};

// Flattens the address, credentials and connection options into one message instead of nesting a
// Repository. Members for several kinds of credentials sit side by side, and the struct doesn't
// stop more than one kind from being filled. Its values include secrets, so take care before
// logging an instance.
struct RepoAccessQuery {
  std::string repo{};
  std::string username{};
  std::string password{};
  std::string ssh_private_key{};
  bool insecure{};
  std::string tls_client_cert_data{};
  std::string tls_client_cert_key{};
  std::string type{};
  std::string name{};
  bool enable_oci{};
  std::string github_app_private_key{};
  // Both GitHub App identifiers are 64-bit integers with 0 as the unset value, while the key that
  // goes with them is a string.
  std::int64_t github_app_id{};
  std::int64_t github_app_installation_id{};
  std::string github_app_enterprise_base_url{};
  std::string proxy{};
  std::string project{};
  std::string gcp_service_account_key{};
  bool force_http_basic_auth{};
  bool use_azure_workload_identity{};
  std::string bearer_token{};
  bool insecure_oci_force_http{};

  bool operator==(const RepoAccessQuery&) const = default;
  static const codec::Table<RepoAccessQuery>& CodecTable();
};

// Has no fields; the delete and validate methods share it, and their outcome shows only in the
// call's status.
struct RepoResponse {
  bool operator==(const RepoResponse&) const = default;
  static const codec::Table<RepoResponse>& CodecTable();
};

struct RepoCreateRequest {
  // Optional, so a request without a repository differs from one holding a Repository with default
  // contents. Check it before use, since nothing in the struct requires it to be set.
  std::optional<v1alpha1::Repository> repo{};
  bool upsert{};
  // Like upsert, it lies beside the nested repository and not within it, so it isn't part of an
  // HTTP body that is mapped to repo alone.
  bool creds_only{};

  bool operator==(const RepoCreateRequest&) const = default;
  static const codec::Table<RepoCreateRequest>& CodecTable();
};

struct RepoUpdateRequest {
  std::optional<v1alpha1::Repository> repo{};

  bool operator==(const RepoUpdateRequest&) const = default;
  static const codec::Table<RepoUpdateRequest>& CodecTable();
};

// The service "repository.RepositoryService".
inline constexpr std::string_view kServiceName = "repository.RepositoryService";

// Shares its verb and route with kListRepositories, so an HTTP request can't show which of the two
// was meant; only the RPC path tells them apart. The same pairing occurs for create, update and
// delete, and a change to one route of a pair should be made to its twin.
inline constexpr grpc::Method<RepoQuery, v1alpha1::RepositoryList> kList{
    "/repository.RepositoryService/List", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/repositories", ""}}};
// {repo} is filled from one path segment under the usual template rules, so a repository URL must
// have its slashes percent-encoded. Fields outside the path become query parameters, for example
// ?forceRefresh=true.
inline constexpr grpc::Method<RepoQuery, v1alpha1::Repository> kGet{
    "/repository.RepositoryService/Get", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/repositories/{repo}", ""}}};
// Identical in type to kGet, so only the write-repositories route and the RPC path keep the two
// apart.
inline constexpr grpc::Method<RepoQuery, v1alpha1::Repository> kGetWrite{
    "/repository.RepositoryService/GetWrite", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/write-repositories/{repo}", ""}}};
inline constexpr grpc::Method<RepoQuery, v1alpha1::RepositoryList> kListRepositories{
    "/repository.RepositoryService/ListRepositories", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/repositories", ""}}};
inline constexpr grpc::Method<RepoQuery, v1alpha1::RepositoryList> kListWriteRepositories{
    "/repository.RepositoryService/ListWriteRepositories", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/write-repositories", ""}}};
// Extends the route of kGet with a fixed suffix. An unencoded slash in the repository value would
// blur the border between the value and that suffix.
inline constexpr grpc::Method<RepoQuery, reposerver::Refs> kListRefs{
    "/repository.RepositoryService/ListRefs", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/repositories/{repo}/refs", ""}}};
inline constexpr grpc::Method<RepoQuery, reposerver::Refs> kListOCITags{
    "/repository.RepositoryService/ListOCITags", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/repositories/{repo}/oci-tags", ""}}};
inline constexpr grpc::Method<RepoAppsQuery, RepoAppsResponse> kListApps{
    "/repository.RepositoryService/ListApps", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/repositories/{repo}/apps", ""}}};
// Uses POST although it reads data, because the source is a nested message that fits badly into a
// query string. The "*" maps the body to all request fields not bound by the path, and
// {source.repoURL} takes the address from the nested source.
inline constexpr grpc::Method<RepoAppDetailsQuery, reposerver::RepoAppDetailsResponse> kGetAppDetails{
    "/repository.RepositoryService/GetAppDetails", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/repositories/{source.repoURL}/appdetails", "*"}}};
inline constexpr grpc::Method<RepoQuery, reposerver::HelmChartsResponse> kGetHelmCharts{
    "/repository.RepositoryService/GetHelmCharts", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/repositories/{repo}/helmcharts", ""}}};
// The body is the Repository alone, and the flags go beside it: POST
// /api/v1/repositories?upsert=true sets upsert without touching the body.
inline constexpr grpc::Method<RepoCreateRequest, v1alpha1::Repository> kCreate{
    "/repository.RepositoryService/Create", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/repositories", "repo"}}};
inline constexpr grpc::Method<RepoCreateRequest, v1alpha1::Repository> kCreateRepository{
    "/repository.RepositoryService/CreateRepository", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/repositories", "repo"}}};
inline constexpr grpc::Method<RepoCreateRequest, v1alpha1::Repository> kCreateWriteRepository{
    "/repository.RepositoryService/CreateWriteRepository", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/write-repositories", "repo"}}};
// In {repo.repo} the first name is the request's field and the second is the field inside the
// Repository. Both are needed, since the request has no address of its own.
inline constexpr grpc::Method<RepoUpdateRequest, v1alpha1::Repository> kUpdate{
    "/repository.RepositoryService/Update", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/repositories/{repo.repo}", "repo"}}};
inline constexpr grpc::Method<RepoUpdateRequest, v1alpha1::Repository> kUpdateRepository{
    "/repository.RepositoryService/UpdateRepository", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/repositories/{repo.repo}", "repo"}}};
inline constexpr grpc::Method<RepoUpdateRequest, v1alpha1::Repository> kUpdateWriteRepository{
    "/repository.RepositoryService/UpdateWriteRepository", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/write-repositories/{repo.repo}", "repo"}}};
// Takes the general RepoQuery, not a delete request of its own, so its type accepts the same
// objects as kGet.
inline constexpr grpc::Method<RepoQuery, RepoResponse> kDelete{
    "/repository.RepositoryService/Delete", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/repositories/{repo}", ""}}};
inline constexpr grpc::Method<RepoQuery, RepoResponse> kDeleteRepository{
    "/repository.RepositoryService/DeleteRepository", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/repositories/{repo}", ""}}};
inline constexpr grpc::Method<RepoQuery, RepoResponse> kDeleteWriteRepository{
    "/repository.RepositoryService/DeleteWriteRepository", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/write-repositories/{repo}", ""}}};
// Since the reply is empty, a refusal can be reported only as a failed call, never as a value in
// the response.
inline constexpr grpc::Method<RepoAccessQuery, RepoResponse> kValidateAccess{
    "/repository.RepositoryService/ValidateAccess", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/repositories/{repo}/validate", "repo"}}};
// A method added after this one must also go into kMethods and raise its size of 21; an extra
// entry without the larger size doesn't compile, but a forgotten entry goes unnoticed.
inline constexpr grpc::Method<RepoAccessQuery, RepoResponse> kValidateWriteAccess{
    "/repository.RepositoryService/ValidateWriteAccess", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/write-repositories/{repo}/validate", "repo"}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 21> kMethods = {
    kList.info, kGet.info, kGetWrite.info, kListRepositories.info, kListWriteRepositories.info, kListRefs.info, kListOCITags.info, kListApps.info, kGetAppDetails.info, kGetHelmCharts.info, kCreate.info, kCreateRepository.info, kCreateWriteRepository.info, kUpdate.info, kUpdateRepository.info, kUpdateWriteRepository.info, kDelete.info, kDeleteRepository.info, kDeleteWriteRepository.info, kValidateAccess.info, kValidateWriteAccess.info};

}  // namespace vuvedu::apiclient::repository
