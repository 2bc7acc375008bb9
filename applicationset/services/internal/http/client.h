// The small JSON-over-HTTP client of the plugin generator: requests with a JSON body to a base
// URL, a bearer token, and answers decoded as JSON (numbers as they are written; callers that
// need doubles convert).
//
//   auto client = internal::http::NewClient("http://plugin.example.com",
//                                           {internal::http::WithToken(token),
//                                            internal::http::WithTimeout(10)});
//   auto req = (*client)->NewRequestWithContext(ctx, "POST", "api/v1/getparams.execute", &body);
//   nlohmann::json answer;
//   auto resp = (*client)->Do(*req, &answer);   // a status outside 2xx is an error
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::applicationset::services::internal::http {

namespace nethttp = ::vuvedu::http;

class Client;

// Changes a new client; an error stops NewClient.
using ClientOption = std::function<errors::Status(Client&)>;

class Client {
 public:
  // The request of `method` to the base URL followed directly by `path` (a "/" is first
  // appended to the base URL, for good, when it lacks one). With a body: the body as JSON text
  // and one newline, "Content-Type: application/json". "Authorization: Bearer <token>" when a
  // token is set, "User-Agent" when one is set.
  errors::Result<nethttp::Request> NewRequestWithContext(const context::Context& ctx,
                                                         const std::string& method,
                                                         const std::string& path,
                                                         const nlohmann::json* body);

  // Sends `request` within the time limit. A transport failure (the time limit, a body past
  // 200 MiB) is returned as it is; a status outside 2xx is CheckResponse's error. With
  // `destination`, the body is decoded into it as one JSON value; an empty body leaves it as
  // it was, and text that is not JSON fails with "<parser message>: <body>".
  errors::Result<nethttp::Response> Do(nethttp::Request& request, nlohmann::json* destination);

  const std::string& base_url() const { return base_url_; }
  std::chrono::seconds timeout() const { return timeout_; }

  std::string user_agent = "vuvedu-applicationset";

 private:
  friend errors::Result<std::unique_ptr<Client>> NewClient(
      std::string base_url, const std::vector<ClientOption>& options);
  friend ClientOption WithToken(std::string token);
  friend ClientOption WithTimeout(int64_t seconds);

  std::string base_url_;
  std::string token_;
  std::chrono::seconds timeout_{30};
};

// A client for `base_url` with the user agent "vuvedu-applicationset" and a 30-second time
// limit, then `options` in order.
errors::Result<std::unique_ptr<Client>> NewClient(std::string base_url,
                                                  const std::vector<ClientOption>& options = {});

// Sends "Authorization: Bearer <token>".
ClientOption WithToken(std::string token);
// The time limit of each request, in seconds.
ClientOption WithTimeout(int64_t seconds);

// No error for a status from 200 to 299. Otherwise "API error with status code %d: %s" with the
// body's "message" when it is a JSON object holding that text, else its "error" text, else ""
// for other objects; a body that is not a JSON object is quoted whole.
errors::Status CheckResponse(const nethttp::Response& response);

}  // namespace vuvedu::applicationset::services::internal::http
