/*
 * Pins down the status and the exact message that GetResourceHealth gives for Kubernetes objects
 * written as JSON text. The tests by kind hand tables to RunCases, which passes no override and
 * accepts no error. Inputs that must fail have their own table, since there both a health and an
 * error are expected. The last tests cover the ranking of status codes and, through a fake
 * override, who answers first: pending deletion, then the override, then the built-in check.
 * Messages are compared whole, so a change of wording in a check breaks its case here.
 */
#include "engine/pkg/health/health.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::engine::health {
namespace {

using nlohmann::json;

// One row of a table: a label for failure output, the object as JSON text, and the expected status
// and message. An empty message is an expectation too, not a field left out.
struct Case {
  const char* name;
  const char* object;
  const char* status;
  const char* message;
};

// Suits only objects that yield a health without an error; anything that fails to decode belongs
// in FailuresBecomeUnknown. The return type has to stay void, because a failing ASSERT leaves the
// function with a plain return. That also means a row without a health stops the rest of its
// table.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace lasts for one turn of the loop, so a failure names just the row it came from.
    SCOPED_TRACE(c.name);
    // Malformed JSON in a row throws here, which fails the test before any check runs.
    auto result = GetResourceHealth(json::parse(c.object), nullptr);
    // An ASSERT rather than an EXPECT, because the lines below dereference the health.
    ASSERT_TRUE(result.health.has_value());
    // The streamed text is evaluated only when the expectation fails, that is, when there is an
    // error to dereference.
    EXPECT_FALSE(result.error.has_value()) << result.error->message();
    EXPECT_EQ(result.health->status, c.status);
    EXPECT_EQ(result.health->message, c.message);
  }
}

// The rows show which rule wins when several could apply. A paused Deployment is Suspended even
// though its observed generation 1 is behind 2. A Progressing condition with
// ProgressDeadlineExceeded gives Degraded even though only 1 of 3 replicas is updated, which alone
// would give Progressing.
TEST(HealthTest, Deployment) {
  // The counts are compared in stages. With 3 wanted, 1 updated is still updating; 3 updated out
  // of 5 in total leaves 5 - 3 = 2 old replicas; 3 updated with 2 available waits for
  // availability. That last row has no spec.replicas, so the check must cope without a wanted
  // count.
  RunCases({
      {"paused while behind",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","generation":2},
           "spec":{"paused":true,"replicas":3},"status":{"observedGeneration":1}})",
       "Suspended", "Deployment is paused"},
      {"generation not observed",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"generation":2},
           "status":{"observedGeneration":1}})",
       "Progressing",
       "Waiting for rollout to finish: observed deployment generation less than desired "
       "generation"},
      {"progress deadline while updating",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web"},
           "spec":{"replicas":3},"status":{"updatedReplicas":1,"conditions":[
             {"type":"Available","reason":"ProgressDeadlineExceeded"},
             {"type":"Progressing","reason":"ProgressDeadlineExceeded"}]}})",
       "Degraded", "Deployment \"web\" exceeded its progress deadline"},
      {"updating",
       R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":3},
           "status":{"updatedReplicas":1,"replicas":3}})",
       "Progressing",
       "Waiting for rollout to finish: 1 out of 3 new replicas have been updated..."},
      {"old replicas",
       R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":3},
           "status":{"updatedReplicas":3,"replicas":5}})",
       "Progressing", "Waiting for rollout to finish: 2 old replicas are pending termination..."},
      {"no spec.replicas, not all available",
       R"({"apiVersion":"apps/v1","kind":"Deployment",
           "status":{"replicas":3,"updatedReplicas":3,"availableReplicas":2}})",
       "Progressing", "Waiting for rollout to finish: 2 of 3 updated replicas are available..."},
      {"healthy",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"generation":4},"spec":{"replicas":2},
           "status":{"observedGeneration":4,"replicas":2,"updatedReplicas":2,"availableReplicas":2}})",
       "Healthy", ""},
  });
}

// Covers the three kinds together because their checks share a pattern: first whether the
// controller has seen the current spec, then how far the counts have come. An absent observed
// generation does not mean the same for each: a StatefulSet without one keeps waiting though 1 of
// 1 pods is ready, while a bare ReplicaSet or DaemonSet, with no generation either, is Healthy.
TEST(HealthTest, ReplicaSetStatefulSetDaemonSet) {
  // With a partition only the pods above it are updated: 5 replicas and partition 2 need 5 - 2 = 3
  // new pods, so 3 updated is complete and 2 is still waiting. Under OnDelete no rollout is
  // awaited, so a DaemonSet with 0 of 3 pods updated is Healthy. A StatefulSet rollout otherwise
  // ends when the revisions match: r1 and r1 is done, r1 and r2 is not.
  RunCases({
      {"rs generation",
       R"({"apiVersion":"apps/v1","kind":"ReplicaSet","metadata":{"generation":3},"status":{"observedGeneration":2}})",
       "Progressing",
       "Waiting for rollout to finish: observed replica set generation less than desired "
       "generation"},
      {"rs failure",
       R"({"apiVersion":"apps/v1","kind":"ReplicaSet","spec":{"replicas":2},"status":{"conditions":[
           {"type":"ReplicaFailure","status":"True","message":"quota exceeded"}]}})",
       "Degraded", "quota exceeded"},
      {"rs available",
       R"({"apiVersion":"apps/v1","kind":"ReplicaSet","spec":{"replicas":2},"status":{"availableReplicas":1}})",
       "Progressing", "Waiting for rollout to finish: 1 out of 2 new replicas are available..."},
      {"rs healthy", R"({"apiVersion":"apps/v1","kind":"ReplicaSet"})", "Healthy", ""},
      {"sts never observed",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"replicas":1},"status":{"readyReplicas":1}})",
       "Progressing", "Waiting for statefulset spec update to be observed..."},
      {"sts not ready",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"replicas":5},
           "status":{"observedGeneration":1,"readyReplicas":3}})",
       "Progressing", "Waiting for 2 pods to be ready..."},
      {"sts partition complete",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"replicas":5,"updateStrategy":
           {"type":"RollingUpdate","rollingUpdate":{"partition":2}}},
           "status":{"observedGeneration":1,"readyReplicas":5,"updatedReplicas":3}})",
       "Healthy", "partitioned roll out complete: 3 new pods have been updated..."},
      {"sts partition waiting",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"replicas":5,"updateStrategy":
           {"type":"RollingUpdate","rollingUpdate":{"partition":2}}},
           "status":{"observedGeneration":1,"readyReplicas":5,"updatedReplicas":2}})",
       "Progressing",
       "Waiting for partitioned roll out to finish: 2 out of 3 new pods have been updated..."},
      {"sts on delete",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"updateStrategy":{"type":"OnDelete"}},
           "status":{"observedGeneration":1,"readyReplicas":4}})",
       "Healthy", "statefulset has 4 ready pods"},
      {"sts rolled",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"updateStrategy":{"type":"RollingUpdate"}},
           "status":{"observedGeneration":1,"currentReplicas":2,"currentRevision":"r1","updateRevision":"r1"}})",
       "Healthy", "statefulset rolling update complete 2 pods at revision r1..."},
      {"sts rolling",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet",
           "status":{"observedGeneration":1,"updatedReplicas":1,"currentRevision":"r1","updateRevision":"r2"}})",
       "Progressing",
       "waiting for statefulset rolling update to complete 1 pods at revision r2..."},
      {"ds generation",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"generation":2}})", "Progressing",
       "Waiting for rollout to finish: observed daemon set generation less than desired "
       "generation"},
      {"ds on delete",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","spec":{"updateStrategy":{"type":"OnDelete"}},
           "status":{"desiredNumberScheduled":3}})",
       "Healthy", "daemon set 0 out of 3 new pods have been updated"},
      {"ds updating",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"agent"},
           "status":{"desiredNumberScheduled":3,"updatedNumberScheduled":1}})",
       "Progressing",
       "Waiting for daemon set \"agent\" rollout to finish: 1 out of 3 new pods have been "
       "updated..."},
      {"ds available",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"agent"},
           "status":{"desiredNumberScheduled":3,"updatedNumberScheduled":3,"numberAvailable":2}})",
       "Progressing",
       "Waiting for daemon set \"agent\" rollout to finish: 2 of 3 updated pods are "
       "available..."},
      {"ds healthy", R"({"apiVersion":"apps/v1","kind":"DaemonSet"})", "Healthy", ""},
  });
}

// Container waiting errors are looked at before the phase, but only when the restart policy is
// Always. In the first row the messages of ImagePullBackOff and CrashLoopBackOff are joined with a
// comma, while ContainerCreating is a normal wait and adds nothing. Under Never the same sort of
// error leaves a Running pod Progressing.
TEST(HealthTest, Pod) {
  // For a Failed pod the pod's own message comes first, then the containers, init containers ahead
  // of the others: the init container's OOMKilled hides the main container's "boom". OOMKilled is
  // reported by name even with exit code 137, whereas reason Error with 137 yields the exit code
  // text. Exit code 0 explains nothing, so the message stays empty. A Running pod under Always is
  // Healthy when Ready, Degraded when a container's last state was terminated, and Progressing
  // otherwise; without a restart policy it is Unknown.
  RunCases({
      {"waiting errors joined whatever the phase",
       R"({"apiVersion":"v1","kind":"Pod","spec":{"restartPolicy":"Always"},"status":{"phase":"Running",
           "containerStatuses":[
             {"name":"a","state":{"waiting":{"reason":"ImagePullBackOff","message":"no image"}}},
             {"name":"b","state":{"waiting":{"reason":"ContainerCreating","message":"wait"}}},
             {"name":"c","state":{"waiting":{"reason":"CrashLoopBackOff","message":"crashing"}}}]}})",
       "Degraded", "no image, crashing"},
      {"waiting errors ignored with Never",
       R"({"apiVersion":"v1","kind":"Pod","spec":{"restartPolicy":"Never"},"status":{"phase":"Running",
           "containerStatuses":[{"name":"a","state":{"waiting":{"reason":"ErrImagePull","message":"x"}}}]}})",
       "Progressing", ""},
      {"pending", R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Pending","message":"m"}})",
       "Progressing", "m"},
      {"succeeded", R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Succeeded"}})", "Healthy",
       ""},
      {"failed with message",
       R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Failed","message":"evicted"}})",
       "Degraded", "evicted"},
      {"failed exit code",
       R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Failed","containerStatuses":[
           {"name":"main","state":{"terminated":{"exitCode":137,"reason":"Error"}}}]}})",
       "Degraded", "container \"main\" failed with exit code 137"},
      {"failed OOM in init container first",
       R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Failed",
           "initContainerStatuses":[{"name":"init","state":{"terminated":{"exitCode":137,"reason":"OOMKilled"}}}],
           "containerStatuses":[{"name":"main","state":{"terminated":{"exitCode":1,"message":"boom"}}}]}})",
       "Degraded", "OOMKilled"},
      {"failed without detail",
       R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Failed","containerStatuses":[
           {"name":"main","state":{"terminated":{"exitCode":0}}}]}})",
       "Degraded", ""},
      {"running ready",
       R"({"apiVersion":"v1","kind":"Pod","spec":{"restartPolicy":"Always"},"status":{"phase":"Running",
           "conditions":[{"type":"Ready","status":"True"}]}})",
       "Healthy", ""},
      {"running restarted",
       R"({"apiVersion":"v1","kind":"Pod","spec":{"restartPolicy":"Always"},"status":{"phase":"Running",
           "containerStatuses":[{"name":"a","lastState":{"terminated":{"exitCode":1}}}]}})",
       "Degraded", ""},
      {"running not ready",
       R"({"apiVersion":"v1","kind":"Pod","spec":{"restartPolicy":"Always"},"status":{"phase":"Running"}})",
       "Progressing", ""},
      {"running on failure",
       R"({"apiVersion":"v1","kind":"Pod","spec":{"restartPolicy":"OnFailure"},"status":{"phase":"Running"}})",
       "Progressing", ""},
      {"running other policy",
       R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Running","message":"x"}})", "Unknown",
       "x"},
      {"unknown phase", R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Weird"}})", "Unknown",
       ""},
  });
}

// Kinds whose health comes from a phase, from conditions or from load balancer entries. For a Job,
// Failed outweighs Complete when both are present, and the rows without a status field show that
// the type alone is enough. Suspended does depend on its status: True gives Suspended, False gives
// Healthy with the condition's message.
TEST(HealthTest, OtherKinds) {
  // Some odd values are tolerated instead of reported. An Ingress whose ingress field is the
  // string "x" counts as having no entries and stays Progressing, and a Workflow message of 7
  // becomes an empty text. RunCases rejects errors, so these rows also prove that none is
  // returned. Compare the Service in FailuresBecomeUnknown, where a spec of the wrong type is an
  // error. An absent claim phase is Unknown, while an absent Workflow status is Progressing.
  RunCases({
      {"job no conditions", R"({"apiVersion":"batch/v1","kind":"Job"})", "Progressing", ""},
      {"job failed and complete",
       R"({"apiVersion":"batch/v1","kind":"Job","status":{"conditions":[
           {"type":"Failed","message":"backoff"},{"type":"Complete","message":"done"}]}})",
       "Degraded", "backoff"},
      {"job suspended",
       R"({"apiVersion":"batch/v1","kind":"Job","status":{"conditions":[
           {"type":"Suspended","status":"True","message":"paused"}]}})",
       "Suspended", "paused"},
      {"job resumed",
       R"({"apiVersion":"batch/v1","kind":"Job","status":{"conditions":[
           {"type":"Suspended","status":"False","message":"resumed"}]}})",
       "Healthy", "resumed"},
      {"job complete",
       R"({"apiVersion":"batch/v1","kind":"Job","status":{"conditions":[{"type":"Complete","message":"ok"}]}})",
       "Healthy", "ok"},
      {"service cluster ip", R"({"apiVersion":"v1","kind":"Service","spec":{"type":"ClusterIP"}})",
       "Healthy", ""},
      {"service lb waiting",
       R"({"apiVersion":"v1","kind":"Service","spec":{"type":"LoadBalancer"},"status":{"loadBalancer":{}}})",
       "Progressing", ""},
      {"service lb ready",
       R"({"apiVersion":"v1","kind":"Service","spec":{"type":"LoadBalancer"},
           "status":{"loadBalancer":{"ingress":[{"ip":"10.0.0.1"}]}}})",
       "Healthy", ""},
      {"ingress extensions",
       R"({"apiVersion":"extensions/v1beta1","kind":"Ingress","status":{"loadBalancer":{"ingress":[{"ip":"1.2.3.4"}]}}})",
       "Healthy", ""},
      {"ingress networking without points",
       R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","status":{"loadBalancer":{"ingress":"x"}}})",
       "Progressing", ""},
      {"pvc bound",
       R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","status":{"phase":"Bound"}})",
       "Healthy", ""},
      {"pvc pending",
       R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","status":{"phase":"Pending"}})",
       "Progressing", ""},
      {"pvc lost",
       R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","status":{"phase":"Lost"}})",
       "Degraded", ""},
      {"pvc no phase", R"({"apiVersion":"v1","kind":"PersistentVolumeClaim"})", "Unknown", ""},
      {"apiservice available",
       R"({"apiVersion":"apiregistration.k8s.io/v1","kind":"APIService","status":{"conditions":[
           {"type":"Available","status":"True","reason":"Passed","message":"all checks passed"}]}})",
       "Healthy", "Passed: all checks passed"},
      {"apiservice unavailable v1beta1",
       R"({"apiVersion":"apiregistration.k8s.io/v1beta1","kind":"APIService","status":{"conditions":[
           {"type":"Available","status":"False","reason":"MissingEndpoints","message":"no endpoints"}]}})",
       "Progressing", "MissingEndpoints: no endpoints"},
      {"apiservice waiting", R"({"apiVersion":"apiregistration.k8s.io/v1","kind":"APIService"})",
       "Progressing", "Waiting to be processed"},
      {"workflow without status", R"({"apiVersion":"dovivudu.re/v1alpha1","kind":"Workflow"})",
       "Progressing", ""},
      {"workflow succeeded",
       R"({"apiVersion":"dovivudu.re/v1alpha1","kind":"Workflow","status":{"phase":"Succeeded","message":"done"}})",
       "Healthy", "done"},
      {"workflow error",
       R"({"apiVersion":"dovivudu.re/v1alpha1","kind":"Workflow","status":{"phase":"Error","message":7}})",
       "Degraded", ""},
      {"workflow odd phase",
       R"({"apiVersion":"dovivudu.re/v1alpha1","kind":"Workflow","status":{"phase":"Skipped"}})",
       "Unknown", ""},
  });
}

// Conditions are judged in list order and the first that decides wins: the failed metric read
// gives Degraded although AbleToScale is True after it. ScalingActive with status True decides
// nothing by itself, so the result stays at the waiting message.
TEST(HealthTest, HorizontalPodAutoscaler) {
  // In autoscaling/v1 the conditions are JSON text inside an annotation, hence the escaped quotes.
  // Its keys match in any case, as "TYPE" and "Reason" show. A missing annotation and an empty
  // list both mean waiting, but text that is not JSON is an error, tested in
  // FailuresBecomeUnknown.
  RunCases({
      {"degraded first wins",
       R"({"apiVersion":"autoscaling/v2","kind":"HorizontalPodAutoscaler","status":{"conditions":[
           {"type":"ScalingActive","reason":"FailedGetResourceMetric","message":"no metrics"},
           {"type":"AbleToScale","status":"True","message":"ok"}]}})",
       "Degraded", "no metrics"},
      {"healthy",
       R"({"apiVersion":"autoscaling/v2beta2","kind":"HorizontalPodAutoscaler","status":{"conditions":[
           {"type":"ScalingLimited","status":"True","message":"limited"}]}})",
       "Healthy", "limited"},
      {"undecided",
       R"({"apiVersion":"autoscaling/v2beta1","kind":"HorizontalPodAutoscaler","status":{"conditions":[
           {"type":"ScalingActive","status":"True","reason":"ValidMetricFound"}]}})",
       "Progressing", "Waiting to Autoscale"},
      {"v1 without annotation",
       R"({"apiVersion":"autoscaling/v1","kind":"HorizontalPodAutoscaler"})", "Progressing",
       "Waiting to Autoscale"},
      {"v1 annotation, keys in any case",
       R"({"apiVersion":"autoscaling/v1","kind":"HorizontalPodAutoscaler","metadata":{"annotations":{
           "autoscaling.alpha.kubernetes.io/conditions":
           "[{\"TYPE\":\"AbleToScale\",\"Reason\":\"FailedUpdateScale\",\"message\":\"cannot scale\"}]"}}})",
       "Degraded", "cannot scale"},
      {"v1 empty annotation list",
       R"({"apiVersion":"autoscaling/v1","kind":"HorizontalPodAutoscaler","metadata":{"annotations":{
           "autoscaling.alpha.kubernetes.io/conditions":"[]"}}})",
       "Progressing", "Waiting to Autoscale"},
  });
}

// Objects that are not of an accepted version, or that do not decode as their kind, are
// "Unknown" with the failure's text, and the failure is returned too.
TEST(HealthTest, FailuresBecomeUnknown) {
  // No label and no status are needed: the object text serves as the trace, and the loop expects
  // the same status for every row. The one message is checked against both the health and the
  // error.
  struct FailCase {
    const char* object;
    const char* message;
  };
  // The core group is empty, so "v2" appears as "/v2". A decoding message gives the full path that
  // was asked for, not the place where it broke: a spec of "x" is reported under .spec.type. Paths
  // start at the value being read, so an autoscaler condition is reported as .type, without its
  // place in the list.
  std::vector<FailCase> cases = {
      {R"({"apiVersion":"apps/v1beta2","kind":"Deployment"})",
       "unsupported Deployment GVK: apps/v1beta2, Kind=Deployment"},
      {R"({"apiVersion":"v2","kind":"Pod"})", "unsupported Pod GVK: /v2, Kind=Pod"},
      {R"({"apiVersion":"autoscaling/v3","kind":"HorizontalPodAutoscaler"})",
       "unsupported HPA GVK: autoscaling/v3, Kind=HorizontalPodAutoscaler"},
      {R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":"three"}})",
       "failed to convert unstructured Deployment to typed: .spec.replicas: expected integer, "
       "found string"},
      {R"({"apiVersion":"batch/v1","kind":"Job","status":{"conditions":{"type":"Failed"}}})",
       "failed to convert unstructured Job to typed: .status.conditions: expected list, found "
       "object"},
      {R"({"apiVersion":"v1","kind":"Service","spec":"x"})",
       "failed to convert unstructured Service to typed: .spec.type: expected object on the way, "
       "found string"},
      {R"({"apiVersion":"autoscaling/v1","kind":"HorizontalPodAutoscaler","metadata":{"annotations":{
           "autoscaling.alpha.kubernetes.io/conditions":"{not json"}}})",
       "failed to convert conditions annotation to typed: invalid JSON in conditions annotation"},
      {R"({"apiVersion":"autoscaling/v2","kind":"HorizontalPodAutoscaler","status":{"conditions":[{"type":1}]}})",
       "failed to convert unstructured HPA to typed: .type: expected string, found number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    auto result = GetResourceHealth(json::parse(c.object), nullptr);
    // Both halves must be present, as the lines below dereference each of them.
    ASSERT_TRUE(result.health && result.error);
    EXPECT_EQ(result.health->status, "Unknown");
    EXPECT_EQ(result.health->message, c.message);
    EXPECT_EQ(result.error->message(), c.message);
  }
}

// The first argument is the current code and the second the candidate; the result is true only
// when the candidate is worse. Equal codes are not worse, so Missing against Missing is false.
TEST(HealthTest, IsWorse) {
  EXPECT_TRUE(IsWorse("Healthy", "Degraded"));
  EXPECT_FALSE(IsWorse("Degraded", "Healthy"));
  EXPECT_FALSE(IsWorse("Missing", "Missing"));
  EXPECT_TRUE(IsWorse("Missing", "Unknown"));
  // A code outside the known ones ranks as better than Suspended, so it cannot displace it, while
  // Suspended can displace the unlisted code.
  EXPECT_FALSE(IsWorse("Suspended", "Bogus"));
  EXPECT_TRUE(IsWorse("Bogus", "Suspended"));
}

// An override with one fixed answer, whatever the object. The answer takes three forms: an empty
// optional for no opinion, a status that replaces the built-in one, or an error.
class FakeOverride : public HealthOverride {
 public:
  explicit FakeOverride(errors::Result<std::optional<HealthStatus>> answer)
      : answer_(std::move(answer)) {}
  // Returns a copy, so the same fake can be asked repeatedly.
  errors::Result<std::optional<HealthStatus>> GetResourceHealth(const json&) const override {
    ++calls;
    return answer_;
  }
  // Mutable because the overridden method is const; the test reads it to prove that the override
  // was not asked.
  mutable int calls = 0;

 private:
  errors::Result<std::optional<HealthStatus>> answer_;
};

// Walks through the order of precedence with two objects chosen so that the source of the answer
// is visible: the paused Deployment is Suspended by the built-in check, and the ConfigMap has no
// check at all.
TEST(HealthTest, OverrideAndDeletion) {
  json deployment = json::parse(
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"ns"},
          "spec":{"paused":true}})");
  json config_map = json::parse(R"({"apiVersion":"v1","kind":"ConfigMap"})");

  // No opinion hands the object on to the built-in check, hence Suspended below.
  FakeOverride no_opinion(std::optional<HealthStatus>{});
  auto fallback = GetResourceHealth(deployment, &no_opinion);
  ASSERT_TRUE(fallback.health);
  EXPECT_EQ(fallback.health->status, "Suspended");

  // An override can give a health to a kind that has no built-in check.
  FakeOverride healthy(std::optional<HealthStatus>{HealthStatus{"Healthy", "from override"}});
  auto wins = GetResourceHealth(config_map, &healthy);
  ASSERT_TRUE(wins.health);
  EXPECT_EQ(*wins.health, (HealthStatus{"Healthy", "from override"}));

  // No health at all differs from Unknown: it means that nobody judges this kind.
  EXPECT_FALSE(GetResourceHealth(config_map, nullptr).health);
  EXPECT_FALSE(GetResourceHealth(config_map, &no_opinion).health);
  // A Workflow of another group counts as a different kind without a check, not as an unsupported
  // version, so there is no health.
  json workflow = json::parse(R"({"apiVersion":"other.io/v1","kind":"Workflow"})");
  EXPECT_FALSE(GetResourceHealth(workflow, nullptr).health);

  // A failing override does not fall back to the built-in check: the result is Unknown, not
  // Suspended. The health carries the bare failure text, while the error adds the namespace and
  // name, here "ns/web".
  FakeOverride failing(errors::Fail("script broke"));
  auto failed = GetResourceHealth(deployment, &failing);
  ASSERT_TRUE(failed.health && failed.error);
  EXPECT_EQ(*failed.health, (HealthStatus{"Unknown", "script broke"}));
  EXPECT_EQ(failed.error->message(), "failed to get resource health for ns/web: script broke");

  // Assignment copies the whole JSON tree, so the deletion mark does not touch the Deployment used
  // above.
  json deleting = deployment;
  deleting["metadata"]["deletionTimestamp"] = "2024-01-01T00:00:00Z";
  // The ConfigMap check above already asked this fake, so the count has to restart for the zero
  // below to mean anything.
  healthy.calls = 0;
  auto pending = GetResourceHealth(deleting, &healthy);
  EXPECT_EQ(*pending.health, (HealthStatus{"Progressing", "Pending deletion"}));
  EXPECT_EQ(healthy.calls, 0);

  // The braces make a JSON array with one element, not a plain string. With the hook finalizer in
  // it, the deletion mark no longer decides and the override is asked again.
  deleting["metadata"]["finalizers"] = {"zuzure.redodire.re/hook-finalizer"};
  auto hook = GetResourceHealth(deleting, &healthy);
  EXPECT_EQ(*hook.health, (HealthStatus{"Healthy", "from override"}));
}

}  // namespace
}  // namespace vuvedu::engine::health
