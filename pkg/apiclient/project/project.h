// Messages and methods of the project service: projects, their role tokens, sync windows and
// links.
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
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/events/events.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::project {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;
namespace events = ::vuvedu::apiclient::events;
namespace application = ::vuvedu::apiclient::application;

// The optional keeps a request without a project distinct from one that carries a default-built
// project: the two compare unequal.
struct ProjectCreateRequest {
  std::optional<v1alpha1::AppProject> project{};
  // Starts false through its braces, so a caller that wants it has to set it.
  bool upsert{};

  bool operator==(const ProjectCreateRequest&) const = default;
  static const codec::Table<ProjectCreateRequest>& CodecTable();
};

// There is no separate name field: the project's own metadata names the one to update, and
// kUpdate's path reads it from there.
struct ProjectUpdateRequest {
  std::optional<v1alpha1::AppProject> project{};

  bool operator==(const ProjectUpdateRequest&) const = default;
  static const codec::Table<ProjectUpdateRequest>& CodecTable();
};

// Shared by six methods. Five of them have {name} in their HTTP path; kList does not, so its path
// alone conveys no name.
struct ProjectQuery {
  std::string name{};

  bool operator==(const ProjectQuery&) const = default;
  static const codec::Table<ProjectQuery>& CodecTable();
};

// Same shape as ProjectQuery, but a type with its own table, so either can gain fields without
// touching the other.
struct SyncWindowsQuery {
  std::string name{};

  bool operator==(const SyncWindowsQuery&) const = default;
  static const codec::Table<SyncWindowsQuery>& CodecTable();
};

struct SyncWindowsResponse {
  std::vector<v1alpha1::SyncWindow> windows{};

  bool operator==(const SyncWindowsResponse&) const = default;
  static const codec::Table<SyncWindowsResponse>& CodecTable();
};

struct GlobalProjectsResponse {
  std::vector<v1alpha1::AppProject> items{};

  bool operator==(const GlobalProjectsResponse&) const = default;
  static const codec::Table<GlobalProjectsResponse>& CodecTable();
};

// Gathers a project and what goes with it in one reply. The lists may be empty and project may be
// unset, so a reader must test project before dereferencing it; reading an empty optional is
// undefined.
struct DetailedProjectsResponse {
  std::vector<v1alpha1::AppProject> global_projects{};
  std::optional<v1alpha1::AppProject> project{};
  std::vector<v1alpha1::Repository> repositories{};
  std::vector<v1alpha1::Cluster> clusters{};

  bool operator==(const DetailedProjectsResponse&) const = default;
  static const codec::Table<DetailedProjectsResponse>& CodecTable();
};

struct ListProjectLinksRequest {
  std::string name{};

  bool operator==(const ListProjectLinksRequest&) const = default;
  static const codec::Table<ListProjectLinksRequest>& CodecTable();
};

// Reply of kDelete and kDeleteToken. It has no members, so it tells nothing beyond the fact that
// the call succeeded.
struct EmptyResponse {
  bool operator==(const EmptyResponse&) const = default;
  static const codec::Table<EmptyResponse>& CodecTable();
};

// expiresIn in seconds; 0 for a token that does not expire.
struct ProjectTokenCreateRequest {
  std::string project{};
  std::string description{};
  std::string role{};
  // One day is 86400. The braces start it at 0, so leaving it unset asks for a token without
  // expiry.
  std::int64_t expires_in{};
  std::string id{};

  bool operator==(const ProjectTokenCreateRequest&) const = default;
  static const codec::Table<ProjectTokenCreateRequest>& CodecTable();
};

// iat is a plain integer that starts at 0, so the struct cannot tell an unset iat from one set to
// 0; the same holds for id and "".
struct ProjectTokenDeleteRequest {
  std::string project{};
  std::string role{};
  std::int64_t iat{};
  std::string id{};

  bool operator==(const ProjectTokenDeleteRequest&) const = default;
  static const codec::Table<ProjectTokenDeleteRequest>& CodecTable();
};

struct ProjectTokenResponse {
  std::string token{};

  bool operator==(const ProjectTokenResponse&) const = default;
  static const codec::Table<ProjectTokenResponse>& CodecTable();
};

// The service "project.ProjectService".
inline constexpr std::string_view kServiceName = "project.ProjectService";

// Project "web" and role "ci" give POST /api/v1/projects/web/roles/ci/token. The path covers just
// these two fields; description, expiresIn and id have no place in it and need the "*" body
// mapping.
inline constexpr grpc::Method<ProjectTokenCreateRequest, ProjectTokenResponse> kCreateToken{
    "/project.ProjectService/CreateToken", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/projects/{project}/roles/{role}/token", "*"}}};
// The path adds iat to project and role: "web", "ci" and 1700000000 end in
// /web/roles/ci/token/1700000000. The request's id has no place in this path.
inline constexpr grpc::Method<ProjectTokenDeleteRequest, EmptyResponse> kDeleteToken{
    "/project.ProjectService/DeleteToken", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/projects/{project}/roles/{role}/token/{iat}", ""}}};
// Shares its path with kList, so only the HTTP verb tells the two apart.
inline constexpr grpc::Method<ProjectCreateRequest, v1alpha1::AppProject> kCreate{
    "/project.ProjectService/Create", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/projects", "*"}}};
inline constexpr grpc::Method<ProjectQuery, v1alpha1::AppProjectList> kList{
    "/project.ProjectService/List", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/projects", ""}}};
// The /detailed suffix is what separates this from kGet, which has the same verb and request type.
inline constexpr grpc::Method<ProjectQuery, DetailedProjectsResponse> kGetDetailedProject{
    "/project.ProjectService/GetDetailedProject", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/projects/{name}/detailed", ""}}};
inline constexpr grpc::Method<ProjectQuery, v1alpha1::AppProject> kGet{
    "/project.ProjectService/Get", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/projects/{name}", ""}}};
inline constexpr grpc::Method<ProjectQuery, GlobalProjectsResponse> kGetGlobalProjects{
    "/project.ProjectService/GetGlobalProjects", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/projects/{name}/globalprojects", ""}}};
// The path variable is a nested one: it goes through the request's project to metadata.name. With
// project.metadata.name "web" the address is /api/v1/projects/web, the same as for kGet and
// kDelete, and PUT makes the difference.
inline constexpr grpc::Method<ProjectUpdateRequest, v1alpha1::AppProject> kUpdate{
    "/project.ProjectService/Update", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/projects/{project.metadata.name}", "*"}}};
inline constexpr grpc::Method<ProjectQuery, EmptyResponse> kDelete{
    "/project.ProjectService/Delete", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/projects/{name}", ""}}};
// A unary call: it answers with one EventList and does not stay open for later events.
inline constexpr grpc::Method<ProjectQuery, events::EventList> kListEvents{
    "/project.ProjectService/ListEvents", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/projects/{name}/events", ""}}};
inline constexpr grpc::Method<SyncWindowsQuery, SyncWindowsResponse> kGetSyncWindowsState{
    "/project.ProjectService/GetSyncWindowsState", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/projects/{name}/syncwindows", ""}}};
// The reply type comes from the application service's messages, so a change to LinksResponse there
// also changes this method. A method added below needs its info in kMethods and a size above 12.
inline constexpr grpc::Method<ListProjectLinksRequest, application::LinksResponse> kListLinks{
    "/project.ProjectService/ListLinks", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/projects/{name}/links", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 12> kMethods = {
    kCreateToken.info, kDeleteToken.info, kCreate.info, kList.info, kGetDetailedProject.info, kGet.info, kGetGlobalProjects.info, kUpdate.info, kDelete.info, kListEvents.info, kGetSyncWindowsState.info, kListLinks.info};

}  // namespace vuvedu::apiclient::project
