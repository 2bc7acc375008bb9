/*
 * Asks a plugin for parameter sets and checks the shape of its answer. NewPluginService prepares
 * the HTTP client with token and time limit, and List sends one POST through it and copies the
 * sets out of the decoded JSON. ParseSecretKey stands apart from that exchange and only splits the
 * text of a token reference.
 */
#include "applicationset/services/plugin/plugin.h"

#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::services::plugin {

using nlohmann::json;

errors::Result<std::unique_ptr<Service>> NewPluginService(std::string appset_name,
                                                          std::string base_url, std::string token,
                                                          int64_t timeout_seconds) {
  std::vector<internal::http::ClientOption> options = {internal::http::WithToken(std::move(token))};
  // With 0 no option is added and the client keeps its own default; a negative value is passed on
  // and makes NewClient fail.
  if (timeout_seconds != 0) options.push_back(internal::http::WithTimeout(timeout_seconds));
  auto client = internal::http::NewClient(std::move(base_url), options);
  if (!client)
    return errors::Fail(gofmt::Errorf("error creating plugin client: %w", client.error()));
  return std::make_unique<Service>(std::move(*client), std::move(appset_name));
}

errors::Result<ServiceResponse> Service::List(const context::Context& ctx,
                                              const std::map<std::string, json>& parameters) {
  json input = json::object();
  // Without parameters the key is left out, so the body holds "input": {}.
  if (!parameters.empty()) input["parameters"] = json(parameters);
  const json body = {{"applicationSetName", appset_name_}, {"input", std::move(input)}};
  auto request = client_->NewRequestWithContext(ctx, "POST", "api/v1/getparams.execute", &body);
  if (!request) {
    return errors::Fail(gofmt::Errorf("NewRequest returned unexpected error: %w", request.error()));
  }
  json answer;
  auto response = client_->Do(*request, &answer);
  if (!response) {
    return errors::Fail(gofmt::Errorf("error get api '%s': %w", appset_name_, response.error()));
  }
  ServiceResponse out;
  // Still null when the body was empty, because Do leaves it untouched then.
  if (answer.is_null()) return out;
  // On an object, operator[] adds a null "output" when there is none, so a missing output and a
  // null one are treated alike below.
  const json* output = answer.is_object() ? &answer["output"] : nullptr;
  const json* params = output != nullptr && output->is_object() && output->contains("parameters")
                           ? &(*output)["parameters"]
                           : nullptr;
  auto malformed = [&] {
    return errors::Fail(gofmt::Errorf(
        "error get api '%s': the answer's output.parameters is not a list of objects: %s",
        appset_name_, response->body));
  };
  // {"output": 3} and a top-level list are refused, while {} and {"output": null} go on and give
  // no sets.
  if (!answer.is_object() || (output != nullptr && !output->is_null() && !output->is_object())) {
    return malformed();
  }
  if (params == nullptr || params->is_null()) return out;
  if (!params->is_array()) return malformed();
  for (const json& item : *params) {
    // One item of another type rejects the whole answer, including the sets already copied.
    if (!item.is_object()) return malformed();
    out.output.parameters.push_back(item);
  }
  return out;
}

std::pair<std::string, std::string> ParseSecretKey(const std::string& reference) {
  const size_t colon = reference.find(':');
  if (colon == std::string::npos) return {"vuvedu-secret", reference};
  std::string secret = reference.substr(0, colon);
  if (!secret.empty() && secret.front() == '$') secret.erase(0, 1);
  const size_t next = reference.find(':', colon + 1);
  // For "$secret:key:extra" the colons are at 7 and 11, so 3 characters from position 8 are taken
  // and the result is {"secret", "$key"}.
  return {secret, "$" + reference.substr(colon + 1, next == std::string::npos ? std::string::npos
                                                                              : next - colon - 1)};
}

}  // namespace vuvedu::applicationset::services::plugin
