// What the API services do around a write of a resource: read its resource version, wait until
// the informer cache holds what was written, and list the Kubernetes events about one object.
//
//   auto written = client.Update(ctx, object);
//   servicekit::WaitSync(lister, ns, name, version_written, log::WithField("application", name));
//   auto events = servicekit::ListObjectEvents(ctx, *kube_client, ns, name, uid);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/apiclient/events/events.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/log/log.h"

namespace vuvedu::kube {
class Lister;
class DynamicClient;
}  // namespace vuvedu::kube

namespace vuvedu::server::servicekit {

// A resource version as an integer; 0 (and `ok` false) when it is not one.
int64_t ParseResourceVersion(std::string_view text, bool* ok = nullptr);

// Waits until `lister` holds the object `ns`/`name` at a resource version not lower than
// `resource_version`, reading it every 20 ms for at most 2 s; gives up with the warning
// "waitSync failed: timed out". A version that is not a number is logged ("waitSync failed:
// could not parse resource version %s") and answered with a pause of 50 ms. Returns at once
// when nothing fills the lister's cache yet (an informer run on demand that nobody asked for):
// its first list will hold what was written. Logs through `entry`; never fails.
void WaitSync(const kube::Lister& lister, const std::string& ns, const std::string& name,
              const std::string& resource_version, const log::Entry& entry);

// The field selector of the events about one object:
// "involvedObject.name=<name>,involvedObject.namespace=<ns>,involvedObject.uid=<uid>".
std::string InvolvedObjectSelector(const std::string& name, const std::string& ns,
                                   const std::string& uid);

// The events in `ns` selected by `field_selector` (logged at `level` as "Querying for resource
// events with field selector: %s"). Error: "error listing resource events: %w".
errors::Result<::vuvedu::apiclient::events::EventList> ListEvents(const context::Context& ctx,
                                                                  const kube::DynamicClient& client,
                                                                  const std::string& ns,
                                                                  const std::string& field_selector,
                                                                  log::Level level);

}  // namespace vuvedu::server::servicekit
