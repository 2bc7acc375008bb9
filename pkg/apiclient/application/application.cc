/*
 * Describes the application service's messages to the codec, one table per message type. Each
 * CodecTable ties a field's external name and number to the C++ member that holds it, so encoding
 * and decoding can share one description. The tables are function-local statics: built on the
 * first call, with initialisation that C++ makes thread-safe, and then returned by reference for
 * the rest of the program. Numbers and names are a contract with the peer, so a new field takes an
 * unused number and existing rows keep theirs. Some rows add Present(), which belongs to the
 * field's description like its number.
 */
#include "pkg/apiclient/application/application.h"

namespace vuvedu::apiclient::application {

using codec::Field;

// The query sent when watching applications. For "team/guestbook" resumed at version 2,
// "guestbook" travels as field 1, "2" as field 4 and "team" as field 7. Both `projects` (3) and
// `project` (8) exist as separate fields, so neither can stand in for the other.
const codec::Table<ApplicationQuery>& ApplicationQuery::CodecTable() {
  // The first argument repeats the C++ type's name, and each pointer to member must belong to that
  // same type, which the compiler checks. It doesn't check the numbers or the quoted names against
  // anything.
  static const codec::Table<ApplicationQuery> table("ApplicationQuery", {
      Field("name", 1, &ApplicationQuery::name),
      Field("refresh", 2, &ApplicationQuery::refresh),
      Field("projects", 3, &ApplicationQuery::projects),
      Field("resourceVersion", 4, &ApplicationQuery::resource_version),
      Field("selector", 5, &ApplicationQuery::selector),
      Field("repo", 6, &ApplicationQuery::repo),
      Field("appNamespace", 7, &ApplicationQuery::app_namespace),
      Field("project", 8, &ApplicationQuery::project),
  });
  // A reference to the one static object, so repeated calls cost no rebuild and callers may keep
  // the address.
  return table;
}

// The quoted names are not derived from the members: resource_uid is "resourceUID", with three
// capitals. A name produced by plain camel-casing would not match.
const codec::Table<ApplicationResourceEventsQuery>& ApplicationResourceEventsQuery::CodecTable() {
  static const codec::Table<ApplicationResourceEventsQuery> table("ApplicationResourceEventsQuery", {
      Field("name", 1, &ApplicationResourceEventsQuery::name),
      Field("resourceNamespace", 2, &ApplicationResourceEventsQuery::resource_namespace),
      Field("resourceName", 3, &ApplicationResourceEventsQuery::resource_name),
      Field("resourceUID", 4, &ApplicationResourceEventsQuery::resource_uid),
      Field("appNamespace", 5, &ApplicationResourceEventsQuery::app_namespace),
      Field("project", 6, &ApplicationResourceEventsQuery::project),
  });
  return table;
}

// Holds a single `revision` (2) next to the plural `revisions` (6) and `sourcePositions` (5). They
// are independent fields, and this table does nothing to keep them consistent.
const codec::Table<ApplicationManifestQuery>& ApplicationManifestQuery::CodecTable() {
  static const codec::Table<ApplicationManifestQuery> table("ApplicationManifestQuery", {
      Field("name", 1, &ApplicationManifestQuery::name),
      Field("revision", 2, &ApplicationManifestQuery::revision),
      Field("appNamespace", 3, &ApplicationManifestQuery::app_namespace),
      Field("project", 4, &ApplicationManifestQuery::project),
      Field("sourcePositions", 5, &ApplicationManifestQuery::source_positions),
      Field("revisions", 6, &ApplicationManifestQuery::revisions),
      Field("noCache", 7, &ApplicationManifestQuery::no_cache),
  });
  return table;
}

// A message with one field, used to carry a piece of a file's content.
const codec::Table<FileChunk>& FileChunk::CodecTable() {
  static const codec::Table<FileChunk> table("FileChunk", {
      Field("chunk", 1, &FileChunk::chunk),
  });
  return table;
}

// Close to ApplicationManifestQuery but not interchangeable with it: field 2 is the checksum here
// and the revision there.
const codec::Table<ApplicationManifestQueryWithFiles>& ApplicationManifestQueryWithFiles::CodecTable() {
  static const codec::Table<ApplicationManifestQueryWithFiles> table("ApplicationManifestQueryWithFiles", {
      Field("name", 1, &ApplicationManifestQueryWithFiles::name),
      Field("checksum", 2, &ApplicationManifestQueryWithFiles::checksum),
      Field("appNamespace", 3, &ApplicationManifestQueryWithFiles::app_namespace),
      Field("project", 4, &ApplicationManifestQueryWithFiles::project),
  });
  return table;
}

// Puts a query and a chunk side by side in one message type. The table itself doesn't say that
// exactly one of them is set; code that fills or reads the wrapper has to see to that.
const codec::Table<ApplicationManifestQueryWithFilesWrapper>& ApplicationManifestQueryWithFilesWrapper::CodecTable() {
  static const codec::Table<ApplicationManifestQueryWithFilesWrapper> table("ApplicationManifestQueryWithFilesWrapper", {
      Field("query", 1, &ApplicationManifestQueryWithFilesWrapper::query),
      Field("chunk", 2, &ApplicationManifestQueryWithFilesWrapper::chunk),
  });
  return table;
}

// A message without fields still needs a table, so that the codec can treat it like the others.
const codec::Table<ApplicationResponse>& ApplicationResponse::CodecTable() {
  // The empty list is spelled out with its element type, because a bare {} would give the compiler
  // no type to go by.
  static const codec::Table<ApplicationResponse> table("ApplicationResponse", std::initializer_list<codec::FieldSpec<ApplicationResponse>>{});
  return table;
}

// Carries the whole application rather than its name, with `upsert` and `validate` as switches
// beside it.
const codec::Table<ApplicationCreateRequest>& ApplicationCreateRequest::CodecTable() {
  static const codec::Table<ApplicationCreateRequest> table("ApplicationCreateRequest", {
      Field("application", 1, &ApplicationCreateRequest::application),
      Field("upsert", 2, &ApplicationCreateRequest::upsert),
      Field("validate", 3, &ApplicationCreateRequest::validate),
  });
  return table;
}

// Field 2 is `validate` here but `upsert` in the create request, so rows can't be copied between
// the two tables without checking their numbers.
const codec::Table<ApplicationUpdateRequest>& ApplicationUpdateRequest::CodecTable() {
  static const codec::Table<ApplicationUpdateRequest> table("ApplicationUpdateRequest", {
      Field("application", 1, &ApplicationUpdateRequest::application),
      Field("validate", 2, &ApplicationUpdateRequest::validate),
      Field("project", 3, &ApplicationUpdateRequest::project),
  });
  return table;
}

// The application's name and namespace are marked Present(), while `cascade`, `propagationPolicy`
// and `project` are not. Keep the marks when editing rows, as they are part of how the codec sees
// these fields.
const codec::Table<ApplicationDeleteRequest>& ApplicationDeleteRequest::CodecTable() {
  static const codec::Table<ApplicationDeleteRequest> table("ApplicationDeleteRequest", {
      Field("name", 1, &ApplicationDeleteRequest::name).Present(),
      Field("cascade", 2, &ApplicationDeleteRequest::cascade),
      Field("propagationPolicy", 3, &ApplicationDeleteRequest::propagation_policy),
      Field("appNamespace", 4, &ApplicationDeleteRequest::app_namespace).Present(),
      Field("project", 5, &ApplicationDeleteRequest::project),
  });
  return table;
}

// Wraps a list in a message of its own. That lets an enclosing message tell a missing list from an
// empty one, provided it holds this type as an optional.
const codec::Table<SyncOptions>& SyncOptions::CodecTable() {
  static const codec::Table<SyncOptions> table("SyncOptions", {
      Field("items", 1, &SyncOptions::items),
  });
  return table;
}

// The widest of the requests that change an application. `revision` (2) is the one row marked
// Present(). The singular `revision` and the plural `revisions` (12) with `sourcePositions` (11)
// are separate fields, as in the manifest query. `appNamespace` and `project` come last, at 13 and
// 14, although other requests have them much earlier.
const codec::Table<ApplicationSyncRequest>& ApplicationSyncRequest::CodecTable() {
  static const codec::Table<ApplicationSyncRequest> table("ApplicationSyncRequest", {
      Field("name", 1, &ApplicationSyncRequest::name),
      Field("revision", 2, &ApplicationSyncRequest::revision).Present(),
      Field("dryRun", 3, &ApplicationSyncRequest::dry_run),
      Field("prune", 4, &ApplicationSyncRequest::prune),
      Field("strategy", 5, &ApplicationSyncRequest::strategy),
      Field("resources", 6, &ApplicationSyncRequest::resources),
      Field("manifests", 7, &ApplicationSyncRequest::manifests),
      Field("infos", 8, &ApplicationSyncRequest::infos),
      Field("retryStrategy", 9, &ApplicationSyncRequest::retry_strategy),
      Field("syncOptions", 10, &ApplicationSyncRequest::sync_options),
      Field("sourcePositions", 11, &ApplicationSyncRequest::source_positions),
      Field("revisions", 12, &ApplicationSyncRequest::revisions),
      Field("appNamespace", 13, &ApplicationSyncRequest::app_namespace),
      Field("project", 14, &ApplicationSyncRequest::project),
  });
  return table;
}

// Replaces a specification by application name, so `spec` stands where the update request has
// other fields. `validate` is field 3 here, against 2 in ApplicationUpdateRequest.
const codec::Table<ApplicationUpdateSpecRequest>& ApplicationUpdateSpecRequest::CodecTable() {
  static const codec::Table<ApplicationUpdateSpecRequest> table("ApplicationUpdateSpecRequest", {
      Field("name", 1, &ApplicationUpdateSpecRequest::name),
      Field("spec", 2, &ApplicationUpdateSpecRequest::spec),
      Field("validate", 3, &ApplicationUpdateSpecRequest::validate),
      Field("appNamespace", 4, &ApplicationUpdateSpecRequest::app_namespace),
      Field("project", 5, &ApplicationUpdateSpecRequest::project),
  });
  return table;
}

// The patch travels next to its type, which the receiver needs to interpret it. `validate` has
// number 6, after `project`, and not 3 as in the specification update.
const codec::Table<ApplicationPatchRequest>& ApplicationPatchRequest::CodecTable() {
  static const codec::Table<ApplicationPatchRequest> table("ApplicationPatchRequest", {
      Field("name", 1, &ApplicationPatchRequest::name),
      Field("patch", 2, &ApplicationPatchRequest::patch),
      Field("patchType", 3, &ApplicationPatchRequest::patch_type),
      Field("appNamespace", 4, &ApplicationPatchRequest::app_namespace),
      Field("project", 5, &ApplicationPatchRequest::project),
      Field("validate", 6, &ApplicationPatchRequest::validate),
  });
  return table;
}

// `dryRun` (3) and `prune` (4) have the same numbers as in the sync request, but field 2 is the
// `id` to return to and not a revision.
const codec::Table<ApplicationRollbackRequest>& ApplicationRollbackRequest::CodecTable() {
  static const codec::Table<ApplicationRollbackRequest> table("ApplicationRollbackRequest", {
      Field("name", 1, &ApplicationRollbackRequest::name),
      Field("id", 2, &ApplicationRollbackRequest::id),
      Field("dryRun", 3, &ApplicationRollbackRequest::dry_run),
      Field("prune", 4, &ApplicationRollbackRequest::prune),
      Field("appNamespace", 5, &ApplicationRollbackRequest::app_namespace),
      Field("project", 6, &ApplicationRollbackRequest::project),
  });
  return table;
}

// Names one resource inside an application. `name` is the application and `resourceName` the
// resource; likewise `namespace` is separate from `appNamespace`.
const codec::Table<ApplicationResourceRequest>& ApplicationResourceRequest::CodecTable() {
  static const codec::Table<ApplicationResourceRequest> table("ApplicationResourceRequest", {
      Field("name", 1, &ApplicationResourceRequest::name),
      Field("namespace", 2, &ApplicationResourceRequest::namespace_),
      Field("resourceName", 3, &ApplicationResourceRequest::resource_name),
      Field("version", 4, &ApplicationResourceRequest::version),
      Field("group", 5, &ApplicationResourceRequest::group),
      Field("kind", 6, &ApplicationResourceRequest::kind),
      Field("appNamespace", 7, &ApplicationResourceRequest::app_namespace),
      Field("project", 8, &ApplicationResourceRequest::project),
  });
  return table;
}

// Fields 1 to 6 match ApplicationResourceRequest. From 7 on they part: 7 is `patch` here and
// `appNamespace` there, so data encoded for one type must not be decoded as the other.
const codec::Table<ApplicationResourcePatchRequest>& ApplicationResourcePatchRequest::CodecTable() {
  static const codec::Table<ApplicationResourcePatchRequest> table("ApplicationResourcePatchRequest", {
      Field("name", 1, &ApplicationResourcePatchRequest::name),
      Field("namespace", 2, &ApplicationResourcePatchRequest::namespace_),
      Field("resourceName", 3, &ApplicationResourcePatchRequest::resource_name),
      Field("version", 4, &ApplicationResourcePatchRequest::version),
      Field("group", 5, &ApplicationResourcePatchRequest::group),
      Field("kind", 6, &ApplicationResourcePatchRequest::kind),
      Field("patch", 7, &ApplicationResourcePatchRequest::patch),
      Field("patchType", 8, &ApplicationResourcePatchRequest::patch_type),
      Field("appNamespace", 9, &ApplicationResourcePatchRequest::app_namespace),
      Field("project", 10, &ApplicationResourcePatchRequest::project),
  });
  return table;
}

// Shares the same first six fields, then uses 7 and 8 for `force` and `orphan`. These are two
// separate switches, and the table accepts both at once.
const codec::Table<ApplicationResourceDeleteRequest>& ApplicationResourceDeleteRequest::CodecTable() {
  static const codec::Table<ApplicationResourceDeleteRequest> table("ApplicationResourceDeleteRequest", {
      Field("name", 1, &ApplicationResourceDeleteRequest::name),
      Field("namespace", 2, &ApplicationResourceDeleteRequest::namespace_),
      Field("resourceName", 3, &ApplicationResourceDeleteRequest::resource_name),
      Field("version", 4, &ApplicationResourceDeleteRequest::version),
      Field("group", 5, &ApplicationResourceDeleteRequest::group),
      Field("kind", 6, &ApplicationResourceDeleteRequest::kind),
      Field("force", 7, &ApplicationResourceDeleteRequest::force),
      Field("orphan", 8, &ApplicationResourceDeleteRequest::orphan),
      Field("appNamespace", 9, &ApplicationResourceDeleteRequest::app_namespace),
      Field("project", 10, &ApplicationResourceDeleteRequest::project),
  });
  return table;
}

// One name and value pair; a list of such pairs is what the second form of the action request has
// room for.
const codec::Table<ResourceActionParameters>& ResourceActionParameters::CodecTable() {
  static const codec::Table<ResourceActionParameters> table("ResourceActionParameters", {
      Field("name", 1, &ResourceActionParameters::name),
      Field("value", 2, &ResourceActionParameters::value),
  });
  return table;
}

// The six fields that identify the resource come first, as in the other resource requests,
// followed by the action to run. `appNamespace` and `project` therefore sit at 8 and 9.
const codec::Table<ResourceActionRunRequest>& ResourceActionRunRequest::CodecTable() {
  static const codec::Table<ResourceActionRunRequest> table("ResourceActionRunRequest", {
      Field("name", 1, &ResourceActionRunRequest::name),
      Field("namespace", 2, &ResourceActionRunRequest::namespace_),
      Field("resourceName", 3, &ResourceActionRunRequest::resource_name),
      Field("version", 4, &ResourceActionRunRequest::version),
      Field("group", 5, &ResourceActionRunRequest::group),
      Field("kind", 6, &ResourceActionRunRequest::kind),
      Field("action", 7, &ResourceActionRunRequest::action),
      Field("appNamespace", 8, &ResourceActionRunRequest::app_namespace),
      Field("project", 9, &ResourceActionRunRequest::project),
  });
  return table;
}

// Repeats fields 1 to 9 of ResourceActionRunRequest with the same names and numbers and adds the
// action's parameters as field 10. A change to the shared rows has to be made in both tables, or
// the two forms drift apart.
const codec::Table<ResourceActionRunRequestV2>& ResourceActionRunRequestV2::CodecTable() {
  static const codec::Table<ResourceActionRunRequestV2> table("ResourceActionRunRequestV2", {
      Field("name", 1, &ResourceActionRunRequestV2::name),
      Field("namespace", 2, &ResourceActionRunRequestV2::namespace_),
      Field("resourceName", 3, &ResourceActionRunRequestV2::resource_name),
      Field("version", 4, &ResourceActionRunRequestV2::version),
      Field("group", 5, &ResourceActionRunRequestV2::group),
      Field("kind", 6, &ResourceActionRunRequestV2::kind),
      Field("action", 7, &ResourceActionRunRequestV2::action),
      Field("appNamespace", 8, &ResourceActionRunRequestV2::app_namespace),
      Field("project", 9, &ResourceActionRunRequestV2::project),
      Field("resourceActionParameters", 10, &ResourceActionRunRequestV2::resource_action_parameters),
  });
  return table;
}

// The reply is a message around the list, which leaves room for further fields later.
const codec::Table<ResourceActionsListResponse>& ResourceActionsListResponse::CodecTable() {
  static const codec::Table<ResourceActionsListResponse> table("ResourceActionsListResponse", {
      Field("actions", 1, &ResourceActionsListResponse::actions),
  });
  return table;
}

// Returns the resource as a manifest in a single field.
const codec::Table<ApplicationResourceResponse>& ApplicationResourceResponse::CodecTable() {
  static const codec::Table<ApplicationResourceResponse> table("ApplicationResourceResponse", {
      Field("manifest", 1, &ApplicationResourceResponse::manifest),
  });
  return table;
}

// Nearly every row is marked Present(); the exceptions are `podName`, `sinceTime` and `project`. A
// pod can be named directly through `podName`, or a resource through `group`, `kind` and
// `resourceName`, and the table itself puts no limit on combining them.
const codec::Table<ApplicationPodLogsQuery>& ApplicationPodLogsQuery::CodecTable() {
  static const codec::Table<ApplicationPodLogsQuery> table("ApplicationPodLogsQuery", {
      Field("name", 1, &ApplicationPodLogsQuery::name).Present(),
      Field("namespace", 2, &ApplicationPodLogsQuery::namespace_).Present(),
      Field("podName", 3, &ApplicationPodLogsQuery::pod_name),
      Field("container", 4, &ApplicationPodLogsQuery::container).Present(),
      Field("sinceSeconds", 5, &ApplicationPodLogsQuery::since_seconds).Present(),
      Field("sinceTime", 6, &ApplicationPodLogsQuery::since_time),
      Field("tailLines", 7, &ApplicationPodLogsQuery::tail_lines).Present(),
      Field("follow", 8, &ApplicationPodLogsQuery::follow).Present(),
      Field("untilTime", 9, &ApplicationPodLogsQuery::until_time).Present(),
      Field("filter", 10, &ApplicationPodLogsQuery::filter).Present(),
      Field("kind", 11, &ApplicationPodLogsQuery::kind).Present(),
      Field("group", 12, &ApplicationPodLogsQuery::group).Present(),
      Field("resourceName", 13, &ApplicationPodLogsQuery::resource_name).Present(),
      Field("previous", 14, &ApplicationPodLogsQuery::previous).Present(),
      Field("appNamespace", 15, &ApplicationPodLogsQuery::app_namespace).Present(),
      Field("project", 16, &ApplicationPodLogsQuery::project),
      Field("matchCase", 17, &ApplicationPodLogsQuery::match_case).Present(),
  });
  return table;
}

// One piece of log output. The time appears twice, as `timeStamp` (2) and as `timeStampStr` (4),
// and the table doesn't keep the two in step, so code that fills an entry must set both. `last` is
// a field of the entry itself, not a separate message.
const codec::Table<LogEntry>& LogEntry::CodecTable() {
  static const codec::Table<LogEntry> table("LogEntry", {
      Field("content", 1, &LogEntry::content),
      Field("timeStamp", 2, &LogEntry::time_stamp),
      Field("last", 3, &LogEntry::last),
      Field("timeStampStr", 4, &LogEntry::time_stamp_str),
      Field("podName", 5, &LogEntry::pod_name),
  });
  return table;
}

// Three fields that identify an application: name, namespace, project. The namespace is number 2
// here, while the larger queries put it further back.
const codec::Table<OperationTerminateRequest>& OperationTerminateRequest::CodecTable() {
  static const codec::Table<OperationTerminateRequest> table("OperationTerminateRequest", {
      Field("name", 1, &OperationTerminateRequest::name),
      Field("appNamespace", 2, &OperationTerminateRequest::app_namespace),
      Field("project", 3, &OperationTerminateRequest::project),
  });
  return table;
}

// Has the same three rows as OperationTerminateRequest, but is a type of its own, so either
// message can gain fields without affecting the other.
const codec::Table<ApplicationSyncWindowsQuery>& ApplicationSyncWindowsQuery::CodecTable() {
  static const codec::Table<ApplicationSyncWindowsQuery> table("ApplicationSyncWindowsQuery", {
      Field("name", 1, &ApplicationSyncWindowsQuery::name),
      Field("appNamespace", 2, &ApplicationSyncWindowsQuery::app_namespace),
      Field("project", 3, &ApplicationSyncWindowsQuery::project),
  });
  return table;
}

// One window with its schedule and duration. `manualSync` belongs to the window, while the overall
// verdict `canSync` is kept in the response.
const codec::Table<ApplicationSyncWindow>& ApplicationSyncWindow::CodecTable() {
  static const codec::Table<ApplicationSyncWindow> table("ApplicationSyncWindow", {
      Field("kind", 1, &ApplicationSyncWindow::kind),
      Field("schedule", 2, &ApplicationSyncWindow::schedule),
      Field("duration", 3, &ApplicationSyncWindow::duration),
      Field("manualSync", 4, &ApplicationSyncWindow::manual_sync),
  });
  return table;
}

// Active and assigned windows are two separate lists, and `canSync` is sent as a field of its own,
// so a client need not work it out from the lists.
const codec::Table<ApplicationSyncWindowsResponse>& ApplicationSyncWindowsResponse::CodecTable() {
  static const codec::Table<ApplicationSyncWindowsResponse> table("ApplicationSyncWindowsResponse", {
      Field("activeWindows", 1, &ApplicationSyncWindowsResponse::active_windows),
      Field("assignedWindows", 2, &ApplicationSyncWindowsResponse::assigned_windows),
      Field("canSync", 3, &ApplicationSyncWindowsResponse::can_sync),
  });
  return table;
}

// Another message without fields; receiving it is the whole answer.
const codec::Table<OperationTerminateResponse>& OperationTerminateResponse::CodecTable() {
  // As with ApplicationResponse, the element type of the empty list is written out.
  static const codec::Table<OperationTerminateResponse> table("OperationTerminateResponse", std::initializer_list<codec::FieldSpec<OperationTerminateResponse>>{});
  return table;
}

// Here the application is `applicationName` (1), and plain `name` (3) is the resource. In most
// other queries of this service `name` is the application and has number 1, so code copied from
// them would fill the wrong field.
const codec::Table<ResourcesQuery>& ResourcesQuery::CodecTable() {
  static const codec::Table<ResourcesQuery> table("ResourcesQuery", {
      Field("applicationName", 1, &ResourcesQuery::application_name),
      Field("namespace", 2, &ResourcesQuery::namespace_),
      Field("name", 3, &ResourcesQuery::name),
      Field("version", 4, &ResourcesQuery::version),
      Field("group", 5, &ResourcesQuery::group),
      Field("kind", 6, &ResourcesQuery::kind),
      Field("appNamespace", 7, &ResourcesQuery::app_namespace),
      Field("project", 8, &ResourcesQuery::project),
  });
  return table;
}

// Holds just the list; an empty list and a reply with no items look the same at this level.
const codec::Table<ManagedResourcesResponse>& ManagedResourcesResponse::CodecTable() {
  static const codec::Table<ManagedResourcesResponse> table("ManagedResourcesResponse", {
      Field("items", 1, &ManagedResourcesResponse::items),
  });
  return table;
}

// The application's name is called `appName` here, not `name`. Live resources and target manifests
// are two independent lists, and nothing in the table ties their lengths together.
const codec::Table<ApplicationServerSideDiffQuery>& ApplicationServerSideDiffQuery::CodecTable() {
  static const codec::Table<ApplicationServerSideDiffQuery> table("ApplicationServerSideDiffQuery", {
      Field("appName", 1, &ApplicationServerSideDiffQuery::app_name),
      Field("appNamespace", 2, &ApplicationServerSideDiffQuery::app_namespace),
      Field("project", 3, &ApplicationServerSideDiffQuery::project),
      Field("liveResources", 4, &ApplicationServerSideDiffQuery::live_resources),
      Field("targetManifests", 5, &ApplicationServerSideDiffQuery::target_manifests),
  });
  return table;
}

// `modified` summarises the comparison next to the individual items, so a reader can tell whether
// anything differs without going through the list.
const codec::Table<ApplicationServerSideDiffResponse>& ApplicationServerSideDiffResponse::CodecTable() {
  static const codec::Table<ApplicationServerSideDiffResponse> table("ApplicationServerSideDiffResponse", {
      Field("items", 1, &ApplicationServerSideDiffResponse::items),
      Field("modified", 2, &ApplicationServerSideDiffResponse::modified),
  });
  return table;
}

// `sourceIndex` (5) and `versionId` (6) refine which revision is meant, beyond its name in field
// 2. They follow `project`, which keeps the first four rows the same as in
// ApplicationManifestQuery.
const codec::Table<RevisionMetadataQuery>& RevisionMetadataQuery::CodecTable() {
  static const codec::Table<RevisionMetadataQuery> table("RevisionMetadataQuery", {
      Field("name", 1, &RevisionMetadataQuery::name),
      Field("revision", 2, &RevisionMetadataQuery::revision),
      Field("appNamespace", 3, &RevisionMetadataQuery::app_namespace),
      Field("project", 4, &RevisionMetadataQuery::project),
      Field("sourceIndex", 5, &RevisionMetadataQuery::source_index),
      Field("versionId", 6, &RevisionMetadataQuery::version_id),
  });
  return table;
}

// Field 2 is called "namespace" here, while OperationTerminateRequest has "appNamespace" under the
// same number. The two would agree on numbers but not on names.
const codec::Table<ListAppLinksRequest>& ListAppLinksRequest::CodecTable() {
  static const codec::Table<ListAppLinksRequest> table("ListAppLinksRequest", {
      Field("name", 1, &ListAppLinksRequest::name),
      Field("namespace", 2, &ListAppLinksRequest::namespace_),
      Field("project", 3, &ListAppLinksRequest::project),
  });
  return table;
}

// One link for display. The member icon_class is "iconClass" outside, so the quoted name and not
// the member's spelling is what a peer sees.
const codec::Table<LinkInfo>& LinkInfo::CodecTable() {
  static const codec::Table<LinkInfo> table("LinkInfo", {
      Field("title", 1, &LinkInfo::title),
      Field("url", 2, &LinkInfo::url),
      Field("description", 3, &LinkInfo::description),
      Field("iconClass", 4, &LinkInfo::icon_class),
  });
  return table;
}

// Wraps the list of links in a message, in the same way as ManagedResourcesResponse does for its
// items.
const codec::Table<LinksResponse>& LinksResponse::CodecTable() {
  static const codec::Table<LinksResponse> table("LinksResponse", {
      Field("items", 1, &LinksResponse::items),
  });
  return table;
}

}  // namespace vuvedu::apiclient::application
