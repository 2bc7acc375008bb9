// The host context as the instance commands see it.
//
// The instance commands take no server, kubeconfig or namespace on their command line: they work
// in the host tool's current context of the HQZ type ("quorvane"). A namespace context stands
// for one Ostrel namespace of one QMV-A project and names its primary (tenant-wide) context; a
// primary context lists its related contexts. The distinction lives in the host context's
// additional metadata:
//
//   auto host = utils::GetActiveContext();
//   if (!host) return host.error();
//   auto ctx = utils::NewAndCheckHQZContext(*host, utils::kScopeNamespace);
//   if (!ctx) return gofmt::Errorf("get current context failed: %w", ctx.error());
//   auto& ns = static_cast<utils::NamespacePluginContext&>(**ctx);
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/v1alpha1/meta.h"
#include "runtime/config/types/client_config.h"
#include "util/errors/errors.h"

namespace vuvedu::utils {

inline constexpr std::string_view kScopeNamespace = "namespace";
inline constexpr std::string_view kScopePrimary = "primary";
// The host context type of HQZ contexts.
inline constexpr std::string_view kHQZContextType = "quorvane";

// What every plugin context holds.
struct PluginContext {
  types::Context context;        // the host context record itself
  std::string name;              // also the kubeconfig context name
  std::string server;            // the cluster options' endpoint
  std::string kube_config_path;  // the cluster options' kubeconfig path
};

class PluginContextIF {
 public:
  virtual ~PluginContextIF() = default;
  virtual const PluginContext& Base() const = 0;
  // "namespace" or "primary".
  virtual std::string ScopeType() const = 0;
};

class NamespacePluginContext : public PluginContextIF {
 public:
  const PluginContext& Base() const override { return base; }
  std::string ScopeType() const override { return std::string(kScopeNamespace); }

  PluginContext base;
  std::string namespace_;      // "namespaceName": the Ostrel namespace
  std::string project;         // "projectName": the QMV-A project
  std::string parent_context;  // "parentContextName": the primary context's name
};

class PrimaryPluginContext : public PluginContextIF {
 public:
  const PluginContext& Base() const override { return base; }
  std::string ScopeType() const override { return std::string(kScopePrimary); }

  PluginContext base;
  nlohmann::json related_contexts;  // "relatedContexts": a list, kept as read
  std::string tenant;               // "tenantName"
};

// The host configuration's current "quorvane" context.
errors::Result<types::Context> GetActiveContext();

// Checks the context's type, then builds its plugin context and checks its scope:
// "context type error,current context type is: %s. should be %s" and "not a HQZ %s context".
errors::Result<std::unique_ptr<PluginContextIF>> NewAndCheckHQZContext(const types::Context& ctx,
                                                                       std::string_view scope);

// A namespace context when the metadata holds "parentContextName", a primary one when it holds
// "relatedContexts"; else "not a HQZ primary context or a namespace context".
errors::Result<std::unique_ptr<PluginContextIF>> NewPluginContext(const types::Context& ctx);

// Fills `target` from a YAML file ("read file error: %w", "unmarshal yaml error: %w").
errors::Status LoadFromYAML(api::v1alpha1::Object& target, const std::string& path);

// Go's name of a decoded YAML value's type for messages ("string", "int", "[]interface {}").
std::string GoTypeName(const nlohmann::json& value);

}  // namespace vuvedu::utils
