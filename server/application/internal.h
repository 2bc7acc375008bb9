// What the parts of the application service share among their files; not for other folders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/application/application.h"
#include "server/broadcast/broadcast.h"
#include "server/broadcast/relay.h"
#include "server/broadcast/streams.h"
#include "server/deeplinks/deeplinks.h"
#include "server/servicekit/writes.h"

namespace vuvedu::server::application {

using AppEvent = v1alpha1::ApplicationWatchEvent;

// The resource a request about one live resource names (any request with the resource fields
// of ApplicationResourceRequest), as an ApplicationResourceRequest.
appsvc::ApplicationResourceRequest ResourceRequestOf(const auto& req) {
  return {.name = req.name,
          .namespace_ = req.namespace_,
          .resource_name = req.resource_name,
          .version = req.version,
          .group = req.group,
          .kind = req.kind,
          .app_namespace = req.app_namespace,
          .project = req.project};
}

// The broadcaster's event: the watch event, and its protobuf form made once for every stream.
using AppEventRecord = broadcast::EncodedEvent<AppEvent>;

using AppBroadcaster = broadcast::Handler<v1alpha1::Application, AppEventRecord>;
using AppQueue = broadcast::Queue<AppEventRecord>;
using AppRelay = broadcast::Relay<AppEventRecord>;

// An InvalidArgument status error.
inline errors::Error InvalidArgumentError(std::string message) {
  return errors::Error(errors::Code::kInvalidArgument, std::move(message));
}

// The source of `app` that a revision query names: the one at `source_index` (absent: 0) of
// its sources, or of the sources of the history entry `version_id` when that is given (its
// `sources`, else its `source`). Errors: "error getting source by version ID: %w" around
// "version ID %d not found because the app has no history" or "revision history not found
// for version ID %d"; "source index %d not found because there is only 1 source" / "...
// there are only %d sources"; a negative index or an empty source list is refused.
errors::Result<v1alpha1::ApplicationSource> GetAppSourceBySourceIndexAndVersionId(
    const v1alpha1::Application& app, std::optional<int32_t> source_index,
    std::optional<int32_t> version_id);

// NotFound in the Kubernetes wording: `applications.dovivudu.re "<name>" not found`.
errors::Error AppNotFoundError(const std::string& name);
// A resource version as an integer; 0 (and `ok` false) when it is not one.
using servicekit::ParseResourceVersion;
errors::Result<v1alpha1::Application> DecodeApplication(const nlohmann::json& object);
// The group, version and kind of a tree node's resource.
inline kube::GroupVersionKind GVKOf(const v1alpha1::ResourceNode& node) {
  return {node.resource_ref.group, node.resource_ref.version, node.resource_ref.kind};
}

struct Server::LiveObject {
  nlohmann::json object;
  std::optional<v1alpha1::ResourceNode> node;  // none: the object is the application
  v1alpha1::Application app;
  kube::RestConfig config;
};

// Masks the core Secrets among rendered manifests in place (their data values and the
// `sensitive_annotations`), each re-written as JSON; other manifests stay as they are. Errors:
// "error unmarshaling manifest into unstructured: %w", "error hiding secret data: %w",
// "error marshaling manifest: %w".
errors::Status HideManifestSecrets(std::vector<std::string>& manifests,
                                   const std::set<std::string>& sensitive_annotations);

struct Server::Broadcast {
  AppBroadcaster handler{
      [](const v1alpha1::Application& app, std::string_view type) {
        return AppEventRecord(AppEvent{.type = std::string(type), .application = app});
      },
      [](const v1alpha1::Application& app) { return deeplinks::GetAppLogFields(app); }};
};

// The watches a service has open, so that the service can end them before it goes away.
struct Server::Watches : broadcast::Streams<AppEventRecord> {};

}  // namespace vuvedu::server::application
