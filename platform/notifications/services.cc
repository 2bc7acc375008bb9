// The service kinds: webhook sends over HTTP; the others are read and listed only.
#include "platform/notifications/services.h"

#include "util/base64/base64.h"
#include "util/duration/duration.h"
#include "util/http/http.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::notifications {

using nlohmann::json;

namespace {

// Applies when the options have no timeout or a null one.
constexpr std::chrono::seconds kDefaultWebhookTimeout{10};
// How much of an answer is read: enough for any status page, not for a stream.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;
// How much of a failing answer the error quotes.
constexpr std::size_t kQuotedAnswerBytes = 256;

// Stands for the kinds that can be configured but not sent through. It keeps the options untouched
// so they can be listed, and its Send fails on every call with an error naming the kind, without
// looking at the notification.
class ListedService final : public Service {
 public:
  ListedService(std::string kind, json options)
      : kind_(std::move(kind)), options_(std::move(options)) {}
  const std::string& Kind() const override { return kind_; }
  const json& Options() const override { return options_; }
  errors::Status Send(const context::Context&, const Notification&,
                      const Destination&) const override {
    return errors::Fail(
        "sending notifications through the {} service kind is not supported by this program",
        kind_);
  }

 private:
  std::string kind_;
  json options_;
};

// The typed form of the options, read once when the service is made, so that Send does not have to
// validate anything again.
struct WebhookOptions {
  std::string url;
  http::Header headers;
  std::chrono::milliseconds timeout{kDefaultWebhookTimeout};
  bool insecure_skip_verify = false;
};

// Stops at the first problem and returns it. Headers and timeout of the wrong type are errors,
// while a basicAuth that is not an object or an insecureSkipVerify that is not a boolean is passed
// over as if absent.
errors::Result<WebhookOptions> ReadWebhookOptions(const json& options) {
  WebhookOptions out;
  if (!options.is_object()) return errors::Fail("webhook: url is required");
  // A url that is not a text leaves the field empty and so ends in the same "url is required"
  // error as a missing one.
  if (auto url = options.find("url"); url != options.end() && url->is_string())
    out.url = url->get<std::string>();
  if (out.url.empty()) return errors::Fail("webhook: url is required");
  if (auto headers = options.find("headers"); headers != options.end() && !headers->is_null()) {
    if (!headers->is_array()) return errors::Fail("webhook: headers: expected a list");
    for (const auto& h : *headers) {
      // The object check has to come first because json::value throws on other types. A missing
      // name or value reads as null, which fails the string test.
      if (!h.is_object() || !h.value("name", json()).is_string() ||
          !h.value("value", json()).is_string())
        return errors::Fail("webhook: headers: expected entries with a name and a value");
      // Appending keeps all values of a header that is listed more than once, in their listed
      // order.
      out.headers[h["name"].get<std::string>()].push_back(h["value"].get<std::string>());
    }
  }
  if (auto auth = options.find("basicAuth"); auth != options.end() && auth->is_object()) {
    const std::string user = jsonread::String(*auth, "username");
    const std::string password = jsonread::String(*auth, "password");
    // Assigned, not appended, and after the list above, so it replaces values given there under
    // the same key. User "u" with password "p" gives "Basic dTpw".
    out.headers["Authorization"] = {"Basic " + base64::Encode(user + ":" + password)};
  }
  if (auto insecure = options.find("insecureSkipVerify");
      insecure != options.end() && insecure->is_boolean())
    out.insecure_skip_verify = insecure->get<bool>();
  if (auto timeout = options.find("timeout"); timeout != options.end() && !timeout->is_null()) {
    if (!timeout->is_string()) return errors::Fail("webhook: timeout: expected a duration");
    auto d = duration::ParseDuration(timeout->get<std::string>());
    if (!d) return errors::Fail("webhook: timeout: {}", d.error().message());
    if (d->count() <= 0) return errors::Fail("webhook: timeout: must be above zero");
    out.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  return out;
}

// Holds the options twice: as given, for Options(), and parsed, for sending. Nothing changes after
// construction, and all sends share one transport.
class Webhook final : public Service {
 public:
  // The transport is configured from `webhook_`, not from the parameter, which has been moved from
  // by then. This relies on `webhook_` being declared before `transport_`, since members are
  // initialised in declaration order.
  Webhook(json options, WebhookOptions webhook)
      : options_(std::move(options)),
        webhook_(std::move(webhook)),
        transport_(std::make_shared<http::CurlTransport>(
            http::CurlOptions{.insecure = webhook_.insecure_skip_verify,
                              .timeout = webhook_.timeout,
                              .max_body_bytes = kMaxAnswerBytes})) {}

  const std::string& Kind() const override {
    // Static because the function returns a reference, which must not point to a local that is
    // gone.
    static const std::string kind = "webhook";
    return kind;
  }
  const json& Options() const override { return options_; }

  // Builds the request from the service's options, lets the template's section for this service
  // override parts of it, and turns both transport failures and statuses from 400 up into errors.
  errors::Status Send(const context::Context& ctx, const Notification& notification,
                      const Destination& destination) const override {
    http::Request req;
    req.method = "POST";
    req.url = webhook_.url;
    req.header = webhook_.headers;
    req.ctx = ctx;
    // Both branches yield a temporary, whose life the reference extends to the end of the
    // function. `mine` points into it below and depends on that.
    const json& section = notification.sections.is_object()
                              ? notification.sections.value("webhook", json::object())
                              : json::object();
    const json* mine = nullptr;
    if (section.is_object()) {
      if (auto it = section.find(destination.service); it != section.end() && it->is_object())
        mine = &*it;
    }
    if (mine) {
      if (auto m = jsonread::String(*mine, "method"); !m.empty()) req.method = m;
      // Joined as plain text with no slash added: "/api" plus "/apps/guestbook" gives
      // "/api/apps/guestbook".
      req.url += jsonread::String(*mine, "path");
      const json* body = jsonread::Find(*mine, "body");
      // A body that is an empty text is sent empty; one that is absent or not a text is replaced
      // by the message.
      req.body = body && body->is_string() ? body->get<std::string>() : notification.message;
    } else {
      req.body = notification.message;
    }
    auto resp = transport_->RoundTrip(req);
    if (!resp) {
      return errors::Fail(
          errors::Wrap(resp.error(), "failed to notify webhook {}", destination.service));
    }
    if (resp->status >= 400) {
      // substr also accepts a body shorter than the limit, or an empty one.
      std::string quoted = resp->body.substr(0, kQuotedAnswerBytes);
      return errors::Fail("webhook {} answered {} {}: {}", destination.service, resp->status,
                          http::StatusText(resp->status), quoted);
    }
    return {};
  }

 private:
  json options_;
  WebhookOptions webhook_;
  std::shared_ptr<http::CurlTransport> transport_;
};

}  // namespace

const std::vector<std::string>& ServiceKinds() {
  static const std::vector<std::string> kinds = {"email", "slack", "grafana", "opsgenie",
                                                 "webhook"};
  return kinds;
}

// Checks the kind before the type of the options for all kinds but webhook, so an unknown kind is
// reported as such whatever its options are.
errors::Result<std::shared_ptr<const Service>> NewService(std::string_view kind,
                                                          const json& options) {
  // Null becomes an empty object, so for a webhook it leads to "url is required" and for the
  // listed kinds it is accepted.
  json given = options.is_null() ? json::object() : options;
  if (kind == "webhook") {
    auto webhook = ReadWebhookOptions(given);
    if (!webhook) return std::unexpected(webhook.error());
    // `given` is moved only after it has been read; the parsed options hold their own copies of
    // its texts.
    return std::make_shared<Webhook>(std::move(given), std::move(*webhook));
  }
  const auto& kinds = ServiceKinds();
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
    return errors::Fail("unknown service kind {:?}", kind);
  if (!given.is_object()) return errors::Fail("{}: expected a map of options", kind);
  return std::make_shared<ListedService>(std::string(kind), std::move(given));
}

}  // namespace vuvedu::notifications
