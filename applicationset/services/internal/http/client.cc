/*
 * Builds JSON requests, sends them and turns the answers into JSON or errors. NewClient applies
 * the options to a fresh client; NewRequestWithContext then joins the URL and sets the body and
 * headers, and Do sends the result. Do passes each response through CheckResponse before it looks
 * at the body, so only the body of a 2xx answer reaches the caller's JSON value.
 */
#include "applicationset/services/internal/http/client.h"

#include <nlohmann/json.hpp>

#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::applicationset::services::internal::http {

using nlohmann::json;

errors::Result<std::unique_ptr<Client>> NewClient(std::string base_url,
                                                  const std::vector<ClientOption>& options) {
  auto client = std::make_unique<Client>();
  client->base_url_ = std::move(base_url);
  // Options run in order, so a later one overrides an earlier one for the same setting; the first
  // error discards the client.
  for (const ClientOption& option : options) {
    if (auto st = option(*client); !st) return errors::Fail(st.error());
  }
  return client;
}

ClientOption WithToken(std::string token) {
  return [token = std::move(token)](Client& c) -> errors::Status {
    // Copied, not moved: the same option may be applied to more than one client.
    c.token_ = token;
    return {};
  };
}

// The range check runs when NewClient applies the option, not when the option is made, so a
// negative value comes out as NewClient's error.
ClientOption WithTimeout(int64_t seconds) {
  return [seconds](Client& c) -> errors::Status {
    if (seconds < 0) {
      return errors::Fail(gofmt::Errorf("a time limit of %d seconds is negative", seconds));
    }
    c.timeout_ = std::chrono::seconds(seconds);
    return {};
  };
}

errors::Result<nethttp::Request> Client::NewRequestWithContext(const context::Context& ctx,
                                                               const std::string& method,
                                                               const std::string& path,
                                                               const json* body) {
  // An empty base URL becomes "/". The path is not trimmed, so one with its own leading slash
  // would give two.
  if (base_url_.empty() || base_url_.back() != '/') base_url_ += '/';
  nethttp::Request request{.method = method, .url = base_url_ + path, .ctx = ctx};
  if (body != nullptr) {
    // Written as it is: no escaping of "<", ">" or "&".
    request.body = body->dump() + "\n";
    request.header["Content-Type"] = {"application/json"};
  }
  if (!token_.empty()) request.header["Authorization"] = {"Bearer " + token_};
  if (!user_agent.empty()) request.header["User-Agent"] = {user_agent};
  return request;
}

errors::Result<nethttp::Response> Client::Do(nethttp::Request& request, json* destination) {
  nethttp::CurlOptions options;
  options.timeout = timeout_;
  // A plugin may think for as long as the time limit allows before it answers.
  options.idle_timeout = std::max(timeout_, nethttp::kIdleTimeout);
  nethttp::CurlTransport transport(options);
  auto response = transport.RoundTrip(request);
  if (!response) return errors::Fail(response.error());
  if (auto st = CheckResponse(*response); !st) return errors::Fail(st.error());
  if (destination == nullptr) return response;
  // A body of nothing but whitespace counts as empty. The caller's value then keeps what it held,
  // so a caller that starts with null can tell that no JSON came.
  if (response->body.find_first_not_of(" \t\r\n") == std::string::npos) return response;
  auto decoded = jsonread::Parse(response->body);
  if (!decoded) {
    return errors::Fail(gofmt::Errorf("%s: %s", decoded.error().message(), response->body));
  }
  *destination = std::move(*decoded);
  return response;
}

errors::Status CheckResponse(const nethttp::Response& response) {
  if (response.status >= 200 && response.status <= 299) return {};
  std::string message = response.body;
  auto decoded = jsonread::Parse(response.body);
  if (decoded && decoded->is_object()) {
    const json* text = jsonread::Find(*decoded, "message");
    if (text == nullptr || !text->is_string()) text = jsonread::Find(*decoded, "error");
    // For {"message": 3, "error": "boom"} the number is passed over and "boom" is used; {"other":
    // "x"} gives an empty text, not the body.
    message = text != nullptr && text->is_string() ? text->get<std::string>() : "";
  }
  return errors::Fail(gofmt::Errorf("API error with status code %d: %s", response.status, message));
}

}  // namespace vuvedu::applicationset::services::internal::http
