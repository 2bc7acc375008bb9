// Troubleshooting commands over a notifications configuration: show templates and triggers,
// render and send a template for one object, and run a trigger's conditions against it.
//
//   auto cmd = notifications::NewToolsCommand({
//       .name = "notifications",
//       .cli_name = "tool admin notifications",
//       .resource = {"example.com", "v1", "widgets"},
//       .settings = settings,
//       .add_connection_flags = [](platform::cli::Command& c) { ... return connection; },
//       .on_connection = [](const notifications::Connection& c) -> errors::Status { ... }});
//   root->AddCommand(std::move(cmd));
//
// The tree (<name> is the given name):
//
//   <name> template get [NAME] [-o wide|yaml|json|name]
//       lists the templates (NAME, PREVIEW: the message's first line), or shows one
//   <name> template notify NAME OBJECT [--recipient SERVICE[:RECIPIENT]]...
//       renders the template for the object and sends it to each recipient; the recipient
//       "console" (the default) prints the rendered notification as YAML instead of sending it
//   <name> trigger get [NAME] [-o wide|yaml|json|name]
//       lists the triggers (NAME, TEMPLATE, CONDITION of the first condition), or shows one
//   <name> trigger run NAME OBJECT [-o wide|yaml|json]
//       evaluates every condition of the trigger for the object (CONDITION, RESULT)
//
// OBJECT names an object of `resource` in the namespace of the connection. Persistent flags:
// `--config-map FILE` and `--secret FILE` read the configuration from local files (YAML or JSON
// objects) instead of the cluster; the secret may be given as ":empty" for none. The connection
// flags come from the program (`add_connection_flags`), so that they are its own.
//
// Before a subcommand reads anything it calls `on_connection`; its error ends the subcommand.
// Errors reach the caller from Execute as usual (the commands print them as the framework does).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/kube/config.h"
#include "platform/kube/object.h"
#include "platform/notifications/notifications.h"

namespace vuvedu::platform::cli {
class Command;
}

namespace vuvedu::notifications {

// How the commands reach the cluster, read from the program's connection flags once they are
// parsed.
struct Connection {
  std::function<errors::Result<kube::RestConfig>()> rest_config;
  // The namespace of the configuration and of the objects named.
  std::function<errors::Result<std::string>()> namespace_;
};

struct CommandOptions {
  std::string name = "notifications";
  // The command line the help's examples show ("tool admin notifications").
  std::string cli_name;
  // The kind of the objects the commands are given by name.
  kube::GroupVersionResource resource;
  Settings settings;
  // Declares the connection flags on the given command (as persistent flags, so that every
  // subcommand takes them) and returns the connection they describe.
  std::function<Connection(platform::cli::Command& command)> add_connection_flags;
  // Runs before a subcommand works, with the connection (may be empty).
  std::function<errors::Status(const Connection& connection)> on_connection;
};

// The command tree above.
std::unique_ptr<platform::cli::Command> NewToolsCommand(CommandOptions options);

}  // namespace vuvedu::notifications
