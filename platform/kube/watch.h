// Watch streams.
//
// A `Watcher` delivers the events of one watch request as they are decoded from the stream.
// Its channel closes when the server ends the watch, the connection breaks, the context ends or
// `Stop` is called:
//
//   auto w = client.Resource(kPods).Namespace("ns").Watch(ctx, {.resource_version = rv});
//   if (!w) return w.error();
//   while (auto event = (*w)->Next(ctx)) {
//     if (event->type == kube::EventType::kError) ...   // object is a Status
//   }
//
// `RetryWatcher` follows a watch from a resource version across breaks of the connection: it
// re-opens the watch from the last version it saw, and gives up (closing its channel) only when
// the version has expired (410), the context ends or it is stopped.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/context/channel.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

enum class EventType { kAdded, kModified, kDeleted, kBookmark, kError };

// "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR".
std::string_view EventTypeName(EventType type);
std::optional<EventType> ParseEventType(std::string_view name);

struct WatchEvent {
  EventType type = EventType::kAdded;
  nlohmann::json object;  // the object; a Status for kError
};

using EventChannel = context::Channel<WatchEvent>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The events; closed when the watch ends.
  virtual std::shared_ptr<EventChannel> ResultChan() = 0;
  // Ends the watch and closes the channel. Idempotent; also done by the destructor.
  virtual void Stop() = 0;
  // The next event, or nullopt when the watch has ended or `ctx` ends.
  std::optional<WatchEvent> Next(const context::Context& ctx) { return ResultChan()->Recv(ctx); }
};

// Decodes a watch stream: feed it the bytes as they arrive and it emits one event per complete
// JSON document ({"type": ..., "object": ...}). Malformed documents give an ERROR event with an
// InternalError status. Exposed for tests and benchmarks of the decoding.
class WatchDecoder {
 public:
  explicit WatchDecoder(std::function<bool(WatchEvent)> emit) : emit_(std::move(emit)) {}
  // Returns false when `emit` asked to stop.
  bool Feed(std::string_view data);

 private:
  bool EmitDocument(std::string_view doc);
  std::function<bool(WatchEvent)> emit_;
  std::string pending_;
  size_t scanned_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// Opens one watch from a resource version: the function a RetryWatcher calls to (re)connect.
using WatchFunc = std::function<errors::Result<std::unique_ptr<Watcher>>(
    const context::Context& ctx, const std::string& resource_version)>;

class RetryWatcher : public Watcher {
 public:
  // Starts following from `resource_version`, which must be neither "" nor "0" (those do not
  // name a point to resume from); fails otherwise.
  static errors::Result<std::unique_ptr<RetryWatcher>> New(const context::Context& ctx,
                                                           std::string resource_version,
                                                           WatchFunc watch);
  ~RetryWatcher() override;
  std::shared_ptr<EventChannel> ResultChan() override { return events_; }
  void Stop() override;
  // Closed (receives nothing, then ends) when the watcher has given up for good.
  std::shared_ptr<context::Channel<int>> Done() { return done_; }
  // The resource version of the last event delivered.
  std::string LastResourceVersion() const;

 private:
  RetryWatcher(const context::Context& ctx, std::string rv, WatchFunc watch);
  void Run();

  context::Context ctx_;
  context::CancelFunc cancel_;
  WatchFunc watch_;
  mutable std::mutex mu_;
  std::string rv_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<context::Channel<int>> done_;
  std::thread thread_;
};

}  // namespace vuvedu::kube
