// What watch services share around the broadcaster: an event record that keeps its protobuf
// form once made, and the list of open watch streams, so that a service can end them all before
// it goes away.
//
//   using Record = broadcast::EncodedEvent<ApplicationWatchEvent>;
//   auto streams = std::make_shared<broadcast::Streams<Record>>();
//   const int id = streams->Add(relay, unsubscribe);       // -1: ended at once
//   call.context().OnDone([streams, id] { streams->End(id); });
//   ...
//   streams->StopAll();                                    // in the service's destructor
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/broadcast/relay.h"
#include "util/grpc/message.h"

namespace vuvedu::server::broadcast {

// A watch event and its protobuf form, made once, by the first stream that sends the event as
// it is, for all the others.
template <typename E>
struct EncodedEvent {
  explicit EncodedEvent(E e) : event(std::move(e)) {}
  EncodedEvent(EncodedEvent&& other) noexcept : event(std::move(other.event)) {}

  const std::string& Encoded() const {
    std::call_once(once_, [&] { encoded_ = grpc::MessageTraits<E>::Encode(event); });
    return encoded_;
  }

  E event;

 private:
  mutable std::once_flag once_;
  mutable std::string encoded_;
};

// The open watch streams of a service.
template <typename E>
struct Streams {
  struct Open {
    std::shared_ptr<Relay<E>> relay;
    std::function<void()> unsubscribe;
  };
  std::mutex mu;  // held while a watch ends, so that the service waits for it
  bool closed = false;
  int next_id = 0;
  std::map<int, Open> open;

  // An id for End; -1 when the service is going away (the watch is ended at once).
  int Add(std::shared_ptr<Relay<E>> relay, std::function<void()> unsubscribe) {
    std::lock_guard lock(mu);
    if (closed) {
      unsubscribe();
      relay->Stop();
      return -1;
    }
    open.emplace(++next_id, Open{std::move(relay), std::move(unsubscribe)});
    return next_id;
  }
  // Unsubscribes the watch and ends its stream with success; nothing once it has ended.
  void End(int id) {
    std::lock_guard lock(mu);
    auto it = open.find(id);
    if (it == open.end()) return;
    it->second.unsubscribe();
    it->second.relay->Stop();
    open.erase(it);
  }
  // Ends every open watch and waits until none runs a step any more. The watches are ended
  // outside the lock: ending a stream may end its call at once, whose context then ends the
  // watch (End, which then finds nothing).
  void StopAll() {
    std::map<int, Open> ending;
    {
      std::lock_guard lock(mu);
      closed = true;
      ending.swap(open);
    }
    for (auto& [id, w] : ending) {
      w.unsubscribe();
      w.relay->StopAndWait();
    }
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return open.size();
  }
};

}  // namespace vuvedu::server::broadcast
