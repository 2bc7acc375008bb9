/*
 * Builds the field tables that describe the project service's messages to the codec, each as a
 * function-local static that the first call creates and later calls share. An entry ties an
 * encoded name and a number to a member by pointer, so reordering the members of a struct leaves
 * its numbers as they are. Renumbering or renaming a field is done here, not in the struct.
 */
#include "pkg/apiclient/project/project.h"

namespace vuvedu::apiclient::project {

using codec::Field;

// Numbers belong to one table: project is 1 here but 2 in DetailedProjectsResponse.
const codec::Table<ProjectCreateRequest>& ProjectCreateRequest::CodecTable() {
  static const codec::Table<ProjectCreateRequest> table("ProjectCreateRequest", {
      Field("project", 1, &ProjectCreateRequest::project),
      Field("upsert", 2, &ProjectCreateRequest::upsert),
  });
  return table;
}

// The entry looks like the one in ProjectCreateRequest, but each table needs a pointer to its own
// struct's member, as the two types are unrelated.
const codec::Table<ProjectUpdateRequest>& ProjectUpdateRequest::CodecTable() {
  static const codec::Table<ProjectUpdateRequest> table("ProjectUpdateRequest", {
      Field("project", 1, &ProjectUpdateRequest::project),
  });
  return table;
}

// Six methods take a ProjectQuery, so a field added to this table reaches all of them.
const codec::Table<ProjectQuery>& ProjectQuery::CodecTable() {
  static const codec::Table<ProjectQuery> table("ProjectQuery", {
      Field("name", 1, &ProjectQuery::name),
  });
  return table;
}

const codec::Table<SyncWindowsQuery>& SyncWindowsQuery::CodecTable() {
  static const codec::Table<SyncWindowsQuery> table("SyncWindowsQuery", {
      Field("name", 1, &SyncWindowsQuery::name),
  });
  return table;
}

const codec::Table<SyncWindowsResponse>& SyncWindowsResponse::CodecTable() {
  static const codec::Table<SyncWindowsResponse> table("SyncWindowsResponse", {
      Field("windows", 1, &SyncWindowsResponse::windows),
  });
  return table;
}

const codec::Table<GlobalProjectsResponse>& GlobalProjectsResponse::CodecTable() {
  static const codec::Table<GlobalProjectsResponse> table("GlobalProjectsResponse", {
      Field("items", 1, &GlobalProjectsResponse::items),
  });
  return table;
}

// The encoded name globalProjects differs from the member global_projects; the other three names
// match their members.
const codec::Table<DetailedProjectsResponse>& DetailedProjectsResponse::CodecTable() {
  static const codec::Table<DetailedProjectsResponse> table("DetailedProjectsResponse", {
      Field("globalProjects", 1, &DetailedProjectsResponse::global_projects),
      Field("project", 2, &DetailedProjectsResponse::project),
      Field("repositories", 3, &DetailedProjectsResponse::repositories),
      Field("clusters", 4, &DetailedProjectsResponse::clusters),
  });
  return table;
}

const codec::Table<ListProjectLinksRequest>& ListProjectLinksRequest::CodecTable() {
  static const codec::Table<ListProjectLinksRequest> table("ListProjectLinksRequest", {
      Field("name", 1, &ListProjectLinksRequest::name),
  });
  return table;
}

const codec::Table<EmptyResponse>& EmptyResponse::CodecTable() {
  // The empty list is written with its full type because a bare {} would not say that it holds
  // field specs.
  static const codec::Table<EmptyResponse> table("EmptyResponse", std::initializer_list<codec::FieldSpec<EmptyResponse>>{});
  return table;
}

// The names project and role also appear as {project} and {role} in kCreateToken's path, so a new
// spelling has to be made in both places. As with globalProjects, expiresIn is the encoded form of
// a member spelt otherwise, expires_in.
const codec::Table<ProjectTokenCreateRequest>& ProjectTokenCreateRequest::CodecTable() {
  static const codec::Table<ProjectTokenCreateRequest> table("ProjectTokenCreateRequest", {
      Field("project", 1, &ProjectTokenCreateRequest::project),
      Field("description", 2, &ProjectTokenCreateRequest::description),
      Field("role", 3, &ProjectTokenCreateRequest::role),
      Field("expiresIn", 4, &ProjectTokenCreateRequest::expires_in),
      Field("id", 5, &ProjectTokenCreateRequest::id),
  });
  return table;
}

// id is 4 here but 5 in ProjectTokenCreateRequest, and role is 2 here but 3 there, so entries
// cannot be copied between the two tables with their numbers.
const codec::Table<ProjectTokenDeleteRequest>& ProjectTokenDeleteRequest::CodecTable() {
  static const codec::Table<ProjectTokenDeleteRequest> table("ProjectTokenDeleteRequest", {
      Field("project", 1, &ProjectTokenDeleteRequest::project),
      Field("role", 2, &ProjectTokenDeleteRequest::role),
      Field("iat", 3, &ProjectTokenDeleteRequest::iat),
      Field("id", 4, &ProjectTokenDeleteRequest::id),
  });
  return table;
}

const codec::Table<ProjectTokenResponse>& ProjectTokenResponse::CodecTable() {
  static const codec::Table<ProjectTokenResponse> table("ProjectTokenResponse", {
      Field("token", 1, &ProjectTokenResponse::token),
  });
  return table;
}

}  // namespace vuvedu::apiclient::project
