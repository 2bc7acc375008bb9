/*
 * Turns the answer of an HTTP plugin into parameter sets. Each generation reads the config map,
 * resolves the token it refers to, builds a service client from both, asks it for objects and
 * converts these one by one. The generator itself holds just the Kubernetes client and the
 * namespace, so nothing it read is carried over to the next generation. The config map has to be
 * read first: that step also checks that there is a client and that the URL and token are present,
 * which the later steps rely on.
 */
#include "applicationset/generators/plugin.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "applicationset/services/plugin/plugin.h"
#include "applicationset/utils/json_values.h"
#include "applicationset/utils/secret_refs.h"
#include "platform/kube/dynamic.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/settings/record.h"

namespace vuvedu::applicationset::generators {

using nlohmann::json;
namespace plugin = ::vuvedu::applicationset::services::plugin;

namespace {

class PluginGenerator final : public Generator {
 public:
  PluginGenerator(std::shared_ptr<kube::DynamicClient> client, std::string ns)
      : client_(std::move(client)), namespace_(std::move(ns)) {}

  errors::Result<std::vector<json>> GenerateParams(const v1alpha1::ApplicationSetGenerator* entry,
                                                   const v1alpha1::ApplicationSet& appset,
                                                   const kube::DynamicClient*) const override {
    // The client argument is ignored; lookups go through the one given at construction.
    if (entry == nullptr || !entry->plugin) return errors::Fail(ErrEmptyAppSetGenerator());
    const v1alpha1::PluginGenerator& section = *entry->plugin;
    const context::Context ctx = context::Background();
    auto service = GetPluginFromGenerator(ctx, appset.metadata.name, section);
    if (!service) {
      return errors::Fail(
          gofmt::Errorf("error getting plugin from generator: %w", service.error()));
    }
    auto answer = (*service)->List(ctx, section.input.parameters);
    if (!answer) return errors::Fail(gofmt::Errorf("error listing params: %w", answer.error()));
    auto out = GenerateFromAnswer(section, appset, std::move(answer->output.parameters));
    if (!out) return errors::Fail(gofmt::Errorf("error generating params: %w", out.error()));
    return out;
  }

  duration::Duration GetRequeueAfter(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    // This tests for presence, not for a value above zero, so an explicit 0 gives a zero interval
    // instead of the 30 minutes.
    if (entry.plugin && entry.plugin->requeue_after_seconds) {
      return std::chrono::seconds(*entry.plugin->requeue_after_seconds);
    }
    return std::chrono::minutes(30);
  }

  const v1alpha1::ApplicationSetTemplate* GetTemplate(
      const v1alpha1::ApplicationSetGenerator& entry) const override {
    return entry.plugin ? &entry.plugin->template_ : nullptr;
  }

 private:
  errors::Result<std::unique_ptr<plugin::Service>> GetPluginFromGenerator(
      const context::Context& ctx, const std::string& appset_name,
      const v1alpha1::PluginGenerator& section) const {
    auto config = GetConfigMap(ctx, section.config_map_ref.name);
    if (!config) return errors::Fail(gofmt::Errorf("error fetching ConfigMap: %w", config.error()));
    // GetConfigMap has made sure that "token" and "baseUrl" are present and not empty, so the []
    // lookups here do not add blank entries.
    auto token = GetToken(ctx, (*config)["token"]);
    if (!token)
      return errors::Fail(gofmt::Errorf("error fetching Secret token: %w", token.error()));
    // Stays 0 when the config map sets no limit, which leaves the choice to the service client.
    int64_t timeout = 0;
    if (auto it = config->find("requestTimeout"); it != config->end()) {
      const std::string& text = it->second;
      // from_chars does not accept a leading "+", so it is stepped over: "+60" is read as 60.
      const char* first = text.data() + (!text.empty() && text.front() == '+' ? 1 : 0);
      auto [end, ec] = std::from_chars(first, text.data() + text.size(), timeout);
      // The end must be checked as well as the error code: "60s" parses as 60 but stops at the
      // "s", and is refused as invalid syntax. A number too large for 64 bits is reported as out
      // of range.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return errors::Fail(gofmt::Errorf(
            "error set requestTimeout : %w",
            errors::Error(gofmt::Sprintf(
                "parsing %q: %s", text,
                ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"))));
      }
    }
    auto service =
        plugin::NewPluginService(appset_name, (*config)["baseUrl"], std::move(*token), timeout);
    if (!service) {
      return errors::Fail(gofmt::Errorf("error initializing plugin client: %w", service.error()));
    }
    return service;
  }

  errors::Result<std::map<std::string, std::string>> GetConfigMap(const context::Context& ctx,
                                                                  const std::string& name) const {
    // A generator may be built without a client; the lack shows up here, as an error of the
    // generation.
    if (!client_) return errors::Fail("no Kubernetes client to read the config map with");
    auto got = client_->Resource(kube::kConfigMaps).Namespace(namespace_).Get(ctx, name);
    if (!got) return errors::Fail(got.error());
    std::map<std::string, std::string> data;
    const json& members = jsonread::Member(*got, "data");
    if (members.is_object()) {
      for (auto it = members.begin(); it != members.end(); ++it) {
        // Members that are not strings are dropped, so a numeric "token" counts as not found.
        if (it->is_string()) data[it.key()] = it->get<std::string>();
      }
    }
    // The [] lookup creates an empty string for a missing key, so missing and empty give the same
    // error. With both absent, "baseUrl" is the one reported.
    if (data["baseUrl"].empty()) return errors::Fail("baseUrl not found in ConfigMap");
    if (data["token"].empty()) return errors::Fail("token not found in ConfigMap");
    return data;
  }

  errors::Result<std::string> GetToken(const context::Context& ctx,
                                       const std::string& reference) const {
    // The empty test must come first, since front() on an empty string is undefined. A token
    // written out in the config map is refused; it has to be a reference.
    if (reference.empty() || reference.front() != '$') {
      return errors::Fail(gofmt::Errorf(
          "token is empty, or does not reference a secret key starting with '$': %v", reference));
    }
    auto [secret_name, key_ref] = plugin::ParseSecretKey(reference);
    // `client_` is not checked again, so this may run only after GetConfigMap has succeeded.
    auto secret = client_->Resource(kube::kSecrets).Namespace(namespace_).Get(ctx, secret_name);
    if (!secret) {
      return errors::Fail(gofmt::Errorf("error fetching secret %s/%s: %w", namespace_, secret_name,
                                        secret.error()));
    }
    std::map<std::string, std::string> values;
    const json& data = jsonread::Member(*secret, "data");
    if (data.is_object()) {
      for (auto it = data.begin(); it != data.end(); ++it) {
        if (auto value = utils::SecretData(*secret, it.key())) values[it.key()] = *value;
      }
    }
    // A key that the secret lacks is no error here: the reference text itself comes back and is
    // used as the token.
    return settings::ReplaceStringSecret(key_ref, values);
  }

  // Gives one set per object, in the plugin's order. The first object that fails ends the whole
  // call, so no partial list is returned.
  static errors::Result<std::vector<json>> GenerateFromAnswer(
      const v1alpha1::PluginGenerator& section, const v1alpha1::ApplicationSet& appset,
      std::vector<json> objects) {
    const bool go_template = appset.spec.go_template;
    const json input = {{"input", {{"parameters", json(section.input.parameters)}}}};
    std::vector<json> out;
    out.reserve(objects.size());
    for (json& object : objects) {
      // Numbers reach templates as doubles, whatever the plugin wrote.
      utils::NumbersToDoubles(object);
      json params;
      if (go_template) {
        // The object is kept nested as it is. It must be a JSON object, because the string-key
        // assignment below throws on a number or a list; the service's List refuses such answers
        // beforehand.
        params = std::move(object);
      } else {
        // Flat mode joins nested names and turns values into text: {"nested": {"deep": {"x":
        // true}}} becomes "nested.deep.x" = "true". As numbers are doubles by now, 1000000 comes
        // out as "1e+06".
        auto flat = FlattenParameters(object);
        if (!flat) return errors::Fail(flat.error());
        params = json::object();
        for (auto& [key, value] : *flat) params[key] = std::move(value);
      }
      // Set after the plugin's own fields, so a "generator" field in the answer is overwritten.
      params["generator"] = input;
      // Comes last because the values are templates over the finished set: with name "a", `who:
      // '{{name}}'` gives "values.who" = "a".
      if (auto st = AppendTemplatedValues(section.values, params, go_template,
                                          appset.spec.go_template_options);
          !st) {
        return errors::Fail(st.error());
      }
      out.push_back(std::move(params));
    }
    return out;
  }

  std::shared_ptr<kube::DynamicClient> client_;
  std::string namespace_;
};

}  // namespace

GeneratorPtr NewPluginGenerator(std::shared_ptr<kube::DynamicClient> client,
                                std::string namespace_) {
  return std::make_shared<PluginGenerator>(std::move(client), std::move(namespace_));
}

}  // namespace vuvedu::applicationset::generators
