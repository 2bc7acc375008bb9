/*
 * Defines, for each message of the repository server's service, the table that ties a field's
 * external name and number to the C++ member holding it. Each CodecTable function builds its table
 * on the first call, which the language makes safe between threads, and returns a reference to
 * that same object from then on. The compiler checks that a member exists, but not that it belongs
 * to the name beside it: two members of the same type can be swapped without an error. Within a
 * table, names and numbers must stay unique.
 */
#include "reposerver/apiclient/repository.h"

namespace vuvedu::reposerver::apiclient {

using codec::Field;

// Numbers are written out because position does not give them: they jump from 5 to 8 and from 8 to
// 10, then run on to 27. Inserting a line must not renumber those after it. The member is
// namespace_ because namespace is a C++ keyword, while the external name stays "namespace".
const codec::Table<ManifestRequest>& ManifestRequest::CodecTable() {
  static const codec::Table<ManifestRequest> table("ManifestRequest", {
      Field("repo", 1, &ManifestRequest::repo),
      Field("revision", 2, &ManifestRequest::revision),
      Field("noCache", 3, &ManifestRequest::no_cache),
      Field("appLabelKey", 4, &ManifestRequest::app_label_key),
      Field("appName", 5, &ManifestRequest::app_name),
      Field("namespace", 8, &ManifestRequest::namespace_),
      Field("applicationSource", 10, &ManifestRequest::application_source),
      Field("repos", 11, &ManifestRequest::repos),
      Field("plugins", 12, &ManifestRequest::plugins),
      Field("kustomizeOptions", 13, &ManifestRequest::kustomize_options),
      Field("kubeVersion", 14, &ManifestRequest::kube_version),
      Field("apiVersions", 15, &ManifestRequest::api_versions),
      Field("verifySignature", 16, &ManifestRequest::verify_signature),
      Field("helmRepoCreds", 17, &ManifestRequest::helm_repo_creds),
      Field("noRevisionCache", 18, &ManifestRequest::no_revision_cache),
      Field("trackingMethod", 19, &ManifestRequest::tracking_method),
      Field("enabledSourceTypes", 20, &ManifestRequest::enabled_source_types),
      Field("helmOptions", 21, &ManifestRequest::helm_options),
      Field("hasMultipleSources", 22, &ManifestRequest::has_multiple_sources),
      Field("refSources", 23, &ManifestRequest::ref_sources),
      Field("projectSourceRepos", 24, &ManifestRequest::project_source_repos),
      Field("projectName", 25, &ManifestRequest::project_name),
      Field("annotationManifestGeneratePaths", 26, &ManifestRequest::annotation_manifest_generate_paths),
      Field("installationID", 27, &ManifestRequest::installation_id),
  });
  return table;
}

// Describes a file by checksum and size only; the content has its own message, ManifestFileChunk.
const codec::Table<ManifestFileMetadata>& ManifestFileMetadata::CodecTable() {
  static const codec::Table<ManifestFileMetadata> table("ManifestFileMetadata", {
      Field("checksum", 1, &ManifestFileMetadata::checksum),
      Field("size", 2, &ManifestFileMetadata::size),
  });
  return table;
}

// The single field shares its name with field 3 of ManifestRequestWithFiles, but the two are
// entries of different tables and are numbered independently.
const codec::Table<ManifestFileChunk>& ManifestFileChunk::CodecTable() {
  static const codec::Table<ManifestFileChunk> table("ManifestFileChunk", {
      Field("chunk", 1, &ManifestFileChunk::chunk),
  });
  return table;
}

// An entry holds a name, a number and a member and nothing about how fields relate, so any rule on
// which of the three may be set together has to be kept by the code that fills and reads the
// message.
const codec::Table<ManifestRequestWithFiles>& ManifestRequestWithFiles::CodecTable() {
  static const codec::Table<ManifestRequestWithFiles> table("ManifestRequestWithFiles", {
      Field("request", 1, &ManifestRequestWithFiles::request),
      Field("metadata", 2, &ManifestRequestWithFiles::metadata),
      Field("chunk", 3, &ManifestRequestWithFiles::chunk),
  });
  return table;
}

// Number 5 is skipped, so sourceType is 6 although it is the fifth entry. The revision is 4 here
// but 2 in ManifestRequest: a number means something only within its own message, and entries
// cannot be copied between tables unchanged.
const codec::Table<ManifestResponse>& ManifestResponse::CodecTable() {
  static const codec::Table<ManifestResponse> table("ManifestResponse", {
      Field("manifests", 1, &ManifestResponse::manifests),
      Field("namespace", 2, &ManifestResponse::namespace_),
      Field("server", 3, &ManifestResponse::server),
      Field("revision", 4, &ManifestResponse::revision),
      Field("sourceType", 6, &ManifestResponse::source_type),
      Field("verifyResult", 7, &ManifestResponse::verify_result),
      Field("commands", 8, &ManifestResponse::commands),
  });
  return table;
}

// The repository is field 1 here, as in every other request of this service that carries a repo.
const codec::Table<ListRefsRequest>& ListRefsRequest::CodecTable() {
  static const codec::Table<ListRefsRequest> table("ListRefsRequest", {
      Field("repo", 1, &ListRefsRequest::repo),
  });
  return table;
}

// Branches and tags stay separate lists under separate numbers, so a reader can tell which kind a
// name is without any marker in the name itself.
const codec::Table<Refs>& Refs::CodecTable() {
  static const codec::Table<Refs> table("Refs", {
      Field("branches", 1, &Refs::branches),
      Field("tags", 2, &Refs::tags),
  });
  return table;
}

// The enabledSourceTypes field is 3 here, 20 in ManifestRequest and 9 in
// RepoServerAppDetailsQuery; a change to its meaning touches all three tables.
const codec::Table<ListAppsRequest>& ListAppsRequest::CodecTable() {
  static const codec::Table<ListAppsRequest> table("ListAppsRequest", {
      Field("repo", 1, &ListAppsRequest::repo),
      Field("revision", 2, &ListAppsRequest::revision),
      Field("enabledSourceTypes", 3, &ListAppsRequest::enabled_source_types),
  });
  return table;
}

// The only field is called "apps", whereas the list messages for plugins and Helm charts call
// theirs "items".
const codec::Table<AppList>& AppList::CodecTable() {
  static const codec::Table<AppList> table("AppList", {
      Field("apps", 1, &AppList::apps),
  });
  return table;
}

const codec::Table<PluginInfo>& PluginInfo::CodecTable() {
  static const codec::Table<PluginInfo> table("PluginInfo", {
      Field("name", 1, &PluginInfo::name),
  });
  return table;
}

// Wraps the list in a message of its own, so further fields can be added beside "items" under new
// numbers.
const codec::Table<PluginList>& PluginList::CodecTable() {
  static const codec::Table<PluginList> table("PluginList", {
      Field("items", 1, &PluginList::items),
  });
  return table;
}

// Repeats many ManifestRequest fields under other numbers: helmOptions is 10 here and 21 there,
// refSources 11 and 23, noCache 6 and 3. The source also has another name, "source" instead of
// "applicationSource". GetValuesFileSchemes has an overload for each of the two types and reads
// helm_options from both.
const codec::Table<RepoServerAppDetailsQuery>& RepoServerAppDetailsQuery::CodecTable() {
  static const codec::Table<RepoServerAppDetailsQuery> table("RepoServerAppDetailsQuery", {
      Field("repo", 1, &RepoServerAppDetailsQuery::repo),
      Field("source", 2, &RepoServerAppDetailsQuery::source),
      Field("repos", 3, &RepoServerAppDetailsQuery::repos),
      Field("kustomizeOptions", 4, &RepoServerAppDetailsQuery::kustomize_options),
      Field("appName", 5, &RepoServerAppDetailsQuery::app_name),
      Field("noCache", 6, &RepoServerAppDetailsQuery::no_cache),
      Field("noRevisionCache", 7, &RepoServerAppDetailsQuery::no_revision_cache),
      Field("trackingMethod", 8, &RepoServerAppDetailsQuery::tracking_method),
      Field("enabledSourceTypes", 9, &RepoServerAppDetailsQuery::enabled_source_types),
      Field("helmOptions", 10, &RepoServerAppDetailsQuery::helm_options),
      Field("refSources", 11, &RepoServerAppDetailsQuery::ref_sources),
  });
  return table;
}

// Number 2 is skipped, so valueFiles is 3. It is easily confused with values, which is field 5 and
// a separate member; likewise parameters (4) and fileParameters (6) are distinct fields.
const codec::Table<HelmAppSpec>& HelmAppSpec::CodecTable() {
  static const codec::Table<HelmAppSpec> table("HelmAppSpec", {
      Field("name", 1, &HelmAppSpec::name),
      Field("valueFiles", 3, &HelmAppSpec::value_files),
      Field("parameters", 4, &HelmAppSpec::parameters),
      Field("values", 5, &HelmAppSpec::values),
      Field("fileParameters", 6, &HelmAppSpec::file_parameters),
  });
  return table;
}

// The only field has number 3, which shows that numbering need not start at 1; moving it to 1
// would give the field a different identity.
const codec::Table<KustomizeAppSpec>& KustomizeAppSpec::CodecTable() {
  static const codec::Table<KustomizeAppSpec> table("KustomizeAppSpec", {
      Field("images", 3, &KustomizeAppSpec::images),
  });
  return table;
}

const codec::Table<DirectoryAppSpec>& DirectoryAppSpec::CodecTable() {
  // The message has no fields. The list type is spelled out because an empty pair of braces has no
  // elements from which its type could be told.
  static const codec::Table<DirectoryAppSpec> table("DirectoryAppSpec", std::initializer_list<codec::FieldSpec<DirectoryAppSpec>>{});
  return table;
}

// Fields 7 to 9 each take a differently shaped value: string, array and map. The table lists them
// side by side and does not link them to collectionType, so agreement between the two is up to the
// code that uses the message. Only the member string_ carries an underscore; its external name is
// "string".
const codec::Table<ParameterAnnouncement>& ParameterAnnouncement::CodecTable() {
  static const codec::Table<ParameterAnnouncement> table("ParameterAnnouncement", {
      Field("name", 1, &ParameterAnnouncement::name),
      Field("title", 2, &ParameterAnnouncement::title),
      Field("tooltip", 3, &ParameterAnnouncement::tooltip),
      Field("required", 4, &ParameterAnnouncement::required),
      Field("itemType", 5, &ParameterAnnouncement::item_type),
      Field("collectionType", 6, &ParameterAnnouncement::collection_type),
      Field("string", 7, &ParameterAnnouncement::string_),
      Field("array", 8, &ParameterAnnouncement::array),
      Field("map", 9, &ParameterAnnouncement::map),
  });
  return table;
}

// The external name is "parametersAnnouncement", with a plural first word, unlike the type
// ParameterAnnouncement; the spelling has to be kept as it is.
const codec::Table<PluginAppSpec>& PluginAppSpec::CodecTable() {
  static const codec::Table<PluginAppSpec> table("PluginAppSpec", {
      Field("parametersAnnouncement", 1, &PluginAppSpec::parameters_announcement),
  });
  return table;
}

// Number 2 is skipped, so the four detail fields run from 3 to 6. The table puts type beside them
// without tying its value to the one that is filled in, so a reader has to check the detail it
// wants for presence.
const codec::Table<RepoAppDetailsResponse>& RepoAppDetailsResponse::CodecTable() {
  static const codec::Table<RepoAppDetailsResponse> table("RepoAppDetailsResponse", {
      Field("type", 1, &RepoAppDetailsResponse::type),
      Field("helm", 3, &RepoAppDetailsResponse::helm),
      Field("kustomize", 4, &RepoAppDetailsResponse::kustomize),
      Field("directory", 5, &RepoAppDetailsResponse::directory),
      Field("plugin", 6, &RepoAppDetailsResponse::plugin),
  });
  return table;
}

// The signature switch is named checkSignature here but verifySignature in ManifestRequest; the
// two names are not interchangeable.
const codec::Table<RepoServerRevisionMetadataRequest>& RepoServerRevisionMetadataRequest::CodecTable() {
  static const codec::Table<RepoServerRevisionMetadataRequest> table("RepoServerRevisionMetadataRequest", {
      Field("repo", 1, &RepoServerRevisionMetadataRequest::repo),
      Field("revision", 2, &RepoServerRevisionMetadataRequest::revision),
      Field("checkSignature", 3, &RepoServerRevisionMetadataRequest::check_signature),
  });
  return table;
}

// The chart name takes number 2, which moves revision to 3, while
// RepoServerRevisionMetadataRequest above has revision at 2. The two requests therefore do not
// share a layout even though both carry a repo and a revision.
const codec::Table<RepoServerRevisionChartDetailsRequest>& RepoServerRevisionChartDetailsRequest::CodecTable() {
  static const codec::Table<RepoServerRevisionChartDetailsRequest> table("RepoServerRevisionChartDetailsRequest", {
      Field("repo", 1, &RepoServerRevisionChartDetailsRequest::repo),
      Field("name", 2, &RepoServerRevisionChartDetailsRequest::name),
      Field("revision", 3, &RepoServerRevisionChartDetailsRequest::revision),
  });
  return table;
}

const codec::Table<HelmChartsRequest>& HelmChartsRequest::CodecTable() {
  static const codec::Table<HelmChartsRequest> table("HelmChartsRequest", {
      Field("repo", 1, &HelmChartsRequest::repo),
  });
  return table;
}

// One entry stands for a chart together with its versions, so several versions need no repeated
// name.
const codec::Table<HelmChart>& HelmChart::CodecTable() {
  static const codec::Table<HelmChart> table("HelmChart", {
      Field("name", 1, &HelmChart::name),
      Field("versions", 2, &HelmChart::versions),
  });
  return table;
}

const codec::Table<HelmChartsResponse>& HelmChartsResponse::CodecTable() {
  static const codec::Table<HelmChartsResponse> table("HelmChartsResponse", {
      Field("items", 1, &HelmChartsResponse::items),
  });
  return table;
}

// "NewGitFileGlobbingEnabled" is the one external name in these tables that starts with a capital.
// Lowering it to match its neighbours would rename the field for everyone who refers to it by
// name.
const codec::Table<GitFilesRequest>& GitFilesRequest::CodecTable() {
  static const codec::Table<GitFilesRequest> table("GitFilesRequest", {
      Field("repo", 1, &GitFilesRequest::repo),
      Field("submoduleEnabled", 2, &GitFilesRequest::submodule_enabled),
      Field("revision", 3, &GitFilesRequest::revision),
      Field("path", 4, &GitFilesRequest::path),
      Field("NewGitFileGlobbingEnabled", 5, &GitFilesRequest::new_git_file_globbing_enabled),
      Field("noRevisionCache", 6, &GitFilesRequest::no_revision_cache),
      Field("verifyCommit", 7, &GitFilesRequest::verify_commit),
  });
  return table;
}

// The field's external name is literally "map", the same as field 9 of ParameterAnnouncement, to
// which it has no relation.
const codec::Table<GitFilesResponse>& GitFilesResponse::CodecTable() {
  static const codec::Table<GitFilesResponse> table("GitFilesResponse", {
      Field("map", 1, &GitFilesResponse::map),
  });
  return table;
}

// Resembles GitFilesRequest without path and the globbing switch, so the later fields move up:
// noRevisionCache is 4 instead of 6 and verifyCommit 5 instead of 7. The first three entries agree
// in both.
const codec::Table<GitDirectoriesRequest>& GitDirectoriesRequest::CodecTable() {
  static const codec::Table<GitDirectoriesRequest> table("GitDirectoriesRequest", {
      Field("repo", 1, &GitDirectoriesRequest::repo),
      Field("submoduleEnabled", 2, &GitDirectoriesRequest::submodule_enabled),
      Field("revision", 3, &GitDirectoriesRequest::revision),
      Field("noRevisionCache", 4, &GitDirectoriesRequest::no_revision_cache),
      Field("verifyCommit", 5, &GitDirectoriesRequest::verify_commit),
  });
  return table;
}

const codec::Table<GitDirectoriesResponse>& GitDirectoriesResponse::CodecTable() {
  static const codec::Table<GitDirectoriesResponse> table("GitDirectoriesResponse", {
      Field("paths", 1, &GitDirectoriesResponse::paths),
  });
  return table;
}

// Two pairs need care because their names are close and their numbers are not in step:
// syncedRevision is 11 and revision 12, while refSources is 7 and syncedRefSources 16. Swapping
// the members of a pair would compile if their types match. The numbers run from 1 to 16 without a
// gap, so 17 is the next one free.
const codec::Table<UpdateRevisionForPathsRequest>& UpdateRevisionForPathsRequest::CodecTable() {
  static const codec::Table<UpdateRevisionForPathsRequest> table("UpdateRevisionForPathsRequest", {
      Field("repo", 1, &UpdateRevisionForPathsRequest::repo),
      Field("appLabelKey", 2, &UpdateRevisionForPathsRequest::app_label_key),
      Field("appName", 3, &UpdateRevisionForPathsRequest::app_name),
      Field("namespace", 4, &UpdateRevisionForPathsRequest::namespace_),
      Field("applicationSource", 5, &UpdateRevisionForPathsRequest::application_source),
      Field("trackingMethod", 6, &UpdateRevisionForPathsRequest::tracking_method),
      Field("refSources", 7, &UpdateRevisionForPathsRequest::ref_sources),
      Field("kubeVersion", 8, &UpdateRevisionForPathsRequest::kube_version),
      Field("apiVersions", 9, &UpdateRevisionForPathsRequest::api_versions),
      Field("hasMultipleSources", 10, &UpdateRevisionForPathsRequest::has_multiple_sources),
      Field("syncedRevision", 11, &UpdateRevisionForPathsRequest::synced_revision),
      Field("revision", 12, &UpdateRevisionForPathsRequest::revision),
      Field("paths", 13, &UpdateRevisionForPathsRequest::paths),
      Field("noRevisionCache", 14, &UpdateRevisionForPathsRequest::no_revision_cache),
      Field("installationID", 15, &UpdateRevisionForPathsRequest::installation_id),
      Field("syncedRefSources", 16, &UpdateRevisionForPathsRequest::synced_ref_sources),
  });
  return table;
}

// The reply carries a revision as well as changes; it is field 2 here but field 12 in the request.
const codec::Table<UpdateRevisionForPathsResponse>& UpdateRevisionForPathsResponse::CodecTable() {
  static const codec::Table<UpdateRevisionForPathsResponse> table("UpdateRevisionForPathsResponse", {
      Field("changes", 1, &UpdateRevisionForPathsResponse::changes),
      Field("revision", 2, &UpdateRevisionForPathsResponse::revision),
  });
  return table;
}

// The client set test fills in only ambiguous_revision and leaves the other members at their
// defaults, so a server has to cope with a request in which they are unset.
const codec::Table<ResolveRevisionRequest>& ResolveRevisionRequest::CodecTable() {
  static const codec::Table<ResolveRevisionRequest> table("ResolveRevisionRequest", {
      Field("repo", 1, &ResolveRevisionRequest::repo),
      Field("app", 2, &ResolveRevisionRequest::app),
      Field("ambiguousRevision", 3, &ResolveRevisionRequest::ambiguous_revision),
      Field("sourceIndex", 4, &ResolveRevisionRequest::source_index),
  });
  return table;
}

// Carries the resolved revision and the ambiguous one side by side. The latter is field 2 here but
// 3 in the request, so a server copies it by member, as the handler in the client set test does.
const codec::Table<ResolveRevisionResponse>& ResolveRevisionResponse::CodecTable() {
  static const codec::Table<ResolveRevisionResponse> table("ResolveRevisionResponse", {
      Field("revision", 1, &ResolveRevisionResponse::revision),
      Field("ambiguousRevision", 2, &ResolveRevisionResponse::ambiguous_revision),
  });
  return table;
}

const codec::Table<TestRepositoryRequest>& TestRepositoryRequest::CodecTable() {
  static const codec::Table<TestRepositoryRequest> table("TestRepositoryRequest", {
      Field("repo", 1, &TestRepositoryRequest::repo),
  });
  return table;
}

// The outcome has a field of its own, so a reply that arrives is not by itself a positive answer:
// the caller must read verifiedRepository.
const codec::Table<TestRepositoryResponse>& TestRepositoryResponse::CodecTable() {
  static const codec::Table<TestRepositoryResponse> table("TestRepositoryResponse", {
      Field("verifiedRepository", 1, &TestRepositoryResponse::verified_repository),
  });
  return table;
}

}  // namespace vuvedu::reposerver::apiclient
