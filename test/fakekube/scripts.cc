/*
 * Gives the fake cluster behaviour beyond its object store in two ways. The free functions
 * register reactors with the Api; each looks at a request and either answers it or returns nullopt
 * to leave it to the rest of the Api. The token controller works from its own thread instead: it
 * polls the stored secrets about every 10 ms and writes changes back through Update. It keeps only
 * a reference to the Api, which therefore has to outlive it.
 */
#include "test/fakekube/scripts.h"

#include "util/base64/base64.h"

namespace vuvedu::fakekube {

using nlohmann::json;

void ScriptAccessReviews(Api& api, std::function<bool(const json& attributes)> allow) {
  api.AddReactor([allow = std::move(allow)](const Request& request) -> std::optional<Response> {
    if (request.method != "POST" || !request.path.ends_with("/selfsubjectaccessreviews")) {
      return std::nullopt;
    }
    // With exceptions off, a malformed body gives a discarded value, which the object check below
    // turns away like any other non-object.
    json review = json::parse(request.body, nullptr, false);
    if (!review.is_object()) return std::nullopt;  // the store answers with its own error
    json attributes =
        review.value("spec", json::object()).value("resourceAttributes", json::object());
    review["status"] = {{"allowed", allow(attributes)}};
    return Response{.status = 201, .body = review.dump()};
  });
}

void ServePath(Api& api, std::string path, int status) {
  api.AddReactor([path = std::move(path),
                  status](const Request& request) -> std::optional<Response> {
    if (request.method != "GET" || request.path != path) return std::nullopt;
    return Response{.status = status, .content_type = "text/plain", .body = "served by the fake\n"};
  });
}

TokenController::TokenController(Api& api, std::optional<std::chrono::milliseconds> delay)
    : api_(api), delay_(delay) {
  // Started in the constructor's body, when all members are built, because Tick uses them from
  // this thread. Only this thread touches seen_, so it needs no lock.
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

TokenController::~TokenController() {
  thread_.request_stop();
  // The join comes before any member is destroyed, as a Tick may still be using them; it waits for
  // at most the rest of one tick and its sleep.
  if (thread_.joinable()) thread_.join();
}

std::string TokenController::TokenFor(const std::string& ns, const std::string& secret,
                                      const std::string& account, const std::string& uid) {
  json header = {{"alg", "none"}, {"typ", "JWT"}};
  json claims = {{"iss", "kubernetes/serviceaccount"},
                 {"kubernetes.io/serviceaccount/namespace", ns},
                 {"kubernetes.io/serviceaccount/secret.name", secret},
                 {"kubernetes.io/serviceaccount/service-account.name", account},
                 {"kubernetes.io/serviceaccount/service-account.uid", uid},
                 {"sub", "system:serviceaccount:" + ns + ":" + account}};
  return base64::EncodeRawURL(header.dump()) + "." + base64::EncodeRawURL(claims.dump()) + ".fake";
}

void TokenController::Tick() {
  if (!delay_) return;
  auto now = std::chrono::steady_clock::now();
  // Each secret is a copy, so the edits below reach the store only through Update.
  for (json secret : api_.List("secrets")) {
    if (secret.value("type", "") != "kubernetes.io/service-account-token") continue;
    json& data = secret["data"];
    if (data.is_object() && data.contains("token")) continue;
    json& md = secret["metadata"];
    // try_emplace keeps the time of the first sighting. With a delay of 300 ms, ticks skip the
    // secret until 300 ms after that time; with 0 ms the first tick already goes on.
    auto [it, fresh] = seen_.try_emplace(md.value("uid", ""), now);
    if (now - it->second < *delay_) continue;
    std::string ns = md.value("namespace", "");
    std::string account =
        md.value("annotations", json::object()).value("kubernetes.io/service-account.name", "");
    json sa = api_.Get("v1", "ServiceAccount", ns, account);
    // Without a stored account the uid stays empty: the annotation is left out, but the token is
    // still written, with an empty uid claim.
    std::string uid = sa.is_object() ? sa["metadata"].value("uid", "") : "";
    if (!uid.empty()) md["annotations"]["kubernetes.io/service-account.uid"] = uid;
    if (!data.is_object()) data = json::object();
    // Secret data holds base64, so a reader decodes this once to get the JWT, whose parts are
    // base64url themselves.
    data["token"] = base64::Encode(TokenFor(ns, md.value("name", ""), account, uid));
    data["namespace"] = base64::Encode(ns);
    data["ca.crt"] =
        base64::Encode("-----BEGIN CERTIFICATE-----\nfake\n-----END CERTIFICATE-----\n");
    api_.Update(secret);  // a conflict with a concurrent writer is tried again on the next tick
  }
}

}  // namespace vuvedu::fakekube
