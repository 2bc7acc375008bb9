/*
 * Describes the repository service's own messages to the codec by listing, for each struct, the
 * field names, numbers and member pointers. The names are written out by hand and differ from the
 * C++ members, as with forceRefresh and force_refresh. Each table is a function-local static,
 * built once on first use and shared by later callers through a const reference. Nothing checks
 * that a struct and its table agree, so a member added to the header stays unknown to its table
 * until a Field line is added here.
 */
#include "pkg/apiclient/repository/repository.h"

namespace vuvedu::apiclient::repository {

using codec::Field;

const codec::Table<RepoQuery>& RepoQuery::CodecTable() {
  static const codec::Table<RepoQuery> table("RepoQuery", {
      Field("repo", 1, &RepoQuery::repo),
      Field("forceRefresh", 2, &RepoQuery::force_refresh),
      Field("appProject", 3, &RepoQuery::app_project),
  });
  return table;
}

const codec::Table<RepoAppsQuery>& RepoAppsQuery::CodecTable() {
  // Field numbers belong to one message only: appProject is 4 here but 3 in RepoQuery, so entries
  // can't be copied between tables without checking the number.
  static const codec::Table<RepoAppsQuery> table("RepoAppsQuery", {
      Field("repo", 1, &RepoAppsQuery::repo),
      Field("revision", 2, &RepoAppsQuery::revision),
      Field("appName", 3, &RepoAppsQuery::app_name),
      Field("appProject", 4, &RepoAppsQuery::app_project),
  });
  return table;
}

const codec::Table<AppInfo>& AppInfo::CodecTable() {
  static const codec::Table<AppInfo> table("AppInfo", {
      Field("type", 1, &AppInfo::type),
      Field("path", 2, &AppInfo::path),
  });
  return table;
}

const codec::Table<RepoAppsResponse>& RepoAppsResponse::CodecTable() {
  static const codec::Table<RepoAppsResponse> table("RepoAppsResponse", {
      Field("items", 1, &RepoAppsResponse::items),
  });
  return table;
}

const codec::Table<RepoAppDetailsQuery>& RepoAppDetailsQuery::CodecTable() {
  // The numbers 4 and 5 belong to two members of the same integer type, so swapping their pointers
  // would still compile and would exchange the values unnoticed.
  static const codec::Table<RepoAppDetailsQuery> table("RepoAppDetailsQuery", {
      Field("source", 1, &RepoAppDetailsQuery::source),
      Field("appName", 2, &RepoAppDetailsQuery::app_name),
      Field("appProject", 3, &RepoAppDetailsQuery::app_project),
      Field("sourceIndex", 4, &RepoAppDetailsQuery::source_index),
      Field("versionId", 5, &RepoAppDetailsQuery::version_id),
  });
  return table;
}

const codec::Table<RepoAccessQuery>& RepoAccessQuery::CodecTable() {
  // Number 8 has no entry, so numbers and positions part ways after tlsClientCertKey: type is the
  // eighth entry but has number 9, and the last of the 21 entries has number 22. Closing the gap
  // would shift the numbers that peers rely on. The spelling of names is irregular as well:
  // githubAppID ends in capitals while githubAppEnterpriseBaseUrl does not, so names can't be
  // derived mechanically from the members.
  static const codec::Table<RepoAccessQuery> table("RepoAccessQuery", {
      Field("repo", 1, &RepoAccessQuery::repo),
      Field("username", 2, &RepoAccessQuery::username),
      Field("password", 3, &RepoAccessQuery::password),
      Field("sshPrivateKey", 4, &RepoAccessQuery::ssh_private_key),
      Field("insecure", 5, &RepoAccessQuery::insecure),
      Field("tlsClientCertData", 6, &RepoAccessQuery::tls_client_cert_data),
      Field("tlsClientCertKey", 7, &RepoAccessQuery::tls_client_cert_key),
      Field("type", 9, &RepoAccessQuery::type),
      Field("name", 10, &RepoAccessQuery::name),
      Field("enableOci", 11, &RepoAccessQuery::enable_oci),
      Field("githubAppPrivateKey", 12, &RepoAccessQuery::github_app_private_key),
      Field("githubAppID", 13, &RepoAccessQuery::github_app_id),
      Field("githubAppInstallationID", 14, &RepoAccessQuery::github_app_installation_id),
      Field("githubAppEnterpriseBaseUrl", 15, &RepoAccessQuery::github_app_enterprise_base_url),
      Field("proxy", 16, &RepoAccessQuery::proxy),
      Field("project", 17, &RepoAccessQuery::project),
      Field("gcpServiceAccountKey", 18, &RepoAccessQuery::gcp_service_account_key),
      Field("forceHttpBasicAuth", 19, &RepoAccessQuery::force_http_basic_auth),
      Field("useAzureWorkloadIdentity", 20, &RepoAccessQuery::use_azure_workload_identity),
      Field("bearerToken", 21, &RepoAccessQuery::bearer_token),
      Field("insecureOciForceHttp", 22, &RepoAccessQuery::insecure_oci_force_http),
  });
  return table;
}

const codec::Table<RepoResponse>& RepoResponse::CodecTable() {
  // The typed empty list states that the message has no fields and leaves no doubt about which
  // constructor argument is meant.
  static const codec::Table<RepoResponse> table("RepoResponse", std::initializer_list<codec::FieldSpec<RepoResponse>>{});
  return table;
}

const codec::Table<RepoCreateRequest>& RepoCreateRequest::CodecTable() {
  // The three entries are repo, upsert and credsOnly, and the HTTP rules of the create methods
  // refer to the first by this exact name.
  static const codec::Table<RepoCreateRequest> table("RepoCreateRequest", {
      Field("repo", 1, &RepoCreateRequest::repo),
      Field("upsert", 2, &RepoCreateRequest::upsert),
      Field("credsOnly", 3, &RepoCreateRequest::creds_only),
  });
  return table;
}

const codec::Table<RepoUpdateRequest>& RepoUpdateRequest::CodecTable() {
  static const codec::Table<RepoUpdateRequest> table("RepoUpdateRequest", {
      Field("repo", 1, &RepoUpdateRequest::repo),
  });
  return table;
}

}  // namespace vuvedu::apiclient::repository
