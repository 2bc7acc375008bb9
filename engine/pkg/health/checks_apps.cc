// Deployment, ReplicaSet, StatefulSet and DaemonSet.
#include "engine/pkg/health/checks.h"
#include "engine/pkg/health/conditions.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::engine::health {

namespace {

bool IsAppsV1(const Json& obj) { return IsGroupVersion(obj, "apps", "v1"); }

// What the verdict needs from a Deployment, with absent counts read as zero. `replicas` stays
// optional, so an unset spec.replicas skips the comparison with updated pods.
struct Deployment {
  std::string name;
  int64_t generation = 0;
  bool paused = false;
  std::optional<int64_t> replicas;
  int64_t observed_generation = 0;
  int64_t status_replicas = 0;
  int64_t updated = 0;
  int64_t available = 0;
  std::vector<Condition> conditions;
};

// Reads every field without checking in between: the reader keeps the first mismatch and answers
// zeros after it. The values are therefore no basis for a verdict until the reader's error has
// been looked at.
Deployment DecodeDeployment(TypedReader& r, const Json& obj) {
  Deployment d;
  d.name = r.Str(obj, {"metadata", "name"});
  d.generation = r.Int(obj, {"metadata", "generation"});
  d.paused = r.Bool(obj, {"spec", "paused"});
  d.replicas = r.OptInt(obj, {"spec", "replicas"});
  d.observed_generation = r.Int(obj, {"status", "observedGeneration"});
  d.status_replicas = r.Int(obj, {"status", "replicas"});
  d.updated = r.Int(obj, {"status", "updatedReplicas"});
  d.available = r.Int(obj, {"status", "availableReplicas"});
  d.conditions = ReadConditions(r, obj, {"status", "conditions"});
  return d;
}

// The first test that matches decides, so the order is part of the result. A paused Deployment is
// Suspended whatever its counts say.
HealthStatus JudgeDeployment(const Deployment& d) {
  if (d.paused) return Status(kHealthStatusSuspended, "Deployment is paused");
  // While the observed generation lags, status still describes an older spec and the counts below
  // would mislead. With generation 3 and observed 2 the answer is Progressing even if all replicas
  // look updated.
  if (d.observed_generation < d.generation) {
    return Status(kHealthStatusProgressing,
                  "Waiting for rollout to finish: observed deployment generation less than "
                  "desired generation");
  }
  const Condition* progressing = FindCondition(d.conditions, "Progressing");
  // Goes by the reason alone, not by the condition's status. It has to precede the counts, or a
  // rollout stuck at 3 of 5 would be reported as Progressing instead of Degraded.
  if (progressing != nullptr && progressing->reason == "ProgressDeadlineExceeded") {
    return Status(kHealthStatusDegraded,
                  gofmt::Sprintf("Deployment %q exceeded its progress deadline", d.name));
  }
  if (d.replicas && d.updated < *d.replicas) {
    return Status(kHealthStatusProgressing,
                  gofmt::Sprintf("Waiting for rollout to finish: %d out of %d new replicas have "
                                 "been updated...",
                                 d.updated, *d.replicas));
  }
  // Total minus updated is what is left of the old pods: 7 replicas with 5 updated leave 2 to
  // terminate.
  if (d.status_replicas > d.updated) {
    return Status(kHealthStatusProgressing,
                  gofmt::Sprintf("Waiting for rollout to finish: %d old replicas are pending "
                                 "termination...",
                                 d.status_replicas - d.updated));
  }
  // Compares with the updated count, not spec.replicas, so it works with replicas unset too.
  if (d.available < d.updated) {
    return Status(kHealthStatusProgressing,
                  gofmt::Sprintf("Waiting for rollout to finish: %d of %d updated replicas are "
                                 "available...",
                                 d.available, d.updated));
  }
  return Status(kHealthStatusHealthy);
}

struct ReplicaSet {
  int64_t generation = 0;
  std::optional<int64_t> replicas;
  int64_t observed_generation = 0;
  int64_t available = 0;
  std::vector<Condition> conditions;
};

ReplicaSet DecodeReplicaSet(TypedReader& r, const Json& obj) {
  ReplicaSet rs;
  rs.generation = r.Int(obj, {"metadata", "generation"});
  rs.replicas = r.OptInt(obj, {"spec", "replicas"});
  rs.observed_generation = r.Int(obj, {"status", "observedGeneration"});
  rs.available = r.Int(obj, {"status", "availableReplicas"});
  rs.conditions = ReadConditions(r, obj, {"status", "conditions"});
  return rs;
}

HealthStatus JudgeReplicaSet(const ReplicaSet& rs) {
  if (rs.observed_generation < rs.generation) {
    return Status(kHealthStatusProgressing,
                  "Waiting for rollout to finish: observed replica set generation less than "
                  "desired generation");
  }
  const Condition* failure = FindCondition(rs.conditions, "ReplicaFailure");
  // Here the condition's status does count: a ReplicaFailure at "False" is passed over. The
  // condition's own message becomes the health message.
  if (failure != nullptr && failure->status == "True") {
    return Status(kHealthStatusDegraded, failure->message);
  }
  // With 3 wanted and 1 available the text reads "1 out of 3"; an unset replicas skips the test
  // and ends Healthy.
  if (rs.replicas && rs.available < *rs.replicas) {
    return Status(kHealthStatusProgressing,
                  gofmt::Sprintf("Waiting for rollout to finish: %d out of %d new replicas are "
                                 "available...",
                                 rs.available, *rs.replicas));
  }
  return Status(kHealthStatusHealthy);
}

struct StatefulSet {
  int64_t generation = 0;
  std::optional<int64_t> replicas;
  std::string strategy;
  // True for an empty `rollingUpdate: {}` as well, which has no partition; that is why the flag is
  // kept apart from the partition.
  bool has_rolling_update = false;
  std::optional<int64_t> partition;
  int64_t observed_generation = 0;
  int64_t ready = 0;
  int64_t updated = 0;
  int64_t current = 0;
  std::string update_revision;
  std::string current_revision;
};

StatefulSet DecodeStatefulSet(TypedReader& r, const Json& obj) {
  StatefulSet s;
  s.generation = r.Int(obj, {"metadata", "generation"});
  s.replicas = r.OptInt(obj, {"spec", "replicas"});
  s.strategy = r.Str(obj, {"spec", "updateStrategy", "type"});
  const Json* rolling = r.Object(obj, {"spec", "updateStrategy", "rollingUpdate"});
  s.has_rolling_update = rolling != nullptr;
  if (rolling != nullptr) s.partition = r.OptInt(*rolling, {"partition"});
  s.observed_generation = r.Int(obj, {"status", "observedGeneration"});
  s.ready = r.Int(obj, {"status", "readyReplicas"});
  s.updated = r.Int(obj, {"status", "updatedReplicas"});
  s.current = r.Int(obj, {"status", "currentReplicas"});
  s.update_revision = r.Str(obj, {"status", "updateRevision"});
  s.current_revision = r.Str(obj, {"status", "currentRevision"});
  return s;
}

HealthStatus JudgeStatefulSet(const StatefulSet& s) {
  // Zero counts as not yet observed, even when metadata has no generation; the other kinds here go
  // by the lag alone.
  if (s.observed_generation == 0 || s.observed_generation < s.generation) {
    return Status(kHealthStatusProgressing,
                  "Waiting for statefulset spec update to be observed...");
  }
  // 3 wanted and 1 ready gives "Waiting for 2 pods". This comes before the strategy, so with
  // replicas set, a Healthy answer below implies enough ready pods.
  if (s.replicas && s.ready < *s.replicas) {
    return Status(kHealthStatusProgressing,
                  gofmt::Sprintf("Waiting for %d pods to be ready...", *s.replicas - s.ready));
  }
  // This branch returns either way, so with a rollingUpdate block the revisions further down are
  // not compared.
  if (s.strategy == "RollingUpdate" && s.has_rolling_update) {
    // Pods with an ordinal below the partition keep the old revision, so replicas minus partition
    // must be updated: 5 with partition 2 needs 3, and 2 updated is Progressing. Without a
    // partition or replicas the rollout counts as complete.
    if (s.replicas && s.partition && s.updated < *s.replicas - *s.partition) {
      return Status(kHealthStatusProgressing,
                    gofmt::Sprintf("Waiting for partitioned roll out to finish: %d out of %d new "
                                   "pods have been updated...",
                                   s.updated, *s.replicas - *s.partition));
    }
    return Status(kHealthStatusHealthy,
                  gofmt::Sprintf("partitioned roll out complete: %d new pods have been updated...",
                                 s.updated));
  }
  // With OnDelete a pod gets the new revision only once someone deletes it, so pods on the old one
  // are no sign of a rollout in progress.
  if (s.strategy == "OnDelete") {
    return Status(kHealthStatusHealthy, gofmt::Sprintf("statefulset has %d ready pods", s.ready));
  }
  // Reached without a rollingUpdate block or with another strategy, an unset one included. Two
  // absent revisions read as equal empty strings and so count as complete.
  if (s.update_revision == s.current_revision) {
    return Status(kHealthStatusHealthy,
                  gofmt::Sprintf("statefulset rolling update complete %d pods at revision %s...",
                                 s.current, s.current_revision));
  }
  return Status(kHealthStatusProgressing,
                gofmt::Sprintf("waiting for statefulset rolling update to complete %d pods at "
                               "revision %s...",
                               s.updated, s.update_revision));
}

struct DaemonSet {
  std::string name;
  int64_t generation = 0;
  std::string strategy;
  int64_t observed_generation = 0;
  int64_t updated = 0;
  // Comes from status, unlike the replicas of the other kinds: a DaemonSet runs a pod per eligible
  // node, so its spec has no count.
  int64_t desired = 0;
  int64_t available = 0;
};

DaemonSet DecodeDaemonSet(TypedReader& r, const Json& obj) {
  DaemonSet d;
  d.name = r.Str(obj, {"metadata", "name"});
  d.generation = r.Int(obj, {"metadata", "generation"});
  d.strategy = r.Str(obj, {"spec", "updateStrategy", "type"});
  d.observed_generation = r.Int(obj, {"status", "observedGeneration"});
  d.updated = r.Int(obj, {"status", "updatedNumberScheduled"});
  d.desired = r.Int(obj, {"status", "desiredNumberScheduled"});
  d.available = r.Int(obj, {"status", "numberAvailable"});
  return d;
}

HealthStatus JudgeDaemonSet(const DaemonSet& d) {
  if (d.observed_generation < d.generation) {
    return Status(kHealthStatusProgressing,
                  "Waiting for rollout to finish: observed daemon set generation less than "
                  "desired generation");
  }
  // Returns before the counts, so 1 updated of 4 desired is still Healthy; the numbers are in the
  // message.
  if (d.strategy == "OnDelete") {
    return Status(
        kHealthStatusHealthy,
        gofmt::Sprintf("daemon set %d out of %d new pods have been updated", d.updated, d.desired));
  }
  if (d.updated < d.desired) {
    return Status(kHealthStatusProgressing,
                  gofmt::Sprintf("Waiting for daemon set %q rollout to finish: %d out of %d new "
                                 "pods have been updated...",
                                 d.name, d.updated, d.desired));
  }
  // Both counts are held against desired, first updated, then available. With 0 desired neither is
  // smaller, so a DaemonSet that matches no node is Healthy.
  if (d.available < d.desired) {
    return Status(kHealthStatusProgressing,
                  gofmt::Sprintf("Waiting for daemon set %q rollout to finish: %d of %d updated "
                                 "pods are available...",
                                 d.name, d.available, d.desired));
  }
  return Status(kHealthStatusHealthy);
}

}  // namespace

errors::Result<HealthStatus> GetDeploymentHealth(const Json& obj) {
  // The decoder's paths are those of apps/v1, so another group or version is refused with an error
  // before any field is read. The other three entry points do the same.
  if (!IsAppsV1(obj)) return Unsupported("Deployment", obj);
  return Judge<Deployment>("Deployment", obj, DecodeDeployment, JudgeDeployment);
}

errors::Result<HealthStatus> GetReplicaSetHealth(const Json& obj) {
  if (!IsAppsV1(obj)) return Unsupported("ReplicaSet", obj);
  return Judge<ReplicaSet>("ReplicaSet", obj, DecodeReplicaSet, JudgeReplicaSet);
}

errors::Result<HealthStatus> GetStatefulSetHealth(const Json& obj) {
  if (!IsAppsV1(obj)) return Unsupported("StatefulSet", obj);
  return Judge<StatefulSet>("StatefulSet", obj, DecodeStatefulSet, JudgeStatefulSet);
}

errors::Result<HealthStatus> GetDaemonSetHealth(const Json& obj) {
  if (!IsAppsV1(obj)) return Unsupported("DaemonSet", obj);
  return Judge<DaemonSet>("DaemonSet", obj, DecodeDaemonSet, JudgeDaemonSet);
}

}  // namespace vuvedu::engine::health
