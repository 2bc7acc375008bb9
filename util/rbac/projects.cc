/*
 * Answers role policy lookups by project name from an immutable map that informer events keep up
 * to date. Each event copies the current map, changes one entry and publishes the copy, so readers
 * never see a half-made change. A lookup that misses the map falls back to the informer's cache
 * and computes the policy there without storing it.
 */
#include "util/rbac/projects.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/kube/informer.h"
#include "platform/kube/object.h"
#include "util/rbac/published.h"

namespace vuvedu::rbac {
namespace {

// Together with std::equal_to<> this lets find take a string_view without building a std::string
// for each check.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PolicyMap = std::unordered_map<std::string, std::shared_ptr<const std::string>, NameHash,
                                     std::equal_to<>>;

// Shared with the informer's handler, which may still run while the source goes away.
struct State {
  std::string namespace_;
  ProjectPolicyFunc policy_of;
  std::mutex mu;  // orders writers of `policies`
  Published<PolicyMap> policies{std::make_shared<const PolicyMap>()};

  static std::string NameOf(const nlohmann::json& object, std::string* namespace_) {
    if (namespace_) *namespace_ = kube::NamespaceOf(object);
    return kube::NameOf(object);
  }

  void Put(const nlohmann::json& object) {
    std::string ns;
    std::string name = NameOf(object, &ns);
    // Objects of other namespaces are ignored, as the map is keyed by name alone and equal names
    // would collide.
    if (ns != namespace_ || name.empty()) return;
    // Computed before taking the lock, so a slow conversion does not hold up other writers.
    auto policy = policy_of(object);
    std::lock_guard lock(mu);
    auto next = std::make_shared<PolicyMap>(*policies.Load());
    if (policy) {
      // An unchanged policy keeps its text object, so that the enforcer's instance stays found.
      auto& slot = (*next)[name];
      if (!slot || *slot != *policy) slot = std::make_shared<const std::string>(std::move(*policy));
    } else {
      next->erase(name);
    }
    policies.Store(std::move(next));
  }

  void Remove(const nlohmann::json& object) {
    std::string ns;
    std::string name = NameOf(object, &ns);
    if (ns != namespace_) return;
    // Held from Load to Store; otherwise two writers could copy the same map and the later one
    // would undo the other's change.
    std::lock_guard lock(mu);
    auto next = std::make_shared<PolicyMap>(*policies.Load());
    next->erase(name);
    policies.Store(std::move(next));
  }
};

class InformerProjectPolicies : public ProjectPolicySource {
 public:
  InformerProjectPolicies(kube::SharedIndexInformer& informer, std::shared_ptr<State> state)
      : informer_(informer), state_(std::move(state)) {
    // The handlers capture the shared state and not `this`, so one still running during
    // destruction touches nothing that has been freed.
    handler_ = informer_.AddEventHandler({
        .on_add = [state = state_](const kube::Object& object, bool) { state->Put(*object); },
        .on_update = [state = state_](const kube::Object&,
                                      const kube::Object& object) { state->Put(*object); },
        .on_delete = [state = state_](const kube::Object& object) { state->Remove(*object); },
    });
  }
  ~InformerProjectPolicies() override { informer_.RemoveEventHandler(handler_); }

  std::shared_ptr<const std::string> ProjectPolicy(std::string_view name) const override {
    {
      ReadScope scope;
      const PolicyMap& policies = state_->policies.Get();
      // The returned shared_ptr is a copy, so the text outlives the scope and a later replacement
      // of the map.
      if (auto it = policies.find(name); it != policies.end()) return it->second;
    }
    // Not seen by the handler (yet): the informer's cache decides.
    auto object = informer_.GetIndexer()->GetByKey(state_->namespace_ + "/" + std::string(name));
    if (!object) return nullptr;
    auto policy = state_->policy_of(*object);
    if (!policy) return nullptr;
    return std::make_shared<const std::string>(std::move(*policy));
  }

 private:
  kube::SharedIndexInformer& informer_;
  std::shared_ptr<State> state_;
  int handler_ = 0;
};

}  // namespace

std::shared_ptr<const ProjectPolicySource> NewInformerProjectPolicies(
    kube::SharedIndexInformer& informer, std::string namespace_, ProjectPolicyFunc policy_of) {
  auto state = std::make_shared<State>();
  state->namespace_ = std::move(namespace_);
  state->policy_of = std::move(policy_of);
  return std::make_shared<InformerProjectPolicies>(informer, std::move(state));
}

}  // namespace vuvedu::rbac
