// The notification service: the names of the configured triggers, services and templates.
// Open to every caller that reaches the server (no RBAC check): names only, no settings.
//
//   notification::Server service(factory);
//   service.Register(registry);   // "/notification.NotificationService/List..."
#pragma once

#include <memory>

#include "pkg/apiclient/notification/notification.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::notifications {
class Factory;
}

namespace vuvedu::server::notification {

namespace notificationpkg = ::vuvedu::apiclient::notification;

class Server {
 public:
  explicit Server(std::shared_ptr<notifications::Factory> factory) : factory_(std::move(factory)) {}

  // One item per configured name, in no particular order; an empty list while the toolkit
  // reports NotFound (the config map is missing). Other errors of the toolkit are the call's.
  errors::Result<notificationpkg::TriggerList> ListTriggers(const context::Context& ctx) const;
  errors::Result<notificationpkg::ServiceList> ListServices(const context::Context& ctx) const;
  errors::Result<notificationpkg::TemplateList> ListTemplates(const context::Context& ctx) const;

  void Register(grpc::Registry& registry) const;

 private:
  std::shared_ptr<notifications::Factory> factory_;
};

}  // namespace vuvedu::server::notification
