/*
 * Turns a host context record into a typed plugin context, judging its kind by which keys its
 * additional metadata holds. NewAndCheckHQZContext checks the record's type, has NewPluginContext
 * build the object, and then compares its scope with the one the caller wants. The metadata
 * helpers report a missing key and a wrongly typed value as different errors, using Go type names.
 * LoadFromYAML stands apart and fills an API object from a file.
 */
#include "pkg/utils/plugin_context.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/config/config.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/yaml/yaml.h"

namespace vuvedu::utils {
namespace {

// A key that holds null counts as present, so it fails with "must be a string, got <nil>" and not
// with "can not get".
errors::Result<std::string> MetadataText(const nlohmann::json& metadata, const char* key) {
  auto it = metadata.is_object() ? metadata.find(key) : metadata.end();
  if (!metadata.is_object() || it == metadata.end()) {
    return errors::Fail("can not get {} from context", key);
  }
  if (!it->is_string()) {
    return errors::Fail("{} must be a string, got {}", key, GoTypeName(*it));
  }
  return it->get<std::string>();
}

bool HasKey(const nlohmann::json& metadata, const char* key) {
  return metadata.is_object() && metadata.contains(key);
}

}  // namespace

std::string GoTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    // The JSON library stores signed and unsigned integers as separate kinds; both are "int" here,
    // so 5 and -5 read the same in messages.
    case nlohmann::json::value_t::number_unsigned:
      return "int";
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    default:
      return "[]uint8";
  }
}

errors::Result<types::Context> GetActiveContext() {
  return runtime::config::GetActiveContext(kHQZContextType);
}

errors::Result<std::unique_ptr<PluginContextIF>> NewAndCheckHQZContext(const types::Context& ctx,
                                                                       std::string_view scope) {
  if (ctx.context_type != kHQZContextType) {
    return errors::Fail("context type error,current context type is: {}. should be {}",
                        ctx.context_type, kHQZContextType);
  }
  auto plugin = NewPluginContext(ctx);
  if (!plugin) return plugin;
  // Callers rely on this test when they static_cast the result to the class of the scope they
  // asked for.
  if ((*plugin)->ScopeType() != scope) return errors::Fail("not a HQZ {} context", scope);
  return plugin;
}

errors::Result<std::unique_ptr<PluginContextIF>> NewPluginContext(const types::Context& ctx) {
  PluginContext base{ctx, ctx.name, "", ""};
  // Without cluster options the server and kubeconfig path stay empty, and that is not an error
  // here.
  if (ctx.cluster_opts) {
    base.server = ctx.cluster_opts->endpoint;
    base.kube_config_path = ctx.cluster_opts->path;
  }
  const nlohmann::json& metadata = ctx.additional_metadata;
  // Tested first, so metadata with both "parentContextName" and "relatedContexts" gives a
  // namespace context. From here on all three texts are required, and the first one missing
  // decides the error.
  if (HasKey(metadata, "parentContextName")) {
    auto out = std::make_unique<NamespacePluginContext>();
    out->base = std::move(base);
    auto ns = MetadataText(metadata, "namespaceName");
    if (!ns) return std::unexpected(ns.error());
    auto project = MetadataText(metadata, "projectName");
    if (!project) return std::unexpected(project.error());
    auto parent = MetadataText(metadata, "parentContextName");
    if (!parent) return std::unexpected(parent.error());
    out->namespace_ = *ns;
    out->project = *project;
    out->parent_context = *parent;
    return out;
  }
  if (HasKey(metadata, "relatedContexts")) {
    auto out = std::make_unique<PrimaryPluginContext>();
    out->base = std::move(base);
    // Indexing a const JSON object requires the key to exist, which the HasKey test above
    // guarantees.
    const nlohmann::json& related = metadata["relatedContexts"];
    if (!related.is_array()) {
      // The doubled braces are format escapes, so the message reads "[]interface{}".
      return errors::Fail("relatedContexts must be []interface{{}}, got {}", GoTypeName(related));
    }
    out->related_contexts = related;
    auto tenant = MetadataText(metadata, "tenantName");
    if (!tenant) return std::unexpected(tenant.error());
    out->tenant = *tenant;
    return out;
  }
  return errors::Fail("not a HQZ primary context or a namespace context");
}

errors::Status LoadFromYAML(api::v1alpha1::Object& target, const std::string& path) {
  auto text = io::ReadFile(path);
  if (!text) return std::unexpected(errors::Wrap(text.error(), "read file error"));
  auto value = yaml::ParseYAML(*text);
  if (!value) return std::unexpected(errors::Wrap(value.error(), "unmarshal yaml error"));
  // A document that parses to null counts as success and leaves the target as it was, without
  // calling FromJSON.
  if (value->is_null()) return {};
  if (auto st = target.FromJSON(*value); !st) {
    return std::unexpected(errors::Wrap(st.error(), "unmarshal yaml error"));
  }
  return {};
}

}  // namespace vuvedu::utils
