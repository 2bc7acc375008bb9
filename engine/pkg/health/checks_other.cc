// Job, APIService, HorizontalPodAutoscaler, Ingress and Workflow.
#include <algorithm>
#include <cctype>

#include "engine/pkg/health/checks.h"
#include "engine/pkg/health/conditions.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::engine::health {

namespace {

struct Job {
  std::vector<Condition> conditions;
};

Job DecodeJob(TypedReader& r, const Json& obj) {
  return Job{ReadConditions(r, obj, {"status", "conditions"})};
}

// Walks the whole list before deciding, so Failed beats Suspended and Suspended beats a plain
// finish wherever they stand. With none of the three types present the job counts as still
// running.
HealthStatus JudgeJob(const Job& job) {
  bool failed = false, finished = false, suspended = false;
  // The failure text has its own variable so that a Complete or Suspended condition later in the
  // list cannot overwrite it.
  std::string failure_message, finish_message;
  for (const auto& c : job.conditions) {
    if (c.type == "Failed") {
      failed = finished = true;
      failure_message = c.message;
    } else if (c.type == "Complete") {
      finished = true;
      finish_message = c.message;
    } else if (c.type == "Suspended") {
      finished = true;
      finish_message = c.message;
      if (c.status == "True") suspended = true;
    }
  }
  if (!finished) return Status(kHealthStatusProgressing);
  if (failed) return Status(kHealthStatusDegraded, failure_message);
  if (suspended) return Status(kHealthStatusSuspended, finish_message);
  return Status(kHealthStatusHealthy, finish_message);
}

struct APIService {
  std::vector<Condition> conditions;
};

APIService DecodeAPIService(TypedReader& r, const Json& obj) {
  return APIService{ReadConditions(r, obj, {"status", "conditions"})};
}

HealthStatus JudgeAPIService(const APIService& s) {
  const Condition* available = FindCondition(s.conditions, "Available");
  if (available == nullptr) return Status(kHealthStatusProgressing, "Waiting to be processed");
  // Reason and message are joined in both cases: reason "Passed" and message "all checks passed"
  // give "Passed: all checks passed".
  return Status(available->status == "True" ? kHealthStatusHealthy : kHealthStatusProgressing,
                gofmt::Sprintf("%s: %s", available->reason, available->message));
}

// The autoscaler's conditions in the common form of all its versions.
using HPAConditions = std::vector<Condition>;

// One instance is built on first use, which C++ makes thread-safe; callers copy it into their
// result.
const HealthStatus& DefaultHPAStatus() {
  static const HealthStatus status = Status(kHealthStatusProgressing, "Waiting to Autoscale");
  return status;
}

bool IsDegraded(const Condition& c) {
  return (c.type == "AbleToScale" &&
          (c.reason == "FailedGetScale" || c.reason == "FailedUpdateScale")) ||
         (c.type == "ScalingActive" &&
          (c.reason == "FailedGetResourceMetric" || c.reason == "InvalidSelector"));
}

bool IsHealthy(const Condition& c) {
  return (c.type == "AbleToScale" || c.type == "ScalingLimited") && c.status == "True";
}

// The first condition that matches either test decides, so list order counts. AbleToScale "True"
// ahead of ScalingActive with FailedGetResourceMetric gives Healthy; the other way round gives
// Degraded. Within one condition the degraded test runs first.
HealthStatus CheckConditions(const HPAConditions& conditions) {
  for (const auto& c : conditions) {
    if (IsDegraded(c)) return Status(kHealthStatusDegraded, c.message);
    if (IsHealthy(c)) return Status(kHealthStatusHealthy, c.message);
  }
  return DefaultHPAStatus();
}

// The size test must come first, because this form of std::equal reads as many characters from b
// as a has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for most negative values, which a plain char can hold,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads the v1 conditions annotation: a JSON array of conditions whose keys match without
// regard to letter case.
errors::Result<HPAConditions> ParseConditionsAnnotation(const std::string& text) {
  // The false argument turns parse exceptions off; bad text comes back as a discarded value
  // instead.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return errors::Fail("invalid JSON in conditions annotation");
  HPAConditions out;
  if (parsed.is_null()) return out;
  if (!parsed.is_array()) {
    return errors::Fail("cannot read a JSON {} as a list of conditions", parsed.type_name());
  }
  for (const auto& item : parsed) {
    Condition c;
    if (item.is_object()) {
      for (const auto& [key, value] : item.items()) {
        std::string* field = EqualFold(key, "type")      ? &c.type
                             : EqualFold(key, "reason")  ? &c.reason
                             : EqualFold(key, "message") ? &c.message
                             : EqualFold(key, "status")  ? &c.status
                                                         : nullptr;
        // Other keys, such as lastTransitionTime, are skipped whatever their type, and a null
        // value leaves the field empty.
        if (field == nullptr || value.is_null()) continue;
        if (!value.is_string()) {
          return errors::Fail("condition field {:?} is a {}, not a string", key, value.type_name());
        }
        *field = value.get<std::string>();
      }
    } else if (!item.is_null()) {
      return errors::Fail("cannot read a JSON {} as a condition", item.type_name());
    }
    // A null item is kept as a blank condition, which CheckConditions passes over.
    out.push_back(std::move(c));
  }
  return out;
}

// The reader is local and its error is dropped, so a missing or wrongly typed value reads as empty
// text and does not fail the check.
std::string Text(const Json& obj, std::initializer_list<std::string_view> path) {
  TypedReader r;
  const Json* value = r.At(obj, path);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

errors::Result<HealthStatus> GetJobHealth(const Json& obj) {
  if (!IsGroupVersion(obj, "batch", "v1")) return Unsupported("Job", obj);
  return Judge<Job>("Job", obj, DecodeJob, JudgeJob);
}

errors::Result<HealthStatus> GetAPIServiceHealth(const Json& obj) {
  if (!IsGroupVersion(obj, "apiregistration.k8s.io", "v1") &&
      !IsGroupVersion(obj, "apiregistration.k8s.io", "v1beta1")) {
    return Unsupported("APIService", obj);
  }
  return Judge<APIService>("APIService", obj, DecodeAPIService, JudgeAPIService);
}

// The version decides where the conditions come from: v1 keeps them as JSON text in an annotation,
// the others in the status. Both routes end in the same Condition list, so CheckConditions need
// not know the version.
errors::Result<HealthStatus> GetHPAHealth(const Json& obj) {
  auto [group, version] = GroupVersion(obj);
  bool v1 = group == "autoscaling" && version == "v1";
  bool v2 =
      group == "autoscaling" && (version == "v2beta1" || version == "v2beta2" || version == "v2");
  if (!v1 && !v2) return Unsupported("HPA", obj);
  TypedReader r;
  HPAConditions conditions;
  std::string annotation;
  bool has_annotation = false;
  if (v1) {
    if (const Json* annotations = r.Object(obj, {"metadata", "annotations"})) {
      auto it = annotations->find("autoscaling.alpha.kubernetes.io/conditions");
      if (it != annotations->end() && !it->is_null()) {
        has_annotation = true;
        // The empty path reads the value itself, so a non-string annotation can be reported by the
        // error test below.
        annotation = r.Str(*it, {});
      }
    }
  } else {
    conditions = ReadConditions(r, obj, {"status", "conditions"});
  }
  // Must come before the conditions are used, since what was read may be incomplete after a
  // mismatch.
  if (r.error()) {
    return errors::Fail(errors::Error(
        gofmt::Sprintf("failed to convert unstructured HPA to typed: %v", *r.error())));
  }
  if (v1) {
    // The flag separates a missing annotation, which means waiting, from a blank one, which
    // reaches the parser and fails as invalid JSON.
    if (!has_annotation) return DefaultHPAStatus();
    auto parsed = ParseConditionsAnnotation(annotation);
    if (!parsed) {
      return errors::Fail(errors::Error(
          gofmt::Sprintf("failed to convert conditions annotation to typed: %v", parsed.error())));
    }
    if (parsed->empty()) return DefaultHPAStatus();
    conditions = std::move(*parsed);
  }
  return CheckConditions(conditions);
}

// There is no version test and no typed decoding here: an ingress value that is missing, empty or
// not an array means Progressing, not an error.
errors::Result<HealthStatus> GetIngressHealth(const Json& obj) {
  TypedReader r;
  const Json* ingress = r.At(obj, {"status", "loadBalancer", "ingress"});
  bool any = ingress != nullptr && ingress->is_array() && !ingress->empty();
  return Status(any ? kHealthStatusHealthy : kHealthStatusProgressing);
}

errors::Result<HealthStatus> GetWorkflowHealth(const Json& obj) {
  std::string phase = Text(obj, {"status", "phase"});
  std::string message = Text(obj, {"status", "message"});
  // An empty phase covers a workflow that has not reported yet, so it is Progressing, whereas an
  // unlisted phase ends as Unknown.
  if (phase.empty() || phase == "Pending" || phase == "Running") {
    return Status(kHealthStatusProgressing, std::move(message));
  }
  if (phase == "Succeeded") return Status(kHealthStatusHealthy, std::move(message));
  if (phase == "Failed" || phase == "Error")
    return Status(kHealthStatusDegraded, std::move(message));
  return Status(kHealthStatusUnknown, std::move(message));
}

}  // namespace vuvedu::engine::health
