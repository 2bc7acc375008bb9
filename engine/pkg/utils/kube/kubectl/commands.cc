/*
 * Provides the steps the resource commands share and implements create and replace on top of them.
 * A command reads its manifest, builds clients from the factory, maps the object's kind to a
 * resource handle, sends the request unless it is a client dry run, and appends a name line to its
 * output stream. Clients are built anew for each command, except that a factory may carry a
 * discovery client which later commands reuse.
 */
#include "engine/pkg/utils/kube/kubectl/commands.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/kube/rest.h"
#include "platform/kube/status.h"
#include "util/io/io.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::kubectl::internal {

using nlohmann::json;
namespace k = vuvedu::kube;

}  // namespace vuvedu::engine::kubectl::internal

namespace vuvedu::engine::kubectl {

// `mu` guards the pointer, which stays null until the first NewClients call with this state fills
// it.
struct CommandFactory::SharedDiscovery {
  std::mutex mu;
  std::shared_ptr<vuvedu::kube::Discovery> discovery;
};

// The struct is defined only in this source file, so code elsewhere has to obtain one through this
// function.
std::shared_ptr<CommandFactory::SharedDiscovery> CommandFactory::NewSharedDiscovery() {
  return std::make_shared<SharedDiscovery>();
}

}  // namespace vuvedu::engine::kubectl

namespace vuvedu::engine::kubectl::internal {

errors::Result<Clients> NewClients(const CommandFactory& fact) {
  auto config = fact.ToRESTConfig();
  if (!config) return std::unexpected(config.error());
  auto rest = k::RestClient::New(*config);
  if (!rest) return std::unexpected(rest.error());
  Clients clients;
  clients.rest = *rest;
  clients.dynamic = std::make_shared<k::DynamicClient>(*rest);
  // The first command creates the shared discovery client over its own REST client, and later ones
  // use that instead of their own connection. Factories that share this state must therefore point
  // to the same cluster. The lock keeps two simultaneous commands from each creating one.
  if (fact.discovery) {
    std::lock_guard lock(fact.discovery->mu);
    if (!fact.discovery->discovery)
      fact.discovery->discovery = std::make_shared<k::Discovery>(*rest);
    clients.discovery = fact.discovery->discovery;
  } else {
    clients.discovery = std::make_shared<k::Discovery>(*rest);
  }
  clients.mapper = std::make_unique<k::RestMapper>(clients.discovery);
  return clients;
}

errors::Result<json> ReadManifest(const std::string& path) {
  auto text = vuvedu::io::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = jsonread::Parse(*text);
  // Only excessive nesting keeps its own parse error. Other malformed text becomes a null value
  // and gets the same message below as valid JSON that is no object, such as [].
  if (!parsed && errors::Is(parsed.error(), jsonread::ErrNestedTooDeeply())) {
    return errors::Fail(errors::Wrap(parsed.error(), "error when reading {:?}", path));
  }
  json object = parsed ? std::move(*parsed) : json();
  if (!object.is_object()) {
    return errors::Fail("error when reading \"{}\": the manifest is not a JSON object", path);
  }
  return object;
}

std::string ResourceLabel(const k::GroupVersionKind& gvk) {
  std::string label = gvk.kind;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(label.begin(), label.end(), label.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (!gvk.group.empty()) label += "." + gvk.group;
  return label;
}

std::string NameLine(const json& object, std::string_view operation, DryRunMode mode) {
  std::string line = ResourceLabel(k::GroupVersionKindOf(object)) + "/" + k::NameOf(object) + " " +
                     std::string(operation);
  if (mode == DryRunMode::kClient) line += " (dry run)";
  if (mode == DryRunMode::kServer) line += " (server dry run)";
  return line;
}

errors::Result<k::ResourceClient> HandleFor(const context::Context& ctx, Clients& clients,
                                            const json& object) {
  k::GroupVersionKind gvk = k::GroupVersionKindOf(object);
  // Asks for the exact version the manifest names, so an object is handled under its own
  // apiVersion.
  auto mapping = clients.mapper->RESTMapping(ctx, gvk.GK(), {gvk.version});
  if (!mapping) {
    return errors::Fail(errors::Error::WithCause(
        "resource mapping not found for name: \"" + k::NameOf(object) + "\" namespace: \"" +
            k::NamespaceOf(object) + "\" from \"\": " + mapping.error().message() +
            "\nensure CRDs are installed first",
        mapping.error()));
  }
  auto handle = clients.dynamic->Resource(mapping->resource);
  // For cluster-scoped resources a namespace written in the manifest is ignored.
  if (!mapping->namespaced) return handle;
  std::string ns = k::NamespaceOf(object);
  return handle.Namespace(ns.empty() ? "default" : ns);
}

namespace {

// Sets the dry-run flag for kServer only. With kClient the options describe a real write, so
// callers must not send a request at all in that mode.
k::WriteOptions WriteOptionsFor(DryRunMode mode, bool validate, std::string manager = "") {
  k::WriteOptions options;
  options.dry_run = mode == DryRunMode::kServer;
  options.field_validation = validate ? "Strict" : "Ignore";
  options.field_manager = std::move(manager);
  return options;
}

}  // namespace

errors::Status RunCreate(const context::Context& ctx, const CommandFactory& fact,
                         const std::string& manifest, DryRunMode mode, bool validate, Streams& io) {
  auto object = ReadManifest(manifest);
  if (!object) return std::unexpected(object.error());
  auto clients = NewClients(fact);
  if (!clients) return std::unexpected(clients.error());
  auto handle = HandleFor(ctx, *clients, *object);
  if (!handle) return std::unexpected(handle.error());
  // In a client dry run the manifest itself stands in for the server's answer. The kind has been
  // resolved by then, so an unknown kind fails in that mode too.
  json created = *object;
  if (mode != DryRunMode::kClient) {
    auto answer = handle->Create(ctx, *object, WriteOptionsFor(mode, validate));
    if (!answer) {
      return errors::Fail(errors::Error::WithCause(
          "error when creating \"" + manifest + "\": " + answer.error().message(), answer.error()));
    }
    // The server's copy is what gets printed, which matters for a manifest with generateName,
    // whose name exists only in the answer.
    created = std::move(*answer);
  }
  io.out += NameLine(created, "created", mode) + "\n";
  return {};
}

errors::Status RunReplace(const context::Context& ctx, const CommandFactory& fact,
                          const std::string& manifest, DryRunMode mode, bool force, Streams& io) {
  auto object = ReadManifest(manifest);
  if (!object) return std::unexpected(object.error());
  auto clients = NewClients(fact);
  if (!clients) return std::unexpected(clients.error());
  auto handle = HandleFor(ctx, *clients, *object);
  if (!handle) return std::unexpected(handle.error());
  std::string name = k::NameOf(*object);
  // With either dry run `force` has no effect, and the code goes on to the plain update below, so
  // nothing is deleted.
  if (force && mode == DryRunMode::kNone) {
    // Delete, wait until the object is gone, then create it again.
    auto st = handle->Delete(ctx, name, k::DeleteOptions{.propagation_policy = "Background"});
    if (!st && !k::IsNotFound(st.error())) return st;
    // An object that was already missing is no error, but then no "deleted" line is printed
    // either.
    if (st) {
      io.out += ResourceLabel(k::GroupVersionKindOf(*object)) + " \"" + name + "\" deleted\n";
    }
    // Polls for about a minute, 600 times 100 ms, because a delete can return while finalizers
    // still hold the object. A read error other than "not found" ends the command, which by then
    // has requested the deletion.
    for (int i = 0; i < 600; ++i) {
      auto live = handle->Get(ctx, name);
      if (!live && k::IsNotFound(live.error())) break;
      if (!live) return std::unexpected(live.error());
      if (!ctx.WaitFor(std::chrono::milliseconds(100))) return errors::Fail(*ctx.Err());
    }
    json fresh = *object;
    // The check comes first because indexing would add a null "metadata", on which erase throws.
    // The version must go because the server refuses a create that carries one.
    if (fresh.contains("metadata")) fresh["metadata"].erase("resourceVersion");
    auto created = handle->Create(ctx, fresh, WriteOptionsFor(mode, false));
    if (!created) return std::unexpected(created.error());
    io.out += NameLine(*created, "replaced", mode) + "\n";
    return {};
  }
  json replaced = *object;
  if (mode != DryRunMode::kClient) {
    // An update stores the manifest as the whole object, so fields it leaves out are not kept as
    // they would be with a patch. A resourceVersion in the manifest makes the server refuse the
    // update if the object has changed since.
    auto answer = handle->Update(ctx, *object, WriteOptionsFor(mode, false));
    if (!answer) {
      return errors::Fail(errors::Error::WithCause(
          "error when replacing \"" + manifest + "\": " + answer.error().message(),
          answer.error()));
    }
    replaced = std::move(*answer);
  }
  io.out += NameLine(replaced, "replaced", mode) + "\n";
  return {};
}

}  // namespace vuvedu::engine::kubectl::internal
