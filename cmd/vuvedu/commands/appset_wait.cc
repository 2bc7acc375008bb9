// Whether an application set's resources are up to date, and waiting until they are.
#include "cmd/vuvedu/commands/appset.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::commands {

bool IsApplicationSetResourcesUpToDate(const v1alpha1::ApplicationSet& set) {
  for (const auto& c : set.status.conditions) {
    if (c.type == v1alpha1::kApplicationSetConditionResourcesUpToDate) return c.status == "True";
  }
  return false;
}

// Differences elsewhere, such as in the status, are not looked at.
bool HasAppSetChanged(const v1alpha1::ApplicationSet& existing,
                      const v1alpha1::ApplicationSet& created, bool upsert) {
  if (!upsert) return false;
  return !(existing.spec == created.spec && existing.metadata.labels == created.metadata.labels &&
           existing.metadata.annotations == created.metadata.annotations &&
           existing.metadata.finalizers == created.metadata.finalizers);
}

errors::Status WaitForApplicationSetResourcesUpToDate(const context::Context& ctx,
                                                      apiclient::Client& client,
                                                      const std::string& qualified_name) {
  // The watch gets a child context, so ending it leaves the caller's context running.
  auto [watch_ctx, cancel] = context::WithCancel(ctx);
  struct CancelOnReturn {
    context::CancelFunc cancel;
    // The destructor stops the watch on every way out, including the early returns inside the
    // loop.
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};
  auto events = client.WatchApplicationSetWithRetry(watch_ctx, qualified_name, "");
  while (auto event = events->Recv()) {
    // An event with neither type nor name carries no set to judge, so the loop waits for the next
    // one.
    if (event->type.empty() && event->application_set.metadata.name.empty()) continue;
    // Deletion is checked before the conditions, because a deleted set may still carry a "True"
    // ResourcesUpToDate and would pass as ready.
    if (event->type == "DELETED") {
      return errors::Fail(gofmt::Errorf(
          "ApplicationSet %q was deleted before reaching ResourcesUpToDate", qualified_name));
    }
    if (IsApplicationSetResourcesUpToDate(event->application_set)) return {};
  }
  // When the stream has ended, an error recorded by the client is returned in preference to the
  // general message below.
  if (auto stopped = client.ServerStopped()) return std::unexpected(*stopped);
  return errors::Fail(
      gofmt::Errorf("watch stream closed for ApplicationSet %q before reaching ResourcesUpToDate",
                    qualified_name));
}

}  // namespace vuvedu::commands
