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
// The transform runs for each event taken from the queue and gives the message to send,
// encoded (nullopt: nothing), so that streams that send the same event alike can share one
// encoding. Each message is sent after the previous one was done. The step after a send that
// went through runs on the thread that reported it (saving a hand-over per message), except for
// events that `may_block` names: their transform runs on a worker thread, as does every step
// that an arriving event starts.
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
  // Whether the transform of an event may block (null: it never does).
  using MayBlock = std::function<bool(const E& event)>;

  static std::shared_ptr<Relay> Start(std::shared_ptr<Queue<E>> queue,
                                      std::shared_ptr<grpc::DetachedStream> writer,
                                      Transform transform, SendDone send_done = nullptr,
                                      MayBlock may_block = nullptr) {
    std::shared_ptr<Relay> relay(new Relay(std::move(queue), std::move(writer),
                                           std::move(transform), std::move(send_done),
                                           std::move(may_block)));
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
        Transform transform, SendDone send_done, MayBlock may_block)
      : queue_(std::move(queue)),
        writer_(std::move(writer)),
        transform_(std::move(transform)),
        send_done_(std::move(send_done)),
        may_block_(std::move(may_block)) {}

  void Schedule() {
    Post([self = this->shared_from_this()] { self->Step(/*on_send_thread=*/false); });
  }

  // Takes events until one is to be sent (then its send's end starts the next step) or the
  // queue is empty (then the next event pushed schedules it). Steps never overlap: one starts
  // only when the previous one has started a send or found the queue empty.
  void Step(bool on_send_thread) {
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
      std::shared_ptr<const E> event = std::move(held_);
      held_ = nullptr;
      if (!event) {
        std::weak_ptr<Relay> weak = this->shared_from_this();
        auto next = queue_->NextOrNotify([weak] {
          if (auto self = weak.lock()) self->Schedule();
        });
        if (!next) return;
        event = std::move(*next);
      }
      if (on_send_thread && may_block_ && may_block_(*event)) {
        held_ = std::move(event);  // for the worker's step
        Schedule();
        return;
      }
      std::optional<std::string> message = transform_(*event);
      if (!message || stopped_) continue;
      writer_->StartSend(std::move(*message), [self = this->shared_from_this()](bool ok) {
        if (self->send_done_ && !self->stopped_) self->send_done_(ok);
        // A failed send may be reported at once, on this very stack: go through a worker.
        if (ok) {
          self->Step(/*on_send_thread=*/true);
        } else {
          self->Schedule();
        }
      });
      return;
    }
  }

  std::shared_ptr<Queue<E>> queue_;
  std::shared_ptr<grpc::DetachedStream> writer_;
  Transform transform_;
  SendDone send_done_;
  MayBlock may_block_;
  std::shared_ptr<const E> held_;  // an event taken but left to the next step
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
};

}  // namespace vuvedu::server::broadcast
