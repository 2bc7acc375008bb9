// Carries the events of one subscriber queue to a detached server stream, one at a time, on
// the shared worker threads: no thread is held while the stream waits for events, and a slow
// client only fills its own queue (the broadcaster then drops events for it).
//
//   auto queue = std::make_shared<broadcast::Queue<Event>>(1000);
//   auto relay = broadcast::Relay<Event>::Start(
//       queue, call.Detach(), [](const Event& e) -> std::optional<std::string> { ... },
//       [](bool ok) { if (!ok) log("Unable to send stream message"); });
//   auto unsubscribe = handler.Subscribe(queue);
//   call.context().OnDone([relay, unsubscribe] { unsubscribe(); relay->Stop(); });
//
// The transform runs on a worker thread for each event taken from the queue and gives the
// message to send, encoded (nullopt: nothing), so that streams that send the same event alike
// can share one encoding. Each message is sent after the previous one was done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "server/broadcast/queue.h"
#include "server/broadcast/workers.h"
#include "util/grpc/server.h"

namespace vuvedu::server::broadcast {

template <typename E>
class Relay : public std::enable_shared_from_this<Relay<E>> {
 public:
  using Transform = std::function<std::optional<std::string>(const E& event)>;
  // Told of every send's outcome (false: the message could not be sent); must not block.
  using SendDone = std::function<void(bool ok)>;

  static std::shared_ptr<Relay> Start(std::shared_ptr<Queue<E>> queue,
                                      std::shared_ptr<grpc::DetachedStream> writer,
                                      Transform transform, SendDone send_done = nullptr) {
    std::shared_ptr<Relay> relay(
        new Relay(std::move(queue), std::move(writer), std::move(transform), std::move(send_done)));
    relay->Schedule();
    return relay;
  }

  // Takes no more events and ends the stream with `status` once the send in flight is done.
  // Never waits; a step already running on a worker may still finish its send.
  void Stop(errors::Status status = {}) {
    if (stopped_.exchange(true)) return;
    queue_->CancelNotify();
    writer_->Finish(std::move(status));
  }

  // Stop, then wait until no step of this relay runs on a worker any more, so that what the
  // transform uses may go away. Must not be called from a transform.
  void StopAndWait(errors::Status status = {}) {
    Stop(std::move(status));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !running_; });
  }

 private:
  Relay(std::shared_ptr<Queue<E>> queue, std::shared_ptr<grpc::DetachedStream> writer,
        Transform transform, SendDone send_done)
      : queue_(std::move(queue)),
        writer_(std::move(writer)),
        transform_(std::move(transform)),
        send_done_(std::move(send_done)) {}

  void Schedule() {
    Post([self = this->shared_from_this()] { self->Step(); });
  }

  // Takes events until one is to be sent (then its send's end schedules the next step) or the
  // queue is empty (then the next event pushed schedules it).
  void Step() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      running_ = true;
    }
    struct Done {
      Relay* r;
      ~Done() {
        std::lock_guard lock(r->mu_);
        r->running_ = false;
        r->cv_.notify_all();
      }
    } done{this};
    while (!stopped_) {
      std::weak_ptr<Relay> weak = this->shared_from_this();
      auto event = queue_->NextOrNotify([weak] {
        if (auto self = weak.lock()) self->Schedule();
      });
      if (!event) return;
      std::optional<std::string> message = transform_(**event);
      if (!message || stopped_) continue;
      writer_->StartSend(std::move(*message), [self = this->shared_from_this()](bool ok) {
        if (self->send_done_ && !self->stopped_) self->send_done_(ok);
        self->Schedule();
      });
      return;
    }
  }

  std::shared_ptr<Queue<E>> queue_;
  std::shared_ptr<grpc::DetachedStream> writer_;
  Transform transform_;
  SendDone send_done_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
};

}  // namespace vuvedu::server::broadcast
