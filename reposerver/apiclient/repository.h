// Messages and methods of the repository server (a service outside this program that renders
// manifests and reads repositories).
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

namespace vuvedu::reposerver::apiclient {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;

// Inputs for rendering manifests, sent alone to kGenerateManifest and as the first message of a
// kGenerateManifestWithFiles stream. The empty initialisers give a default request false flags,
// empty strings and no repo. Comparison goes member by member, so a new member joins operator== by
// itself, but it needs its own entry in the table behind CodecTable to be encoded.
struct ManifestRequest {
  // An empty optional is not the same as a present but default Repository, neither in comparison
  // nor for a receiver that tests for it.
  std::optional<v1alpha1::Repository> repo{};
  std::string revision{};
  bool no_cache{};
  std::string app_label_key{};
  std::string app_name{};
  // The trailing underscore is needed because namespace is a C++ keyword. The encoded name comes
  // from the codec table, not from this identifier.
  std::string namespace_{};
  std::optional<v1alpha1::ApplicationSource> application_source{};
  std::vector<v1alpha1::Repository> repos{};
  std::vector<v1alpha1::ConfigManagementPlugin> plugins{};
  std::optional<v1alpha1::KustomizeOptions> kustomize_options{};
  std::string kube_version{};
  std::vector<std::string> api_versions{};
  bool verify_signature{};
  std::vector<v1alpha1::RepoCreds> helm_repo_creds{};
  bool no_revision_cache{};
  std::string tracking_method{};
  // An absent key differs from a key mapped to false, so reading with operator[] would add an
  // entry and change equality.
  std::map<std::string, bool> enabled_source_types{};
  std::optional<v1alpha1::HelmOptions> helm_options{};
  bool has_multiple_sources{};
  // Names mapped to further sources. The manifest cache writes the repository URL, project and
  // chart of such targets into its key and takes the commit from a separate map of resolved
  // revisions.
  std::map<std::string, v1alpha1::RefTarget> ref_sources{};
  std::vector<std::string> project_source_repos{};
  std::string project_name{};
  std::string annotation_manifest_generate_paths{};
  std::string installation_id{};

  bool operator==(const ManifestRequest&) const = default;
  static const codec::Table<ManifestRequest>& CodecTable();
};

// Announces the archive before its bytes arrive, so a receiver can compare what it has collected
// with the checksum and size given here.
struct ManifestFileMetadata {
  std::string checksum{};
  std::int64_t size{};

  bool operator==(const ManifestFileMetadata&) const = default;
  static const codec::Table<ManifestFileMetadata>& CodecTable();
};

// One slice of the archive. It carries no offset or index, so the archive can be rebuilt just from
// the order in which the stream delivers the slices.
struct ManifestFileChunk {
  codec::Bytes chunk{};

  bool operator==(const ManifestFileChunk&) const = default;
  static const codec::Table<ManifestFileChunk>& CodecTable();
};

// Exactly one part is set: the request first, then the archive's metadata, then its chunks.
struct ManifestRequestWithFiles {
  // Three independent optionals stand in for a one-of. The struct itself accepts several or none,
  // so the sender has to leave the other two empty.
  std::optional<ManifestRequest> request{};
  std::optional<ManifestFileMetadata> metadata{};
  std::optional<ManifestFileChunk> chunk{};

  bool operator==(const ManifestRequestWithFiles&) const = default;
  static const codec::Table<ManifestRequestWithFiles>& CodecTable();
};

// Reply of both manifest methods, and the rendered part of a CachedManifestResponse. The cache
// hashes this record's JSON text when storing it and again after decoding it, so a member that
// does not survive that round trip unchanged makes GetManifests treat the entry as a miss.
struct ManifestResponse {
  std::vector<std::string> manifests{};
  std::string namespace_{};
  std::string server{};
  // On a cache hit GetManifests overwrites this with the revision it was asked for, since an entry
  // can be moved to another revision's key without being rewritten.
  std::string revision{};
  std::string source_type{};
  std::string verify_result{};
  std::vector<std::string> commands{};

  bool operator==(const ManifestResponse&) const = default;
  static const codec::Table<ManifestResponse>& CodecTable();
};

// Shared by kListRefs and kListOCITags, which differ in path but not in message types, so a member
// added for one is also seen by the other.
struct ListRefsRequest {
  std::optional<v1alpha1::Repository> repo{};

  bool operator==(const ListRefsRequest&) const = default;
  static const codec::Table<ListRefsRequest>& CodecTable();
};

// Holds names without the commits they point to, unlike the GitReference values in the cache.
// Order counts in equality: branches {a, b} and {b, a} compare unequal.
struct Refs {
  std::vector<std::string> branches{};
  std::vector<std::string> tags{};

  bool operator==(const Refs&) const = default;
  static const codec::Table<Refs>& CodecTable();
};

// The repository URL and the revision are also what Cache::ListApps takes to find a stored
// listing.
struct ListAppsRequest {
  std::optional<v1alpha1::Repository> repo{};
  std::string revision{};
  std::map<std::string, bool> enabled_source_types{};

  bool operator==(const ListAppsRequest&) const = default;
  static const codec::Table<ListAppsRequest>& CodecTable();
};

// Application paths to their source types.
struct AppList {
  // The same map type that Cache::ListApps returns and SetApps stores, so a cached listing fits
  // without conversion. A path has one source type, and iteration follows path order.
  std::map<std::string, std::string> apps{};

  bool operator==(const AppList&) const = default;
  static const codec::Table<AppList>& CodecTable();
};

struct PluginInfo {
  std::string name{};

  bool operator==(const PluginInfo&) const = default;
  static const codec::Table<PluginInfo>& CodecTable();
};

// Reply of kListPlugins, whose request is grpc::Empty, so nothing in the call can narrow the list.
// The items are records and not bare strings, which lets PluginInfo gain members without changing
// the shape of the list.
struct PluginList {
  std::vector<PluginInfo> items{};

  bool operator==(const PluginList&) const = default;
  static const codec::Table<PluginList>& CodecTable();
};

// Request of kGetAppDetails. The source, the ref sources and the tracking method are also inputs
// of the cache's AppDetailsKey, where an empty tracking method counts as "label".
struct RepoServerAppDetailsQuery {
  std::optional<v1alpha1::Repository> repo{};
  std::optional<v1alpha1::ApplicationSource> source{};
  std::vector<v1alpha1::Repository> repos{};
  std::optional<v1alpha1::KustomizeOptions> kustomize_options{};
  std::string app_name{};
  bool no_cache{};
  bool no_revision_cache{};
  std::string tracking_method{};
  std::map<std::string, bool> enabled_source_types{};
  std::optional<v1alpha1::HelmOptions> helm_options{};
  std::map<std::string, v1alpha1::RefTarget> ref_sources{};

  bool operator==(const RepoServerAppDetailsQuery&) const = default;
  static const codec::Table<RepoServerAppDetailsQuery>& CodecTable();
};

struct HelmAppSpec {
  std::string name{};
  // In Helm a later values file overrides an earlier one, so the order carries meaning and has to
  // survive copying.
  std::vector<std::string> value_files{};
  std::vector<v1alpha1::HelmParameter> parameters{};
  std::string values{};
  std::vector<v1alpha1::HelmFileParameter> file_parameters{};

  bool operator==(const HelmAppSpec&) const = default;
  static const codec::Table<HelmAppSpec>& CodecTable();
};

struct KustomizeAppSpec {
  std::vector<std::string> images{};

  bool operator==(const KustomizeAppSpec&) const = default;
  static const codec::Table<KustomizeAppSpec>& CodecTable();
};

// Has no data members, so two values compare equal. What it tells lies in whether
// RepoAppDetailsResponse::directory is set.
struct DirectoryAppSpec {
  bool operator==(const DirectoryAppSpec&) const = default;
  static const codec::Table<DirectoryAppSpec>& CodecTable();
};

struct ParameterAnnouncement {
  std::string name{};
  std::string title{};
  std::string tooltip{};
  bool required{};
  std::string item_type{};
  std::string collection_type{};
  // This member, array and map hold values of different shapes side by side. None is optional, so
  // an unset one looks the same as an empty one.
  std::string string_{};
  std::vector<std::string> array{};
  std::map<std::string, std::string> map{};

  bool operator==(const ParameterAnnouncement&) const = default;
  static const codec::Table<ParameterAnnouncement>& CodecTable();
};

struct PluginAppSpec {
  std::vector<ParameterAnnouncement> parameters_announcement{};

  bool operator==(const PluginAppSpec&) const = default;
  static const codec::Table<PluginAppSpec>& CodecTable();
};

// Reply of kGetAppDetails, also stored whole by Cache::SetAppDetails. Nothing in the struct ties
// the type string to the four optional parts, so whoever fills it has to keep them in step.
struct RepoAppDetailsResponse {
  std::string type{};
  std::optional<HelmAppSpec> helm{};
  std::optional<KustomizeAppSpec> kustomize{};
  std::optional<DirectoryAppSpec> directory{};
  std::optional<PluginAppSpec> plugin{};

  bool operator==(const RepoAppDetailsResponse&) const = default;
  static const codec::Table<RepoAppDetailsResponse>& CodecTable();
};

struct RepoServerRevisionMetadataRequest {
  std::optional<v1alpha1::Repository> repo{};
  std::string revision{};
  bool check_signature{};

  bool operator==(const RepoServerRevisionMetadataRequest&) const = default;
  static const codec::Table<RepoServerRevisionMetadataRequest>& CodecTable();
};

// Shared by kGetRevisionChartDetails and kGetOCIMetadata. The cache keys chart details by URL,
// chart and revision, but OCI metadata by URL and revision without a name.
struct RepoServerRevisionChartDetailsRequest {
  std::optional<v1alpha1::Repository> repo{};
  std::string name{};
  std::string revision{};

  bool operator==(const RepoServerRevisionChartDetailsRequest&) const = default;
  static const codec::Table<RepoServerRevisionChartDetailsRequest>& CodecTable();
};

struct HelmChartsRequest {
  std::optional<v1alpha1::Repository> repo{};

  bool operator==(const HelmChartsRequest&) const = default;
  static const codec::Table<HelmChartsRequest>& CodecTable();
};

struct HelmChart {
  std::string name{};
  std::vector<std::string> versions{};

  bool operator==(const HelmChart&) const = default;
  static const codec::Table<HelmChart>& CodecTable();
};

// The items are a vector, so the type neither forces chart names to be unique nor ignores their
// order in comparison.
struct HelmChartsResponse {
  std::vector<HelmChart> items{};

  bool operator==(const HelmChartsResponse&) const = default;
  static const codec::Table<HelmChartsResponse>& CodecTable();
};

struct GitFilesRequest {
  std::optional<v1alpha1::Repository> repo{};
  bool submodule_enabled{};
  std::string revision{};
  std::string path{};
  bool new_git_file_globbing_enabled{};
  bool no_revision_cache{};
  bool verify_commit{};

  bool operator==(const GitFilesRequest&) const = default;
  static const codec::Table<GitFilesRequest>& CodecTable();
};

struct GitFilesResponse {
  // The same type that Cache::GetGitFiles returns and SetGitFiles stores. An empty map is a valid
  // reply and not a failure.
  std::map<std::string, codec::Bytes> map{};

  bool operator==(const GitFilesResponse&) const = default;
  static const codec::Table<GitFilesResponse>& CodecTable();
};

struct GitDirectoriesRequest {
  std::optional<v1alpha1::Repository> repo{};
  bool submodule_enabled{};
  std::string revision{};
  bool no_revision_cache{};
  bool verify_commit{};

  bool operator==(const GitDirectoriesRequest&) const = default;
  static const codec::Table<GitDirectoriesRequest>& CodecTable();
};

struct GitDirectoriesResponse {
  std::vector<std::string> paths{};

  bool operator==(const GitDirectoriesResponse&) const = default;
  static const codec::Table<GitDirectoriesResponse>& CodecTable();
};

// Carries two revisions and two ref source maps, one of each marked as synced.
// Cache::SetNewRevisionManifests needs the same kind of pairing to move a manifest entry from one
// key to another, so the two sides must not be mixed up; their types are equal and a swap would
// compile.
struct UpdateRevisionForPathsRequest {
  std::optional<v1alpha1::Repository> repo{};
  std::string app_label_key{};
  std::string app_name{};
  std::string namespace_{};
  std::optional<v1alpha1::ApplicationSource> application_source{};
  std::string tracking_method{};
  std::map<std::string, v1alpha1::RefTarget> ref_sources{};
  std::string kube_version{};
  std::vector<std::string> api_versions{};
  bool has_multiple_sources{};
  std::string synced_revision{};
  std::string revision{};
  std::vector<std::string> paths{};
  bool no_revision_cache{};
  std::string installation_id{};
  std::map<std::string, v1alpha1::RefTarget> synced_ref_sources{};

  bool operator==(const UpdateRevisionForPathsRequest&) const = default;
  static const codec::Table<UpdateRevisionForPathsRequest>& CodecTable();
};

struct UpdateRevisionForPathsResponse {
  // Starts as false, so a reply left at its defaults reports no changes.
  bool changes{};
  std::string revision{};

  bool operator==(const UpdateRevisionForPathsResponse&) const = default;
  static const codec::Table<UpdateRevisionForPathsResponse>& CodecTable();
};

// sourceIndex: -1 for an application with a single source.
struct ResolveRevisionRequest {
  std::optional<v1alpha1::Repository> repo{};
  std::optional<v1alpha1::Application> app{};
  std::string ambiguous_revision{};
  // The default is 0 and not -1, so a caller with a single-source application has to set this
  // explicitly.
  std::int64_t source_index{};

  bool operator==(const ResolveRevisionRequest&) const = default;
  static const codec::Table<ResolveRevisionRequest>& CodecTable();
};

struct ResolveRevisionResponse {
  std::string revision{};
  std::string ambiguous_revision{};

  bool operator==(const ResolveRevisionResponse&) const = default;
  static const codec::Table<ResolveRevisionResponse>& CodecTable();
};

struct TestRepositoryRequest {
  std::optional<v1alpha1::Repository> repo{};

  bool operator==(const TestRepositoryRequest&) const = default;
  static const codec::Table<TestRepositoryRequest>& CodecTable();
};

struct TestRepositoryResponse {
  // Starts as false, so a reply left at its defaults does not claim a verified repository.
  bool verified_repository{};

  bool operator==(const TestRepositoryResponse&) const = default;
  static const codec::Table<TestRepositoryResponse>& CodecTable();
};

// The service "repository.RepoServerService".
inline constexpr std::string_view kServiceName = "repository.RepoServerService";

// The path is a slash, the service name, a slash and the method name, which is how gRPC addresses
// a call. The service name is repeated as literal text, so renaming the service means changing
// kServiceName and the sixteen paths together.
inline constexpr grpc::Method<ManifestRequest, ManifestResponse> kGenerateManifest{
    "/repository.RepoServerService/GenerateManifest", grpc::StreamKind::kUnary,
    {}};
// The one streaming method here: the client may send many messages, and a single ManifestResponse
// answers the whole stream.
inline constexpr grpc::Method<ManifestRequestWithFiles, ManifestResponse> kGenerateManifestWithFiles{
    "/repository.RepoServerService/GenerateManifestWithFiles", grpc::StreamKind::kClientStream,
    {}};
inline constexpr grpc::Method<ListRefsRequest, Refs> kListRefs{
    "/repository.RepoServerService/ListRefs", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<ListRefsRequest, Refs> kListOCITags{
    "/repository.RepoServerService/ListOCITags", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<ListAppsRequest, AppList> kListApps{
    "/repository.RepoServerService/ListApps", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<grpc::Empty, PluginList> kListPlugins{
    "/repository.RepoServerService/ListPlugins", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<RepoServerAppDetailsQuery, RepoAppDetailsResponse> kGetAppDetails{
    "/repository.RepoServerService/GetAppDetails", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<RepoServerRevisionMetadataRequest, v1alpha1::RevisionMetadata> kGetRevisionMetadata{
    "/repository.RepoServerService/GetRevisionMetadata", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<RepoServerRevisionChartDetailsRequest, v1alpha1::OCIMetadata> kGetOCIMetadata{
    "/repository.RepoServerService/GetOCIMetadata", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<RepoServerRevisionChartDetailsRequest, v1alpha1::ChartDetails> kGetRevisionChartDetails{
    "/repository.RepoServerService/GetRevisionChartDetails", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<HelmChartsRequest, HelmChartsResponse> kGetHelmCharts{
    "/repository.RepoServerService/GetHelmCharts", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<GitFilesRequest, GitFilesResponse> kGetGitFiles{
    "/repository.RepoServerService/GetGitFiles", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<GitDirectoriesRequest, GitDirectoriesResponse> kGetGitDirectories{
    "/repository.RepoServerService/GetGitDirectories", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<UpdateRevisionForPathsRequest, UpdateRevisionForPathsResponse> kUpdateRevisionForPaths{
    "/repository.RepoServerService/UpdateRevisionForPaths", grpc::StreamKind::kUnary,
    {}};
inline constexpr grpc::Method<ResolveRevisionRequest, ResolveRevisionResponse> kResolveRevision{
    "/repository.RepoServerService/ResolveRevision", grpc::StreamKind::kUnary,
    {}};
// A method added after this one must also go into kMethods. The array size is written out there,
// so a seventeenth entry does not compile until the size is raised.
inline constexpr grpc::Method<TestRepositoryRequest, TestRepositoryResponse> kTestRepository{
    "/repository.RepoServerService/TestRepository", grpc::StreamKind::kUnary,
    {}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 16> kMethods = {
    kGenerateManifest.info, kGenerateManifestWithFiles.info, kListRefs.info, kListOCITags.info, kListApps.info, kListPlugins.info, kGetAppDetails.info, kGetRevisionMetadata.info, kGetOCIMetadata.info, kGetRevisionChartDetails.info, kGetHelmCharts.info, kGetGitFiles.info, kGetGitDirectories.info, kUpdateRevisionForPaths.info, kResolveRevision.info, kTestRepository.info};

}  // namespace vuvedu::reposerver::apiclient
