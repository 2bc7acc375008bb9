// Service, PersistentVolumeClaim and Pod.
#include "engine/pkg/health/checks.h"
#include "engine/pkg/health/conditions.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::engine::health {

namespace {

// The core group is the empty string. The Get functions test this before decoding, so an object of
// another group gets Unsupported rather than a decoding error.
bool IsCoreV1(const Json& obj) { return IsGroupVersion(obj, "", "v1"); }

struct Service {
  std::string type;
  size_t ingress_points = 0;
};

Service DecodeService(TypedReader& r, const Json& obj) {
  Service s;
  s.type = r.Str(obj, {"spec", "type"});
  const Json* ingress = r.List(obj, {"status", "loadBalancer", "ingress"});
  // A missing list counts as zero, the same as an empty one.
  s.ingress_points = ingress == nullptr ? 0 : ingress->size();
  return s;
}

HealthStatus JudgeService(const Service& s) {
  // Only a load balancer has to wait for an address. With type LoadBalancer, 0 ingress points give
  // Progressing and 1 gives Healthy, while ClusterIP with 0 is Healthy at once.
  if (s.type == "LoadBalancer" && s.ingress_points == 0) return Status(kHealthStatusProgressing);
  return Status(kHealthStatusHealthy);
}

struct PVC {
  std::string phase;
};

PVC DecodePVC(TypedReader& r, const Json& obj) { return PVC{r.Str(obj, {"status", "phase"})}; }

HealthStatus JudgePVC(const PVC& pvc) {
  if (pvc.phase == "Bound") return Status(kHealthStatusHealthy);
  if (pvc.phase == "Pending") return Status(kHealthStatusProgressing);
  if (pvc.phase == "Lost") return Status(kHealthStatusDegraded);
  return Status(kHealthStatusUnknown);
}

struct ContainerStatus {
  std::string name;
  // Set by the presence of the state object, not by its contents, so a waiting state without a
  // reason still counts as waiting.
  bool waiting = false;
  std::string waiting_reason;
  std::string waiting_message;
  bool terminated = false;
  std::string terminated_message;
  std::string terminated_reason;
  int64_t exit_code = 0;
  bool last_terminated = false;
};

struct Pod {
  std::string restart_policy;
  std::string phase;
  std::string message;
  std::vector<ContainerStatus> init_containers;
  std::vector<ContainerStatus> containers;
  std::vector<Condition> conditions;
};

std::vector<ContainerStatus> DecodeContainerStatuses(TypedReader& r, const Json& obj,
                                                     std::string_view key) {
  std::vector<ContainerStatus> out;
  const Json* list = r.List(obj, {"status", key});
  if (list == nullptr) return out;
  for (const auto& item : *list) {
    ContainerStatus c;
    if (!item.is_object()) {
      // A null entry stays a blank status, which is neither waiting nor terminated and so sways no
      // verdict. Any other non-object goes through r.Object to put the mismatch in the reader,
      // which makes Judge fail the whole pod.
      if (!item.is_null()) r.Object(item, {});
      out.push_back(c);
      continue;
    }
    c.name = r.Str(item, {"name"});
    if (const Json* waiting = r.Object(item, {"state", "waiting"})) {
      c.waiting = true;
      c.waiting_reason = r.Str(*waiting, {"reason"});
      c.waiting_message = r.Str(*waiting, {"message"});
    }
    if (const Json* terminated = r.Object(item, {"state", "terminated"})) {
      c.terminated = true;
      c.terminated_message = r.Str(*terminated, {"message"});
      c.terminated_reason = r.Str(*terminated, {"reason"});
      c.exit_code = r.Int(*terminated, {"exitCode"});
    }
    c.last_terminated = r.Object(item, {"lastState", "terminated"}) != nullptr;
    out.push_back(std::move(c));
  }
  return out;
}

Pod DecodePod(TypedReader& r, const Json& obj) {
  Pod p;
  p.restart_policy = r.Str(obj, {"spec", "restartPolicy"});
  p.phase = r.Str(obj, {"status", "phase"});
  p.message = r.Str(obj, {"status", "message"});
  p.init_containers = DecodeContainerStatuses(r, obj, "initContainerStatuses");
  p.containers = DecodeContainerStatuses(r, obj, "containerStatuses");
  p.conditions = ReadConditions(r, obj, {"status", "conditions"});
  return p;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The failure message a terminated container yields, if any.
std::optional<std::string> FailureMessage(const ContainerStatus& c) {
  if (!c.terminated) return std::nullopt;
  // The most specific text wins: the container's own message, then OOMKilled, then the exit code.
  // A container killed for memory with code 137 and no message therefore yields "OOMKilled", not
  // the exit code sentence.
  if (!c.terminated_message.empty()) return c.terminated_message;
  if (c.terminated_reason == "OOMKilled") return c.terminated_reason;
  if (c.exit_code != 0) {
    return gofmt::Sprintf("container %q failed with exit code %d", c.name, c.exit_code);
  }
  return std::nullopt;
}

// Waiting containers are judged before the phase because a pod stuck pulling an image still has
// the phase Pending, which alone would read as Progressing. Restart policies other than Always
// skip that step.
HealthStatus JudgePod(const Pod& p) {
  if (p.restart_policy == "Always") {
    std::string messages;
    bool any = false;
    for (const auto& c : p.containers) {
      if (!c.waiting) continue;
      const std::string& reason = c.waiting_reason;
      // ErrImagePull, CreateContainerConfigError and CrashLoopBackOff match; ContainerCreating
      // does not, so ordinary start-up is not reported as a failure.
      if (reason.starts_with("Err") || EndsWith(reason, "Error") || EndsWith(reason, "BackOff")) {
        // The flag, not the text, tells whether something matched, since a waiting message may be
        // empty and must still lead to Degraded.
        if (any) messages += ", ";
        messages += c.waiting_message;
        any = true;
      }
    }
    if (any) return Status(kHealthStatusDegraded, std::move(messages));
  }
  if (p.phase == "Pending") return Status(kHealthStatusProgressing, p.message);
  if (p.phase == "Succeeded") return Status(kHealthStatusHealthy, p.message);
  if (p.phase == "Failed") {
    if (!p.message.empty()) return Status(kHealthStatusDegraded, p.message);
    // Init containers come first, as they run before the others; the first container with a
    // failure message ends the search.
    for (const auto* list : {&p.init_containers, &p.containers}) {
      for (const auto& c : *list) {
        if (auto message = FailureMessage(c)) return Status(kHealthStatusDegraded, *message);
      }
    }
    return Status(kHealthStatusDegraded);
  }
  if (p.phase == "Running") {
    if (p.restart_policy == "Always") {
      const Condition* ready = FindCondition(p.conditions, "Ready");
      if (ready != nullptr && ready->status == "True") {
        return Status(kHealthStatusHealthy, p.message);
      }
      // The pod is not ready here. An earlier termination means a container has already been
      // restarted, hence Degraded; without one the pod may still be starting.
      for (const auto& c : p.containers) {
        if (c.last_terminated) return Status(kHealthStatusDegraded, p.message);
      }
      return Status(kHealthStatusProgressing, p.message);
    }
    // Such pods are expected to end, so running is only progress; they turn Healthy through
    // Succeeded.
    if (p.restart_policy == "OnFailure" || p.restart_policy == "Never") {
      return Status(kHealthStatusProgressing, p.message);
    }
  }
  // Reached by an unlisted phase, or by Running with an unlisted restart policy.
  return Status(kHealthStatusUnknown, p.message);
}

}  // namespace

errors::Result<HealthStatus> GetServiceHealth(const Json& obj) {
  if (!IsCoreV1(obj)) return Unsupported("Service", obj);
  return Judge<Service>("Service", obj, DecodeService, JudgeService);
}

errors::Result<HealthStatus> GetPVCHealth(const Json& obj) {
  if (!IsCoreV1(obj)) return Unsupported("PersistentVolumeClaim", obj);
  return Judge<PVC>("PersistentVolumeClaim", obj, DecodePVC, JudgePVC);
}

errors::Result<HealthStatus> GetPodHealth(const Json& obj) {
  if (!IsCoreV1(obj)) return Unsupported("Pod", obj);
  return Judge<Pod>("Pod", obj, DecodePod, JudgePod);
}

}  // namespace vuvedu::engine::health
