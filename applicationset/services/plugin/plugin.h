// The plugin protocol of application sets: one POST of the set's name and input parameters to
// "<base URL>/api/v1/getparams.execute", answered with the parameter sets.
//
//   request:  {"applicationSetName": "set", "input": {"parameters": {"env": "prod"}}}
//   answer:   {"output": {"parameters": [{"cluster": "a"}, {"cluster": "b"}]}}
//
//   auto service = plugin::NewPluginService("set", "http://plugin:4355", token, 0);
//   auto answer = (*service)->List(ctx, input_parameters);   // answer->output.parameters
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "applicationset/services/internal/http/client.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::applicationset::services::plugin {

struct Output {
  // One object per parameter set.
  std::vector<nlohmann::json> parameters;
};

struct ServiceResponse {
  Output output;
};

class Service {
 public:
  Service(std::unique_ptr<internal::http::Client> client, std::string appset_name)
      : client_(std::move(client)), appset_name_(std::move(appset_name)) {}

  // Sends the request and decodes the answer; an empty answer has no parameter sets. Errors:
  // "NewRequest returned unexpected error: %w", "error get api '%s': %w" (the set's name)
  // around the client's errors, an answer whose output parameters are not a list of objects.
  errors::Result<ServiceResponse> List(const context::Context& ctx,
                                       const std::map<std::string, nlohmann::json>& parameters);

  const internal::http::Client& client() const { return *client_; }

 private:
  std::unique_ptr<internal::http::Client> client_;
  std::string appset_name_;
};

// A service for the set `appset_name` at `base_url`, sending `token` as a bearer token, each
// request within `timeout_seconds` (0: the client's 30 seconds). Error: "error creating plugin
// client: %w".
errors::Result<std::unique_ptr<Service>> NewPluginService(std::string appset_name,
                                                          std::string base_url, std::string token,
                                                          int64_t timeout_seconds);

// The secret and key reference of a token reference: "$key" names the key of "vuvedu-secret"
// (the reference comes back whole); "$secret:key" names the secret "secret" and the reference
// "$key" (parts after a second ":" are ignored).
std::pair<std::string, std::string> ParseSecretKey(const std::string& reference);

}  // namespace vuvedu::applicationset::services::plugin
