/*
 * Answers the three list calls by fetching the notification configuration and copying out the keys
 * of one of its maps. Names does the work for all three; its callers differ only in the list type
 * they ask for and the Config member they point at. Nothing is cached here, so each call asks the
 * factory again. Register ties the calls to their gRPC methods.
 */
#include "server/notification/notification.h"

#include "platform/kube/status.h"
#include "platform/notifications/notifications.h"

namespace vuvedu::server::notification {

namespace {

// The names of one part of the current configuration, as a list of items.
template <typename List, typename Map>
errors::Result<List> Names(notifications::Factory& factory, const context::Context& ctx,
                           const Map notifications::Config::*part) {
  auto api = factory.GetAPI(ctx);
  if (!api) {
    if (kube::IsNotFound(api.error())) return List{};
    return std::unexpected(api.error());
  }
  List out;
  // `part` selects the map, which lets one loop serve maps with different value types. Only the
  // keys are copied; the values, which hold the settings, are left behind.
  for (const auto& [name, _] : (*api)->GetConfig().*part) out.items.push_back({.name = name});
  return out;
}

}  // namespace

errors::Result<notificationpkg::TriggerList> Server::ListTriggers(
    const context::Context& ctx) const {
  return Names<notificationpkg::TriggerList>(*factory_, ctx, &notifications::Config::triggers);
}

errors::Result<notificationpkg::ServiceList> Server::ListServices(
    const context::Context& ctx) const {
  return Names<notificationpkg::ServiceList>(*factory_, ctx, &notifications::Config::services);
}

errors::Result<notificationpkg::TemplateList> Server::ListTemplates(
    const context::Context& ctx) const {
  return Names<notificationpkg::TemplateList>(*factory_, ctx, &notifications::Config::templates);
}

void Server::Register(grpc::Registry& registry) const {
  // The handlers hold a bare `this`, so the Server must outlive the registry's use of them.
  registry.Unary(notificationpkg::kListTriggers,
                 [this](grpc::ServerCall& call, const notificationpkg::TriggersListRequest&) {
                   return ListTriggers(call.context());
                 });
  registry.Unary(notificationpkg::kListServices,
                 [this](grpc::ServerCall& call, const notificationpkg::ServicesListRequest&) {
                   return ListServices(call.context());
                 });
  registry.Unary(notificationpkg::kListTemplates,
                 [this](grpc::ServerCall& call, const notificationpkg::TemplatesListRequest&) {
                   return ListTemplates(call.context());
                 });
}

}  // namespace vuvedu::server::notification
