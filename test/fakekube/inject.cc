/*
 * Builds reactors that answer matching requests with an error Status and return nullopt for the
 * rest, which lets the request go on to later reactors and the store.
 */
#include "test/fakekube/inject.h"

#include <atomic>
#include <memory>

#include "platform/kube/status.h"

namespace vuvedu::fakekube {

Api::Reactor FailRequests(std::string method, std::string path, std::string_view reason,
                          int times) {
  // Copies of the reactor share this count; a plain atomic member would make the lambda
  // uncopyable, which std::function does not accept.
  auto left = std::make_shared<std::atomic<int>>(times);
  std::string why(reason);
  return [method = std::move(method), path = std::move(path), why,
          left](const Request& request) -> std::optional<Response> {
    if ((!method.empty() && request.method != method) || request.path != path) return std::nullopt;
    if (left->load() == 0) return std::nullopt;
    // With `times` 2 the count goes 2, 1, 0 and then requests pass; -1 is never decremented, so it
    // never runs out.
    if (left->load() > 0) --*left;
    int code = kube::HTTPStatusForReason(why);
    std::string message = why + " injected for " + request.method + " " + request.path;
    return Response{code, "application/json", kube::StatusBody(code, why, message).dump()};
  };
}

Api::Reactor FailGroupVersion(const std::string& group_version) {
  std::string path = "/apis/" + group_version;
  return [path](const Request& request) -> std::optional<Response> {
    // Both spellings of the discovery path match, but longer paths, such as those of the group's
    // resources, pass through.
    if (request.path != path && request.path != path + "/") return std::nullopt;
    return Response{503, "application/json",
                    kube::StatusBody(503, kube::reason::kServiceUnavailable,
                                     "the server is currently unable to handle the request")
                        .dump()};
  };
}

}  // namespace vuvedu::fakekube
