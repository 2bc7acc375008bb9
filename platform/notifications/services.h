// Notification services: where rendered notifications go, one implementation per kind.
//
//   auto hooks = notifications::NewService("webhook", {{"url", "https://hooks.example.com"}});
//   if (!hooks) ...                                     // "webhook: url is required"
//   (*hooks)->Send(ctx, notification, {"hooks", ""});
//
// Kinds and their options:
//
//   webhook    url: the base URL (required); every request goes to url + the section's path
//              headers: [{name, value}] sent with every request
//              basicAuth: {username, password}
//              insecureSkipVerify: true to accept any server certificate
//              timeout: a duration ("10s", the default) that bounds each request whole
//              A notification is sent as the template's section webhook.<service name>:
//              {method (default POST), path (default none), body (default the message)}; a
//              template without that section sends its message with POST. An answer with a
//              status of 400 or more fails the send with its first bytes; an answer longer than
//              1 MiB fails it too, unread.
//   email, slack, opsgenie, grafana
//              read and listed with their options as given; sending through them fails with
//              "sending notifications through the <kind> service kind is not supported by this
//              program".
//
// Services are immutable and safe for concurrent sends.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/notifications/notifications.h"

namespace vuvedu::notifications {

class Service {
 public:
  virtual ~Service() = default;
  virtual const std::string& Kind() const = 0;
  // The options the service was made from.
  virtual const nlohmann::json& Options() const = 0;
  // Sends one rendered notification; `destination.service` is this service's configured name.
  virtual errors::Status Send(const context::Context& ctx, const Notification& notification,
                              const Destination& destination) const = 0;
};

// The kinds NewService knows, in the order configurations list them.
const std::vector<std::string>& ServiceKinds();

// A service of `kind` made from its options (a JSON object, or null for none). Errors:
// `unknown service kind "x"`, and the kind's own about its options ("webhook: url is
// required", "webhook: timeout: ...").
errors::Result<std::shared_ptr<const Service>> NewService(std::string_view kind,
                                                          const nlohmann::json& options);

}  // namespace vuvedu::notifications
