/*
 * Writes, reads, aligns and removes the mark that ties a Kubernetes object to its application, as
 * a label, as annotations or as both. Writing builds the tracking id from the object's own group,
 * kind, namespace and name; reading compares the installation id first and then parses the text,
 * so building and parsing must agree on the format. The class holds no state and changes the JSON
 * objects in place. Failures while writing are returned, while looking up an object's application
 * turns them into an empty result.
 */
#include "util/vorn/tracking.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/resource_key.h"
#include "platform/kube/object.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/kube/kube.h"

namespace vuvedu::vorn {
namespace {

using nlohmann::json;
namespace ukube = ::vuvedu::util::kube;

constexpr char kWrongFormat[] =
    "wrong resource tracking format, should be "
    "<application-name>:<group>/<kind>:<namespace>/<name>";

// Splits at every `sep`, as many parts as there are separators plus one.
std::vector<std::string_view> Split(std::string_view text, char sep, size_t max_parts) {
  std::vector<std::string_view> out;
  // The cap leaves later separators inside the last part: "a:g/k:ns/n:x" with a cap of 3 gives
  // "a", "g/k" and "ns/n:x", so a name containing a colon stays whole. With `npos` as the cap the
  // loop ends when no separator is left.
  while (out.size() + 1 < max_parts) {
    size_t pos = text.find(sep);
    if (pos == std::string_view::npos) break;
    out.push_back(text.substr(0, pos));
    text.remove_prefix(pos + 1);
  }
  // The rest is added even when empty, so there is at least one part and "g/" splits into "g" and
  // "".
  out.push_back(text);
  return out;
}

std::string AnnotationOf(const json& object, const char* key) {
  return jsonread::String(object, {"metadata", "annotations", key});
}

class resourceTracking final : public ResourceTracking {
 public:
  std::string BuildAppInstanceValue(const AppInstanceValue& v) const override {
    return gofmt::Sprintf("%s:%s/%s:%s/%s", v.application_name, v.group, v.kind, v.namespace_,
                          v.name);
  }

  std::optional<AppInstanceValue> GetAppInstance(const json& object,
                                                 std::string_view tracking_method,
                                                 std::string_view installation_id) const override {
    // Unlike in GetAppName, the empty method gives nothing here.
    if (tracking_method != kTrackingMethodAnnotation &&
        tracking_method != kTrackingMethodAnnotationAndLabel) {
      return std::nullopt;
    }
    return AnnotationMark(object, installation_id);
  }

  std::string GetAppName(const json& object, std::string_view label_key,
                         std::string_view tracking_method,
                         std::string_view installation_id) const override {
    if (tracking_method == kTrackingMethodLabel) {
      auto label = ukube::GetAppInstanceLabel(object, std::string(label_key));
      return label ? *label : "";
    }
    auto mark = AnnotationMark(object, installation_id);
    return mark ? mark->application_name : "";
  }

  errors::Status Normalize(json* desired, json* live, std::string_view label_key,
                           std::string_view tracking_method) const override {
    if (IsOldTrackingMethod(tracking_method) || desired == nullptr || live == nullptr) return {};
    const std::string key(label_key);
    auto live_label = ukube::GetAppInstanceLabel(*live, key);
    if (!live_label) {
      return errors::Fail(errors::Wrap(live_label.error(), "failed to get app instance label"));
    }
    if (live_label->empty() || engine::kube::IsCRD(*live)) return {};
    // The text is taken from the desired object rather than rebuilt from the live one, so both
    // sides carry the same string and compare equal on it.
    auto annotation = ukube::GetAppInstanceAnnotation(*desired, kAnnotationKeyAppInstance);
    if (!annotation) return errors::Fail(annotation.error());
    if (auto st = ukube::SetAppInstanceAnnotation(*live, kAnnotationKeyAppInstance, *annotation);
        !st) {
      return st;
    }
    auto desired_label = ukube::GetAppInstanceLabel(*desired, key);
    if (!desired_label) {
      return errors::Fail(errors::Wrap(desired_label.error(), "failed to get app instance label"));
    }
    // The live label goes only when the desired object has none under this key. With
    // "annotation+label" the desired object is stamped with the label too, and removing it here
    // would create a difference.
    if (desired_label->empty()) {
      if (auto st = ukube::RemoveLabel(*live, key); !st) {
        return errors::Fail(errors::Wrap(st.error(), "failed to remove app instance label"));
      }
    }
    return {};
  }

  errors::Result<AppInstanceValue> ParseAppInstanceValue(std::string_view text) const override {
    auto parts = Split(text, ':', 3);
    if (parts.size() != 3) return errors::Fail(kWrongFormat);
    auto group_kind = Split(parts[1], '/', std::string_view::npos);
    auto ns_name = Split(parts[2], '/', std::string_view::npos);
    // Exactly two pieces are required on each side, but they may be empty: "a:/k:/n" parses with
    // an empty group and namespace, while "a:g/k/x:ns/n" fails on its three middle pieces.
    if (group_kind.size() != 2 || ns_name.size() != 2) return errors::Fail(kWrongFormat);
    return AppInstanceValue{std::string(parts[0]), std::string(group_kind[0]),
                            std::string(group_kind[1]), std::string(ns_name[0]),
                            std::string(ns_name[1])};
  }

  errors::Status RemoveAppInstance(json& object,
                                   std::string_view tracking_method) const override {
    if (tracking_method != kTrackingMethodLabel) {
      if (auto st = ukube::RemoveAnnotation(object, kAnnotationKeyAppInstance); !st) return st;
      if (auto st = ukube::RemoveAnnotation(object, kAnnotationInstallationID); !st) return st;
      if (tracking_method != kTrackingMethodAnnotationAndLabel) return {};
    }
    return ukube::RemoveLabel(object, kLabelKeyAppInstance);
  }

  errors::Status SetAppInstance(json& object, std::string_view label_key,
                                std::string_view app_name, std::string_view namespace_,
                                std::string_view tracking_method,
                                std::string_view installation_id) const override {
    const std::string key(label_key);
    // Label tracking returns without touching annotations already on the object. Other methods,
    // the empty one included, go on to write the annotations.
    if (tracking_method == kTrackingMethodLabel) {
      if (auto st = ukube::SetAppInstanceLabel(object, key, std::string(app_name)); !st) {
        return errors::Fail(errors::Wrap(st.error(), "failed to set app instance label"));
      }
      return {};
    }
    AppInstanceValue value = UnstructuredToAppInstanceValue(object, app_name, namespace_);
    // A leftover id must go when none is given: AnnotationMark compares for equality, so an object
    // still carrying "cd-1" would not be recognised under an empty id.
    if (!installation_id.empty()) {
      if (auto st = ukube::SetAppInstanceAnnotation(object, kAnnotationInstallationID,
                                                    std::string(installation_id));
          !st) {
        return st;
      }
    } else if (auto st = ukube::RemoveAnnotation(object, kAnnotationInstallationID); !st) {
      return st;
    }
    if (auto st = ukube::SetAppInstanceAnnotation(object, kAnnotationKeyAppInstance,
                                                  BuildAppInstanceValue(value));
        !st) {
      return st;
    }
    if (tracking_method != kTrackingMethodAnnotationAndLabel) return {};
    // Only the label is shortened; the annotation above holds the full name, and that is what
    // GetAppName reads for this method.
    auto label = TruncateLabel(app_name);
    if (!label) return errors::Fail(errors::Wrap(label.error(), "failed to set app instance label"));
    if (auto st = ukube::SetAppInstanceLabel(object, key, *label); !st) {
      return errors::Fail(errors::Wrap(st.error(), "failed to set app instance label"));
    }
    return {};
  }

 private:
  // The tracking-id annotation, when the object belongs to this installation.
  std::optional<AppInstanceValue> AnnotationMark(const json& object,
                                                 std::string_view installation_id) const {
    // A missing installation annotation reads as empty and so matches only an empty
    // `installation_id`. An object stamped "cd-2" is ignored when "cd-1" is asked for, even if its
    // tracking id is well formed.
    if (AnnotationOf(object, kAnnotationInstallationID) != installation_id) return std::nullopt;
    auto text = ukube::GetAppInstanceAnnotation(object, kAnnotationKeyAppInstance);
    if (!text) return std::nullopt;
    auto value = ParseAppInstanceValue(*text);
    if (!value) return std::nullopt;
    return *value;
  }
};

}  // namespace

std::unique_ptr<ResourceTracking> NewResourceTracking() {
  return std::make_unique<resourceTracking>();
}

bool IsOldTrackingMethod(std::string_view tracking_method) {
  return tracking_method.empty() || tracking_method == kTrackingMethodLabel;
}

AppInstanceValue UnstructuredToAppInstanceValue(const json& object, std::string_view app_name,
                                                std::string_view namespace_) {
  auto gvk = ::vuvedu::kube::GroupVersionKindOf(object);
  std::string ns = ::vuvedu::kube::NamespaceOf(object);
  // The fallback also covers a namespace that is not text, since it reads as empty: a namespace of
  // 7 with "shop" passed in is recorded as "shop".
  if (ns.empty()) ns = namespace_;
  return {std::string(app_name), gvk.group, gvk.kind, std::move(ns),
          ::vuvedu::kube::NameOf(object)};
}

errors::Result<std::string> TruncateLabel(std::string_view text) {
  constexpr size_t kMax = 63;
  if (text.size() <= kMax) return std::string(text);
  // Tests the last byte of each prefix, longest first. For 61 times "a" followed by "b-c", 64
  // bytes in all, the 63rd byte is "-", so the 62-byte prefix ending in "b" is returned.
  for (size_t n = kMax; n > 0; --n) {
    // The cast is needed because `isalnum` is undefined for negative values, which a plain `char`
    // can hold for non-ASCII bytes.
    if (std::isalnum(static_cast<unsigned char>(text[n - 1])) != 0) {
      return std::string(text.substr(0, n));
    }
  }
  return errors::Fail("unable to truncate label to not end with a special character");
}

}  // namespace vuvedu::vorn
