#include "server/servicekit/writes.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/kube/dynamic.h"
#include "platform/kube/indexer.h"

namespace vuvedu::server::servicekit {

namespace {

constexpr auto kWaitSyncDeadline = std::chrono::seconds(2);
constexpr auto kWaitSyncPoll = std::chrono::milliseconds(20);
constexpr auto kWaitSyncBadVersionPause = std::chrono::milliseconds(50);

}  // namespace

int64_t ParseResourceVersion(std::string_view text, bool* ok) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool parsed = ec == std::errc() && end == text.data() + text.size() && !text.empty();
  if (ok != nullptr) *ok = parsed;
  return parsed ? value : 0;
}

void WaitSync(const kube::Lister& lister, const std::string& ns, const std::string& name,
              const std::string& resource_version, const log::Entry& entry) {
  // A cache that nothing fills yet lists the object as written when it starts.
  if (!lister.Started()) return;
  bool parsed = false;
  const int64_t written = ParseResourceVersion(resource_version, &parsed);
  if (!parsed) {
    entry.Warnf("waitSync failed: could not parse resource version %s", resource_version);
    std::this_thread::sleep_for(kWaitSyncBadVersionPause);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kWaitSyncDeadline;
  // A cache whose first list has not come is waited for no longer than the rest of the wait.
  auto [wait_ctx, end_wait] = context::WithTimeout(context::Background(), kWaitSyncDeadline);
  struct EndWait {
    context::CancelFunc f;
    ~EndWait() { f(); }
  } end_on_return{end_wait};
  auto cache = lister.Namespace(ns);
  while (true) {
    if (auto cached = cache.Get(wait_ctx, name)) {
      bool ok = false;
      const nlohmann::json& object = **cached;
      auto md = object.find("metadata");
      const int64_t version =
          md == object.end() ? 0 : ParseResourceVersion(md->value("resourceVersion", ""), &ok);
      if (ok && version >= written) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      entry.Warn("waitSync failed: timed out");
      return;
    }
    std::this_thread::sleep_for(kWaitSyncPoll);
  }
}

std::string InvolvedObjectSelector(const std::string& name, const std::string& ns,
                                   const std::string& uid) {
  return "involvedObject.name=" + name + ",involvedObject.namespace=" + ns +
         ",involvedObject.uid=" + uid;
}

errors::Result<::vuvedu::apiclient::events::EventList> ListEvents(const context::Context& ctx,
                                                                  const kube::DynamicClient& client,
                                                                  const std::string& ns,
                                                                  const std::string& field_selector,
                                                                  log::Level level) {
  log::Entry(&log::Default())
      .Logf(level, "Querying for resource events with field selector: %s", field_selector);
  auto list =
      client.Resource(kube::kEvents).Namespace(ns).List(ctx, {.field_selector = field_selector});
  if (!list) return errors::Fail(errors::Wrap(list.error(), "error listing resource events"));
  auto events = codec::FromJSONValue<::vuvedu::apiclient::events::EventList>(*list);
  if (!events) return errors::Fail(errors::Wrap(events.error(), "error listing resource events"));
  return std::move(*events);
}

}  // namespace vuvedu::server::servicekit
