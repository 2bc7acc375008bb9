// The mark that names the application owning a resource: the instance label, the tracking-id
// annotation ("app:group/kind:namespace/name") with the installation-id annotation beside it,
// or both. Manifest generation writes it, the reconciliation reads it, the diff aligns it. The
// keys and the text form are shared with the service's components in the cluster.
//
//   auto tracking = vorn::NewResourceTracking();
//   auto st = tracking->SetAppInstance(obj, "app.kubernetes.io/instance", "guestbook", "web",
//                                      "annotation", "");
//   std::string app = tracking->GetAppName(obj, "app.kubernetes.io/instance", "annotation", "");
//
// Tracking methods: "label" (and the empty method, the old default), "annotation",
// "annotation+label". Objects are unstructured Kubernetes objects changed in place.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::vorn {

inline constexpr std::string_view kTrackingMethodLabel = "label";
inline constexpr std::string_view kTrackingMethodAnnotation = "annotation";
inline constexpr std::string_view kTrackingMethodAnnotationAndLabel = "annotation+label";

inline constexpr char kAnnotationKeyAppInstance[] = "zuzure.redodire.re/tracking-id";
inline constexpr char kAnnotationInstallationID[] = "zuzure.redodire.re/installation-id";
// The label `RemoveAppInstance` removes, whatever key the caller writes with.
inline constexpr char kLabelKeyAppInstance[] = "app.kubernetes.io/instance";

// The parts of a tracking-id annotation.
struct AppInstanceValue {
  std::string application_name;
  std::string group;
  std::string kind;
  std::string namespace_;
  std::string name;
  bool operator==(const AppInstanceValue&) const = default;
};

class ResourceTracking {
 public:
  virtual ~ResourceTracking() = default;

  // "name:group/kind:namespace/name".
  virtual std::string BuildAppInstanceValue(const AppInstanceValue& value) const = 0;
  // The annotation mark for the annotation methods; none for any other method, or when the
  // object's installation id differs from `installation_id` or the annotation is missing or
  // malformed.
  virtual std::optional<AppInstanceValue> GetAppInstance(const nlohmann::json& object,
                                                         std::string_view tracking_method,
                                                         std::string_view installation_id) const = 0;
  // "label": the label `label_key`; other methods: the annotation mark's application. Empty
  // when there is none; never fails.
  virtual std::string GetAppName(const nlohmann::json& object, std::string_view label_key,
                                 std::string_view tracking_method,
                                 std::string_view installation_id) const = 0;
  // With an annotation method, makes the live object's mark look like the desired one's, so
  // that moving from label to annotation tracking shows no difference. Either object may be
  // null (nothing to do); custom resource definitions and live objects without the label are
  // left alone.
  virtual errors::Status Normalize(nlohmann::json* desired, nlohmann::json* live,
                                   std::string_view label_key,
                                   std::string_view tracking_method) const = 0;
  // Fails with "wrong resource tracking format, should be
  // <application-name>:<group>/<kind>:<namespace>/<name>".
  virtual errors::Result<AppInstanceValue> ParseAppInstanceValue(std::string_view text) const = 0;
  // Removes the marks the method writes (the label is always "app.kubernetes.io/instance").
  virtual errors::Status RemoveAppInstance(nlohmann::json& object,
                                           std::string_view tracking_method) const = 0;
  // Stamps the mark. "label" writes the name unshortened (and, for the application-name label,
  // into workload pod templates too); "annotation+label" shortens the label with TruncateLabel;
  // the annotation methods set the installation-id annotation when `installation_id` is given
  // and remove it otherwise. A cluster-scoped object takes `namespace_` in its tracking id.
  virtual errors::Status SetAppInstance(nlohmann::json& object, std::string_view label_key,
                                        std::string_view app_name, std::string_view namespace_,
                                        std::string_view tracking_method,
                                        std::string_view installation_id) const = 0;
};

// The stateless implementation.
std::unique_ptr<ResourceTracking> NewResourceTracking();

// True for "label" and the empty method.
bool IsOldTrackingMethod(std::string_view tracking_method);

// The mark of `object` for application `app_name`; its namespace, or `namespace_` when the
// object has none.
AppInstanceValue UnstructuredToAppInstanceValue(const nlohmann::json& object,
                                                std::string_view app_name,
                                                std::string_view namespace_);

// A label value of at most 63 bytes: the text itself when short enough, otherwise its longest
// prefix of at most 63 bytes ending in an ASCII letter or digit. Fails with "unable to truncate
// label to not end with a special character" when no prefix does.
errors::Result<std::string> TruncateLabel(std::string_view text);

}  // namespace vuvedu::vorn
