/*
 * Turns an action on an application, application set, project or other resource into a log line
 * and a Kubernetes Event. The public methods reduce their object to an ObjectRef and a map of
 * extra fields and hand both to LogEvent, which does the checking and writing. The enabled reasons
 * are collected in the constructor and only read afterwards; an event whose reason is not among
 * them leaves nothing behind, not even the log line. Callers get no result, so a failed Event
 * shows up as an error in the log.
 */
#include "util/vorn/audit.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "util/context/context.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::vorn {

namespace {
constexpr char kGroup[] = "dovivudu.re";
constexpr char kVersion[] = "v1alpha1";

}  // namespace

// Callers fill this by position and every field is a string, so reordering the fields would
// compile and silently swap values.
struct AuditLogger::ObjectRef {
  std::string name, namespace_, resource_version, uid, group, version, kind;
};

AuditLogger::AuditLogger(std::shared_ptr<kube::DynamicClient> client, std::string namespace_,
                         std::string component, const std::vector<std::string>& enabled_reasons)
    : client_(std::move(client)),
      namespace_(std::move(namespace_)),
      component_(std::move(component)) {
  // Order matters: {"A", "none", "B"} enables nothing, and {"none", "all"} does too, because the
  // first keyword ends the loop. An empty list also enables nothing.
  for (const auto& reason : enabled_reasons) {
    if (reason == "all") {
      enabled_ = {"all"};
      break;
    }
    if (reason == "none") {
      enabled_.clear();
      break;
    }
    enabled_.insert(reason);
  }
}

bool AuditLogger::Enabled(const std::string& reason) const {
  return enabled_.contains("all") || enabled_.contains(reason);
}

void AuditLogger::LogAppEvent(const v1alpha1::Application& app, const EventInfo& info,
                              const std::string& message, const std::string& user,
                              const std::map<std::string, std::string>& event_labels) const {
  // These fields end up both in the log line and in the Event's annotations. An empty user is left
  // out and not recorded as blank.
  std::map<std::string, std::string> fields = {{"dest-server", app.spec.destination.server},
                                               {"dest-namespace", app.spec.destination.namespace_}};
  if (!user.empty()) fields["user"] = user;
  LogEvent({app.metadata.name, app.metadata.namespace_, app.metadata.resource_version,
            app.metadata.uid, kGroup, kVersion, "Application"},
           info, message, std::move(fields), event_labels);
}

void AuditLogger::LogAppSetEvent(const v1alpha1::ApplicationSet& set, const EventInfo& info,
                                 const std::string& message, const std::string& user) const {
  std::map<std::string, std::string> fields;
  if (!user.empty()) fields["user"] = user;
  LogEvent({set.metadata.name, set.metadata.namespace_, set.metadata.resource_version,
            set.metadata.uid, kGroup, kVersion, "ApplicationSet"},
           info, message, std::move(fields), {});
}

void AuditLogger::LogResourceEvent(const v1alpha1::ResourceNode& node, const EventInfo& info,
                                   const std::string& message, const std::string& user) const {
  std::map<std::string, std::string> fields;
  if (!user.empty()) fields["user"] = user;
  // Unlike the other callers, this one takes group, version and kind from the resource itself; the
  // resource version comes from the node, not from its reference.
  const auto& ref = node.resource_ref;
  LogEvent(
      {ref.name, ref.namespace_, node.resource_version, ref.uid, ref.group, ref.version, ref.kind},
      info, message, std::move(fields), {});
}

void AuditLogger::LogAppProjEvent(const v1alpha1::AppProject& project, const EventInfo& info,
                                  const std::string& message, const std::string& user) const {
  std::map<std::string, std::string> fields;
  if (!user.empty()) fields["user"] = user;
  LogEvent({project.metadata.name, project.metadata.namespace_, project.metadata.resource_version,
            project.metadata.uid, kGroup, kVersion, "AppProject"},
           info, message, std::move(fields), {});
}

void AuditLogger::LogEvent(const ObjectRef& object, const EventInfo& info,
                           const std::string& message, std::map<std::string, std::string> fields,
                           const std::map<std::string, std::string>& event_labels) const {
  if (!Enabled(info.reason)) return;
  log::Fields log_fields = {{"type", info.type}, {"reason", info.reason}};
  // Extra fields are copied last, so one called "type" or "reason" would replace the event's own
  // value in the log line.
  for (const auto& [k, v] : fields) log_fields[k] = v;
  const char* name_key = object.kind == "Application"  ? "application"
                         : object.kind == "AppProject" ? "project"
                                                       : "name";
  log_fields[name_key] = object.name;
  // The entry is fixed here, before "resource-namespace" is added below, so that field appears in
  // the annotations but not in the log line.
  auto entry = log::WithFields(log_fields);

  auto now = std::chrono::system_clock::now();
  std::string event_namespace = object.namespace_;
  // Events about other kinds are gathered in the logger's own namespace, and the resource's real
  // namespace is kept as an annotation. The choice goes by kind alone, not by group.
  if (object.kind != "Application" && object.kind != "AppProject" &&
      object.kind != "ApplicationSet") {
    event_namespace = namespace_;
    fields["resource-namespace"] = object.namespace_;
  }
  // The hexadecimal time keeps names of repeated events on one object apart: a count of 255 would
  // give "guestbook.ff".
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::string stamp = duration::FormatRFC3339(now);
  // Each call creates a new Event with a count of 1 and equal first and last times; earlier ones
  // are not updated. For a core resource with an empty group, the involved object's apiVersion is
  // just "v1", otherwise it is joined as in "apps/v1".
  nlohmann::json event = {
      {"apiVersion", "v1"},
      {"kind", "Event"},
      {"metadata",
       {{"name", gofmt::Sprintf("%v.%x", object.name, nanos)},
        {"namespace", event_namespace},
        {"labels", event_labels},
        {"annotations", fields}}},
      {"source", {{"component", component_}}},
      {"involvedObject",
       {{"kind", object.kind},
        {"name", object.name},
        {"namespace", object.namespace_},
        {"resourceVersion", object.resource_version},
        {"apiVersion", object.group.empty() ? object.version : object.group + "/" + object.version},
        {"uid", object.uid}}},
      {"firstTimestamp", stamp},
      {"lastTimestamp", stamp},
      {"count", 1},
      {"message", message},
      {"type", info.type},
      {"reason", info.reason},
  };
  if (event_labels.empty()) event["metadata"].erase("labels");
  // Logged before the API call, so the action is on record even if creating the Event fails.
  entry.Info(message);
  // The background context keeps the Event from being dropped when the user's request ends, but
  // the caller still waits for the call to return.
  auto created = client_->Resource({"", "v1", "events"})
                     .Namespace(event_namespace)
                     .Create(context::Background(), event);
  if (!created) entry.Errorf("Unable to create audit event: %v", created.error());
}

}  // namespace vuvedu::vorn
