#include "server/root_path.h"

#include <memory>

namespace vuvedu::server {

namespace {

std::string TrimRootSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

httpserver::Handler WithRootPath(httpserver::Handler next, std::string_view root_path,
                                 healthz::Check check) {
  if (root_path.empty()) return next;
  const std::string prefix = "/" + TrimRootSlashes(root_path);
  auto mux = std::make_shared<httpserver::ServeMux>();
  mux->Handle(prefix + "/", [prefix, next = std::move(next)](const httpserver::Request& request,
                                                             httpserver::Response& response) {
    httpserver::Request inner = request;
    inner.path = request.path.substr(prefix.size());
    inner.target = request.target.substr(prefix.size());
    next(inner, response);
  });
  mux->Handle(prefix, [prefix](const httpserver::Request& request, httpserver::Response& response) {
    response.status = 301;
    std::string location = prefix + "/";
    if (!request.query.empty()) location += "?" + request.query;
    response.header["Location"] = {location};
  });
  healthz::ServeHealthCheck(*mux, std::move(check));
  return [mux](const httpserver::Request& request, httpserver::Response& response) {
    mux->Serve(request, response);
  };
}

httpserver::Handler RedirectToHTTPS(std::string root_path) {
  return [root = TrimRootSlashes(root_path)](const httpserver::Request& request,
                                             httpserver::Response& response) {
    std::string target = "https://" + http::HeaderGet(request.header, "Host");
    if (!root.empty()) {
      const std::string prefix = "/" + root;
      if (!request.path.starts_with(prefix)) target += prefix;
    }
    target += request.path;
    if (!request.query.empty()) target += "?" + request.query;
    response.status = 307;
    response.header["Location"] = {target};
  };
}

}  // namespace vuvedu::server
