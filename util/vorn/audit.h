// Records what users do to applications, application sets, projects and application resources:
// each event is one log line and, when its reason is enabled, one core/v1 Event.
//
//   vorn::AuditLogger audit(client, "vorn", "api-server", {"all"});
//   audit.LogAppEvent(app, {.type = "Normal", .reason = "OperationStarted"}, "sync started", "ana",
//                     labels);
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/types.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::vorn {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

struct EventInfo {
  std::string type;  // Kubernetes event type: "Normal", "Warning"
  std::string reason;
};

class AuditLogger {
 public:
  // `enabled_reasons` is read in order: "all" enables every reason, "none" disables all, and
  // either ends the list; other entries enable that reason. Events about objects other than
  // applications, application sets and projects are created in `namespace_`.
  AuditLogger(std::shared_ptr<kube::DynamicClient> client, std::string namespace_,
              std::string component, const std::vector<std::string>& enabled_reasons);

  void LogAppEvent(const v1alpha1::Application& app, const EventInfo& info,
                   const std::string& message, const std::string& user,
                   const std::map<std::string, std::string>& event_labels) const;
  void LogAppSetEvent(const v1alpha1::ApplicationSet& set, const EventInfo& info,
                      const std::string& message, const std::string& user) const;
  void LogResourceEvent(const v1alpha1::ResourceNode& node, const EventInfo& info,
                        const std::string& message, const std::string& user) const;
  void LogAppProjEvent(const v1alpha1::AppProject& project, const EventInfo& info,
                       const std::string& message, const std::string& user) const;

 private:
  struct ObjectRef;
  bool Enabled(const std::string& reason) const;
  void LogEvent(const ObjectRef& object, const EventInfo& info, const std::string& message,
                std::map<std::string, std::string> fields,
                const std::map<std::string, std::string>& event_labels) const;

  std::shared_ptr<kube::DynamicClient> client_;
  std::string namespace_;
  std::string component_;
  std::set<std::string> enabled_;
};

}  // namespace vuvedu::vorn
