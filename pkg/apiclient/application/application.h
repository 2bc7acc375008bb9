// Messages and methods of the application service: applications, their resources, manifests,
// logs, syncs and actions.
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
#include "pkg/apiclient/events/events.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::application {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;
namespace reposerver = ::vuvedu::reposerver::apiclient;
namespace events = ::vuvedu::apiclient::events;

// refresh: "normal" or "hard"; absent for none. The project filter is `project` when it holds
// any entry, else the older `projects`.
struct ApplicationQuery {
  std::string name{};
  std::optional<std::string> refresh{};
  std::vector<std::string> projects{};
  std::string resource_version{};
  std::string selector{};
  std::string repo{};
  std::string app_namespace{};
  // With project = {"a"} and projects = {"b"} the filter is "a" alone, not both; projects counts
  // only while this list is empty. Code that reads the filter has to look here first, and code
  // that builds a query should fill just one of the two.
  std::vector<std::string> project{};

  // The defaulted comparison goes member by member, so a field added later takes part without
  // further work, provided its type has == itself. Lists compare in order: {"a", "b"} differs from
  // {"b", "a"}. An absent optional differs from one holding an empty string or false.
  bool operator==(const ApplicationQuery&) const = default;
  static const codec::Table<ApplicationQuery>& CodecTable();
};

// The request of kListResourceEvents. The path binds name, which is therefore the application's;
// the resource is described by the three resource_ fields. These are plain strings, so a handler
// sees a field left out and a field sent empty as the same thing.
struct ApplicationResourceEventsQuery {
  std::string name{};
  std::string resource_namespace{};
  std::string resource_name{};
  std::string resource_uid{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationResourceEventsQuery&) const = default;
  static const codec::Table<ApplicationResourceEventsQuery>& CodecTable();
};

// sourcePositions are 1-based and pair with revisions by index.
struct ApplicationManifestQuery {
  std::string name{};
  std::string revision{};
  std::string app_namespace{};
  std::string project{};
  // Because positions start at 1, position p means element p - 1 of a source list, and 0 points at
  // no source. With source_positions = {1, 3} and revisions = {"a", "b"}, the first source takes
  // "a" and the third takes "b". The type does not tie the two lengths together, so compare them
  // before indexing one list by the other.
  std::vector<std::int64_t> source_positions{};
  std::vector<std::string> revisions{};
  bool no_cache{};

  bool operator==(const ApplicationManifestQuery&) const = default;
  static const codec::Table<ApplicationManifestQuery>& CodecTable();
};

// One piece of the archive in the kGetManifestsWithFiles stream. It has no offset or sequence
// number, so the bytes can be put together only in the order in which the messages arrive.
struct FileChunk {
  codec::Bytes chunk{};

  bool operator==(const FileChunk&) const = default;
  static const codec::Table<FileChunk>& CodecTable();
};

// Opening message of the kGetManifestsWithFiles stream. Since it goes ahead of the chunks, the
// receiver already holds the checksum and the application's name when the first bytes come in.
struct ApplicationManifestQueryWithFiles {
  std::string name{};
  std::string checksum{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationManifestQueryWithFiles&) const = default;
  static const codec::Table<ApplicationManifestQueryWithFiles>& CodecTable();
};

// Exactly one part is set: the query first, then the archive's chunks.
struct ApplicationManifestQueryWithFilesWrapper {
  // Two separate optionals can also be both empty or both set, so the one-part rule has to be kept
  // by whoever fills the wrapper, and a reader should test which part is present before
  // dereferencing it.
  std::optional<ApplicationManifestQueryWithFiles> query{};
  std::optional<FileChunk> chunk{};

  bool operator==(const ApplicationManifestQueryWithFilesWrapper&) const = default;
  static const codec::Table<ApplicationManifestQueryWithFilesWrapper>& CodecTable();
};

// Has no fields, so any two values compare equal and the reply says nothing beyond the call having
// succeeded. Delete, DeleteResource and both RunResourceAction methods answer with it; a field
// added here would show up in all four.
struct ApplicationResponse {
  bool operator==(const ApplicationResponse&) const = default;
  static const codec::Table<ApplicationResponse>& CodecTable();
};

// validate: true when absent.
struct ApplicationCreateRequest {
  std::optional<v1alpha1::Application> application{};
  // An optional bool has three states. Testing it directly, as in if (upsert), asks whether a
  // value was sent, not whether it is true, so a sent false would pass that test; read the value
  // with value_or or after a presence check.
  std::optional<bool> upsert{};
  std::optional<bool> validate{};

  bool operator==(const ApplicationCreateRequest&) const = default;
  static const codec::Table<ApplicationCreateRequest>& CodecTable();
};

// Has no name or app_namespace of its own: the application to change is identified by the metadata
// inside the application field, and the kUpdate path binds application.metadata.name directly.
struct ApplicationUpdateRequest {
  std::optional<v1alpha1::Application> application{};
  std::optional<bool> validate{};
  std::string project{};

  bool operator==(const ApplicationUpdateRequest&) const = default;
  static const codec::Table<ApplicationUpdateRequest>& CodecTable();
};

// cascade: true when absent.
struct ApplicationDeleteRequest {
  std::string name{};
  // Read it as value_or(true): absent gives true, a sent false gives false. A plain bool would
  // start as false and turn each request that leaves the field out into a delete without cascade.
  std::optional<bool> cascade{};
  std::string propagation_policy{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationDeleteRequest&) const = default;
  static const codec::Table<ApplicationDeleteRequest>& CodecTable();
};

// A message around a single list, which lets ApplicationSyncRequest hold it as an optional: no
// options sent and an empty list of options remain two different states, which a bare vector could
// not express.
struct SyncOptions {
  std::vector<std::string> items{};

  bool operator==(const SyncOptions&) const = default;
  static const codec::Table<SyncOptions>& CodecTable();
};

// The request of kSync. An empty resources, manifests or infos list looks the same as one that was
// not sent, while strategy, retry_strategy and sync_options keep that difference. dry_run and
// prune start as false, so a caller has to ask for either one.
struct ApplicationSyncRequest {
  std::string name{};
  std::string revision{};
  bool dry_run{};
  bool prune{};
  std::optional<v1alpha1::SyncStrategy> strategy{};
  std::vector<v1alpha1::SyncOperationResource> resources{};
  std::vector<std::string> manifests{};
  std::vector<v1alpha1::Info> infos{};
  std::optional<v1alpha1::RetryStrategy> retry_strategy{};
  std::optional<SyncOptions> sync_options{};
  // These two lists have the same shape as in ApplicationManifestQuery and sit beside the single
  // revision field, so a change to how positions and revisions are paired concerns both requests.
  std::vector<std::int64_t> source_positions{};
  std::vector<std::string> revisions{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationSyncRequest&) const = default;
  static const codec::Table<ApplicationSyncRequest>& CodecTable();
};

struct ApplicationUpdateSpecRequest {
  std::string name{};
  std::optional<v1alpha1::ApplicationSpec> spec{};
  // Stays optional so that a handler can tell a request that left it out from one that sent false;
  // collapsing it to a plain bool would make both read as false.
  std::optional<bool> validate{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationUpdateSpecRequest&) const = default;
  static const codec::Table<ApplicationUpdateSpecRequest>& CodecTable();
};

// patchType: "json" or "merge". `validate` (default true) asks for the check of the patched
// application against the repository server, as UpdateSpec's does.
struct ApplicationPatchRequest {
  std::string name{};
  std::string patch{};
  std::string patch_type{};
  std::string app_namespace{};
  std::string project{};
  std::optional<bool> validate{};

  bool operator==(const ApplicationPatchRequest&) const = default;
  static const codec::Table<ApplicationPatchRequest>& CodecTable();
};

// The target is picked by the number in id, not by a revision string. A request that leaves id out
// reads as 0, since the field keeps no record of whether it was sent.
struct ApplicationRollbackRequest {
  std::string name{};
  std::int64_t id{};
  bool dry_run{};
  bool prune{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationRollbackRequest&) const = default;
  static const codec::Table<ApplicationRollbackRequest>& CodecTable();
};

// Shared by GetResource, ListResourceActions and ListResourceLinks, so a field added for one of
// them appears in all three. The path binds name to the application, and the resource's own name
// goes in resource_name; mixing the two up still compiles, as both are strings.
struct ApplicationResourceRequest {
  std::string name{};
  // The trailing underscore is needed because namespace is a C++ keyword. This field is separate
  // from app_namespace below, and the two can hold different values in one request.
  std::string namespace_{};
  std::string resource_name{};
  std::string version{};
  std::string group{};
  std::string kind{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationResourceRequest&) const = default;
  static const codec::Table<ApplicationResourceRequest>& CodecTable();
};

// Carries the eight fields of ApplicationResourceRequest plus the patch and its type. Only patch
// travels in the HTTP body; the rest comes from the path and the query string.
struct ApplicationResourcePatchRequest {
  std::string name{};
  std::string namespace_{};
  std::string resource_name{};
  std::string version{};
  std::string group{};
  std::string kind{};
  std::string patch{};
  std::string patch_type{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationResourcePatchRequest&) const = default;
  static const codec::Table<ApplicationResourcePatchRequest>& CodecTable();
};

struct ApplicationResourceDeleteRequest {
  std::string name{};
  std::string namespace_{};
  std::string resource_name{};
  std::string version{};
  std::string group{};
  std::string kind{};
  // force and orphan are independent optionals, so the type allows both to be true at once, and
  // absent is distinct from false for each. Which one wins is not settled by this struct.
  std::optional<bool> force{};
  std::optional<bool> orphan{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationResourceDeleteRequest&) const = default;
  static const codec::Table<ApplicationResourceDeleteRequest>& CodecTable();
};

struct ResourceActionParameters {
  std::string name{};
  std::string value{};

  bool operator==(const ResourceActionParameters&) const = default;
  static const codec::Table<ResourceActionParameters>& CodecTable();
};

struct ResourceActionRunRequest {
  std::string name{};
  std::string namespace_{};
  std::string resource_name{};
  std::string version{};
  std::string group{};
  std::string kind{};
  std::string action{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ResourceActionRunRequest&) const = default;
  static const codec::Table<ResourceActionRunRequest>& CodecTable();
};

// Repeats the nine fields of ResourceActionRunRequest and adds the parameter list. The two structs
// are unrelated types, so a field added to one does not reach the other.
struct ResourceActionRunRequestV2 {
  std::string name{};
  std::string namespace_{};
  std::string resource_name{};
  std::string version{};
  std::string group{};
  std::string kind{};
  std::string action{};
  std::string app_namespace{};
  std::string project{};
  std::vector<ResourceActionParameters> resource_action_parameters{};

  bool operator==(const ResourceActionRunRequestV2&) const = default;
  static const codec::Table<ResourceActionRunRequestV2>& CodecTable();
};

struct ResourceActionsListResponse {
  std::vector<v1alpha1::ResourceAction> actions{};

  bool operator==(const ResourceActionsListResponse&) const = default;
  static const codec::Table<ResourceActionsListResponse>& CodecTable();
};

struct ApplicationResourceResponse {
  std::string manifest{};

  bool operator==(const ApplicationResourceResponse&) const = default;
  static const codec::Table<ApplicationResourceResponse>& CodecTable();
};

// The request of kPodLogs. Of its fields only pod_name is optional, which fits the two HTTP
// routes: one has the pod in its path and the other does not. since_seconds and tail_lines are
// plain integers, so 0 and absent look alike to a handler.
struct ApplicationPodLogsQuery {
  std::string name{};
  std::string namespace_{};
  std::optional<std::string> pod_name{};
  std::string container{};
  std::int64_t since_seconds{};
  codec::Time since_time{};
  std::int64_t tail_lines{};
  bool follow{};
  // A string, unlike since_time, which is a codec::Time. The two ends of the range therefore
  // cannot be compared until this one has been parsed, and an empty string stands for no value.
  std::string until_time{};
  std::string filter{};
  std::string kind{};
  std::string group{};
  std::string resource_name{};
  bool previous{};
  std::string app_namespace{};
  std::string project{};
  bool match_case{};

  bool operator==(const ApplicationPodLogsQuery&) const = default;
  static const codec::Table<ApplicationPodLogsQuery>& CodecTable();
};

// One element of the kPodLogs stream. It carries its own pod_name, so an entry can be traced to
// its pod even when the query named none.
struct LogEntry {
  std::string content{};
  codec::Time time_stamp{};
  bool last{};
  std::string time_stamp_str{};
  std::string pod_name{};

  bool operator==(const LogEntry&) const = default;
  static const codec::Table<LogEntry>& CodecTable();
};

struct OperationTerminateRequest {
  std::string name{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const OperationTerminateRequest&) const = default;
  static const codec::Table<OperationTerminateRequest>& CodecTable();
};

struct ApplicationSyncWindowsQuery {
  std::string name{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ApplicationSyncWindowsQuery&) const = default;
  static const codec::Table<ApplicationSyncWindowsQuery>& CodecTable();
};

struct ApplicationSyncWindow {
  std::string kind{};
  std::string schedule{};
  std::string duration{};
  bool manual_sync{};

  bool operator==(const ApplicationSyncWindow&) const = default;
  static const codec::Table<ApplicationSyncWindow>& CodecTable();
};

// Both lists hold windows by value, so a window that is in each of them is two copies, and
// changing one leaves the other as it was. can_sync starts as false, so a response nobody filled
// in reads as not allowed.
struct ApplicationSyncWindowsResponse {
  std::vector<ApplicationSyncWindow> active_windows{};
  std::vector<ApplicationSyncWindow> assigned_windows{};
  bool can_sync{};

  bool operator==(const ApplicationSyncWindowsResponse&) const = default;
  static const codec::Table<ApplicationSyncWindowsResponse>& CodecTable();
};

struct OperationTerminateResponse {
  bool operator==(const OperationTerminateResponse&) const = default;
  static const codec::Table<OperationTerminateResponse>& CodecTable();
};

// Shared by ManagedResources, ResourceTree and WatchResourceTree. Here the application is
// application_name, bound by the path as applicationName, and name is a separate field; in most of
// the other requests name is the application itself, so code copied between handlers needs care.
struct ResourcesQuery {
  std::string application_name{};
  std::string namespace_{};
  std::string name{};
  std::string version{};
  std::string group{};
  std::string kind{};
  std::string app_namespace{};
  std::string project{};

  bool operator==(const ResourcesQuery&) const = default;
  static const codec::Table<ResourcesQuery>& CodecTable();
};

struct ManagedResourcesResponse {
  std::vector<v1alpha1::ResourceDiff> items{};

  bool operator==(const ManagedResourcesResponse&) const = default;
  static const codec::Table<ManagedResourcesResponse>& CodecTable();
};

struct ApplicationServerSideDiffQuery {
  std::string app_name{};
  std::string app_namespace{};
  std::string project{};
  std::vector<v1alpha1::ResourceDiff> live_resources{};
  std::vector<std::string> target_manifests{};

  bool operator==(const ApplicationServerSideDiffQuery&) const = default;
  static const codec::Table<ApplicationServerSideDiffQuery>& CodecTable();
};

struct ApplicationServerSideDiffResponse {
  std::vector<v1alpha1::ResourceDiff> items{};
  bool modified{};

  bool operator==(const ApplicationServerSideDiffResponse&) const = default;
  static const codec::Table<ApplicationServerSideDiffResponse>& CodecTable();
};

// Shared by RevisionMetadata, RevisionChartDetails and GetOCIMetadata, whose paths bind both name
// and revision.
struct RevisionMetadataQuery {
  std::string name{};
  std::string revision{};
  std::string app_namespace{};
  std::string project{};
  // Optional because 0 is a value a caller can send: has_value() tells whether it was given, while
  // value_or(0) would merge a sent 0 with an absent one. The same goes for version_id.
  std::optional<std::int32_t> source_index{};
  std::optional<std::int32_t> version_id{};

  bool operator==(const RevisionMetadataQuery&) const = default;
  static const codec::Table<RevisionMetadataQuery>& CodecTable();
};

// Has a single namespace field, namespace_, where the resource requests carry both namespace_ and
// app_namespace. The latter cannot be filled in here.
struct ListAppLinksRequest {
  std::string name{};
  std::string namespace_{};
  std::string project{};

  bool operator==(const ListAppLinksRequest&) const = default;
  static const codec::Table<ListAppLinksRequest>& CodecTable();
};

struct LinkInfo {
  std::string title{};
  std::string url{};
  std::optional<std::string> description{};
  std::optional<std::string> icon_class{};

  bool operator==(const LinkInfo&) const = default;
  static const codec::Table<LinkInfo>& CodecTable();
};

struct LinksResponse {
  std::vector<LinkInfo> items{};

  bool operator==(const LinksResponse&) const = default;
  static const codec::Table<LinksResponse>& CodecTable();
};

// The service "application.ApplicationService".
inline constexpr std::string_view kServiceName = "application.ApplicationService";

// The template arguments fix the request and response types, and each rule gives the HTTP verb,
// the path and the body field. An empty body field means the values not in the path come from the
// query string. A new method must also be added to kMethods and its size of 31 raised, since one
// initializer too many does not compile.
inline constexpr grpc::Method<ApplicationQuery, v1alpha1::ApplicationList> kList{
    "/application.ApplicationService/List", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications", ""}}};
inline constexpr grpc::Method<ApplicationResourceEventsQuery, events::EventList> kListResourceEvents{
    "/application.ApplicationService/ListResourceEvents", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/events", ""}}};
// Takes the same query as kList but sends a stream of events. The "stream" path segment is no sure
// sign of streaming, as kPodLogs streams without it; the StreamKind value decides.
inline constexpr grpc::Method<ApplicationQuery, v1alpha1::ApplicationWatchEvent> kWatch{
    "/application.ApplicationService/Watch", grpc::StreamKind::kServerStream,
    {grpc::HttpRule{"GET", "/api/v1/stream/applications", ""}}};
// The body is the application alone, so upsert and validate go in the query string. The path is
// that of kList, and only the verb separates the two.
inline constexpr grpc::Method<ApplicationCreateRequest, v1alpha1::Application> kCreate{
    "/application.ApplicationService/Create", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/applications", "application"}}};
inline constexpr grpc::Method<ApplicationQuery, v1alpha1::Application> kGet{
    "/application.ApplicationService/Get", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}", ""}}};
inline constexpr grpc::Method<ApplicationSyncWindowsQuery, ApplicationSyncWindowsResponse> kGetApplicationSyncWindows{
    "/application.ApplicationService/GetApplicationSyncWindows", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/syncwindows", ""}}};
inline constexpr grpc::Method<RevisionMetadataQuery, v1alpha1::RevisionMetadata> kRevisionMetadata{
    "/application.ApplicationService/RevisionMetadata", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/revisions/{revision}/metadata", ""}}};
inline constexpr grpc::Method<RevisionMetadataQuery, v1alpha1::ChartDetails> kRevisionChartDetails{
    "/application.ApplicationService/RevisionChartDetails", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/revisions/{revision}/chartdetails", ""}}};
inline constexpr grpc::Method<RevisionMetadataQuery, v1alpha1::OCIMetadata> kGetOCIMetadata{
    "/application.ApplicationService/GetOCIMetadata", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/revisions/{revision}/ocimetadata", ""}}};
inline constexpr grpc::Method<ApplicationManifestQuery, reposerver::ManifestResponse> kGetManifests{
    "/application.ApplicationService/GetManifests", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/manifests", ""}}};
// The client sends many wrappers and gets one response after them. The fixed segment
// manifestsWithFiles stands where other routes have {name}; those use GET, PUT, PATCH and DELETE,
// so the POST verb keeps them apart.
inline constexpr grpc::Method<ApplicationManifestQueryWithFilesWrapper, reposerver::ManifestResponse> kGetManifestsWithFiles{
    "/application.ApplicationService/GetManifestsWithFiles", grpc::StreamKind::kClientStream,
    {grpc::HttpRule{"POST", "/api/v1/applications/manifestsWithFiles", "*"}}};
// The path variable reaches into a nested field, so it fills the name within the same application
// message that the body supplies.
inline constexpr grpc::Method<ApplicationUpdateRequest, v1alpha1::Application> kUpdate{
    "/application.ApplicationService/Update", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/applications/{application.metadata.name}", "application"}}};
inline constexpr grpc::Method<ApplicationUpdateSpecRequest, v1alpha1::ApplicationSpec> kUpdateSpec{
    "/application.ApplicationService/UpdateSpec", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/applications/{name}/spec", "spec"}}};
inline constexpr grpc::Method<ApplicationPatchRequest, v1alpha1::Application> kPatch{
    "/application.ApplicationService/Patch", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PATCH", "/api/v1/applications/{name}", "*"}}};
inline constexpr grpc::Method<ApplicationDeleteRequest, ApplicationResponse> kDelete{
    "/application.ApplicationService/Delete", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/applications/{name}", ""}}};
inline constexpr grpc::Method<ApplicationSyncRequest, v1alpha1::Application> kSync{
    "/application.ApplicationService/Sync", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/applications/{name}/sync", "*"}}};
inline constexpr grpc::Method<ResourcesQuery, ManagedResourcesResponse> kManagedResources{
    "/application.ApplicationService/ManagedResources", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{applicationName}/managed-resources", ""}}};
inline constexpr grpc::Method<ApplicationServerSideDiffQuery, ApplicationServerSideDiffResponse> kServerSideDiff{
    "/application.ApplicationService/ServerSideDiff", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{appName}/server-side-diff", ""}}};
inline constexpr grpc::Method<ResourcesQuery, v1alpha1::ApplicationTree> kResourceTree{
    "/application.ApplicationService/ResourceTree", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{applicationName}/resource-tree", ""}}};
inline constexpr grpc::Method<ResourcesQuery, v1alpha1::ApplicationTree> kWatchResourceTree{
    "/application.ApplicationService/WatchResourceTree", grpc::StreamKind::kServerStream,
    {grpc::HttpRule{"GET", "/api/v1/stream/applications/{applicationName}/resource-tree", ""}}};
inline constexpr grpc::Method<ApplicationRollbackRequest, v1alpha1::Application> kRollback{
    "/application.ApplicationService/Rollback", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/applications/{name}/rollback", "*"}}};
// Differs from the kDelete route only by the trailing "operation" segment under the same verb, so
// a client that drops the segment asks to delete the application instead.
inline constexpr grpc::Method<OperationTerminateRequest, OperationTerminateResponse> kTerminateOperation{
    "/application.ApplicationService/TerminateOperation", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/applications/{name}/operation", ""}}};
inline constexpr grpc::Method<ApplicationResourceRequest, ApplicationResourceResponse> kGetResource{
    "/application.ApplicationService/GetResource", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/resource", ""}}};
inline constexpr grpc::Method<ApplicationResourcePatchRequest, ApplicationResourceResponse> kPatchResource{
    "/application.ApplicationService/PatchResource", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/applications/{name}/resource", "patch"}}};
inline constexpr grpc::Method<ApplicationResourceRequest, ResourceActionsListResponse> kListResourceActions{
    "/application.ApplicationService/ListResourceActions", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/resource/actions", ""}}};
// The body is the action string by itself, with the other fields in the query string.
// kRunResourceActionV2 takes the whole message as its body, so a client cannot move to the v2 path
// without changing what it sends.
inline constexpr grpc::Method<ResourceActionRunRequest, ApplicationResponse> kRunResourceAction{
    "/application.ApplicationService/RunResourceAction", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/applications/{name}/resource/actions", "action"}}};
inline constexpr grpc::Method<ResourceActionRunRequestV2, ApplicationResponse> kRunResourceActionV2{
    "/application.ApplicationService/RunResourceActionV2", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/applications/{name}/resource/actions/v2", "*"}}};
inline constexpr grpc::Method<ApplicationResourceDeleteRequest, ApplicationResponse> kDeleteResource{
    "/application.ApplicationService/DeleteResource", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/applications/{name}/resource", ""}}};
// The only method with two HTTP rules. On the first, podName comes from the path; on the second it
// can be left out, and pod_name is then absent, not empty.
inline constexpr grpc::Method<ApplicationPodLogsQuery, LogEntry> kPodLogs{
    "/application.ApplicationService/PodLogs", grpc::StreamKind::kServerStream,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/pods/{podName}/logs", ""}, grpc::HttpRule{"GET", "/api/v1/applications/{name}/logs", ""}}};
inline constexpr grpc::Method<ListAppLinksRequest, LinksResponse> kListLinks{
    "/application.ApplicationService/ListLinks", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/links", ""}}};
inline constexpr grpc::Method<ApplicationResourceRequest, LinksResponse> kListResourceLinks{
    "/application.ApplicationService/ListResourceLinks", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applications/{name}/resource/links", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 31> kMethods = {
    kList.info, kListResourceEvents.info, kWatch.info, kCreate.info, kGet.info, kGetApplicationSyncWindows.info, kRevisionMetadata.info, kRevisionChartDetails.info, kGetOCIMetadata.info, kGetManifests.info, kGetManifestsWithFiles.info, kUpdate.info, kUpdateSpec.info, kPatch.info, kDelete.info, kSync.info, kManagedResources.info, kServerSideDiff.info, kResourceTree.info, kWatchResourceTree.info, kRollback.info, kTerminateOperation.info, kGetResource.info, kPatchResource.info, kListResourceActions.info, kRunResourceAction.info, kRunResourceActionV2.info, kDeleteResource.info, kPodLogs.info, kListLinks.info, kListResourceLinks.info};

}  // namespace vuvedu::apiclient::application
