// Kubernetes core events (k8s.io/api/core/v1 Event and EventList), as the event listing methods
// of the API services answer them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "pkg/apis/meta/v1/object_meta.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::events {

namespace metav1 = ::vuvedu::metav1;

// Points to an object by its identifying values only; it does not contain the object.
struct ObjectReference {
  std::string kind{};
  std::string namespace_{};
  std::string name{};
  std::string uid{};
  std::string api_version{};
  std::string resource_version{};
  std::string field_path{};

  bool operator==(const ObjectReference&) const = default;
  static const codec::Table<ObjectReference>& CodecTable();
};

struct EventSource {
  std::string component{};
  std::string host{};

  bool operator==(const EventSource&) const = default;
  static const codec::Table<EventSource>& CodecTable();
};

// The nested messages are held by value, not as optionals, so an event without a source looks the
// same as one with an empty source.
struct Event {
  metav1::ObjectMeta metadata{};
  ObjectReference involved_object{};
  std::string reason{};
  std::string message{};
  EventSource source{};
  codec::Time first_timestamp{};
  codec::Time last_timestamp{};
  // Signed 32-bit, as in the Kubernetes definition; a wider type would accept values that other
  // readers of the message cannot hold.
  std::int32_t count{};
  std::string type{};
  codec::Time event_time{};
  std::string action{};
  std::string reporting_component{};
  std::string reporting_instance{};

  bool operator==(const Event&) const = default;
  static const codec::Table<Event>& CodecTable();
};

struct EventList {
  metav1::ListMeta metadata{};
  // Owns its events, so copying the list copies each of them.
  std::vector<Event> items{};

  bool operator==(const EventList&) const = default;
  static const codec::Table<EventList>& CodecTable();
};

}  // namespace vuvedu::apiclient::events
