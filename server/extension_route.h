// The proxy-extension route of the API port: "/extensions/", behind the session check of plain
// HTTP routes, served by the extension manager (server/extension).
//
//   set->extension_manager = RegisterExtensionRoute(server, *set);   // null when switched off
#pragma once

#include <memory>

namespace vuvedu::server {

namespace extension {
class Manager;
}
class VuveDUServer;
struct VuveDUServiceSet;

// With `enable_proxy_extension` set: logs "Registering extensions...", builds the manager from
// the server's parts and the service set's session manager and enforcers, hands it the
// server's metrics, registers the configured extensions (a failure is logged as "Error
// registering extensions: %s" and the route stays, answering as for an unknown extension) and
// mounts the route on server.router(). Returns the manager, or null when the option is off.
std::shared_ptr<extension::Manager> RegisterExtensionRoute(VuveDUServer& server,
                                                           VuveDUServiceSet& set);

}  // namespace vuvedu::server
