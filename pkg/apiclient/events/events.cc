/*
 * Maps the Kubernetes event messages to their field tables for the codec. An EventList holds
 * Events, and each Event holds an ObjectReference and an EventSource, so encoding a list draws on
 * all four tables. The field numbers follow the Kubernetes definitions and must stay equal to them
 * for the bytes to be exchanged with other Kubernetes code.
 */
#include "pkg/apiclient/events/events.h"

namespace vuvedu::apiclient::events {

using codec::Field;

// The member is namespace_ because namespace is a C++ keyword; the encoded name has no underscore.
const codec::Table<ObjectReference>& ObjectReference::CodecTable() {
  static const codec::Table<ObjectReference> table("ObjectReference", {
      Field("kind", 1, &ObjectReference::kind),
      Field("namespace", 2, &ObjectReference::namespace_),
      Field("name", 3, &ObjectReference::name),
      Field("uid", 4, &ObjectReference::uid),
      Field("apiVersion", 5, &ObjectReference::api_version),
      Field("resourceVersion", 6, &ObjectReference::resource_version),
      Field("fieldPath", 7, &ObjectReference::field_path),
  });
  return table;
}

const codec::Table<EventSource>& EventSource::CodecTable() {
  static const codec::Table<EventSource> table("EventSource", {
      Field("component", 1, &EventSource::component),
      Field("host", 2, &EventSource::host),
  });
  return table;
}

// Numbers 11 and 13 are skipped on purpose: Kubernetes uses them for series and related, which
// this struct does not hold. Giving them to a new field would clash with events from other
// encoders.
const codec::Table<Event>& Event::CodecTable() {
  static const codec::Table<Event> table("Event", {
      Field("metadata", 1, &Event::metadata),
      Field("involvedObject", 2, &Event::involved_object),
      Field("reason", 3, &Event::reason),
      Field("message", 4, &Event::message),
      Field("source", 5, &Event::source),
      Field("firstTimestamp", 6, &Event::first_timestamp),
      Field("lastTimestamp", 7, &Event::last_timestamp),
      Field("count", 8, &Event::count),
      Field("type", 9, &Event::type),
      Field("eventTime", 10, &Event::event_time),
      Field("action", 12, &Event::action),
      Field("reportingComponent", 14, &Event::reporting_component),
      Field("reportingInstance", 15, &Event::reporting_instance),
  });
  return table;
}

const codec::Table<EventList>& EventList::CodecTable() {
  static const codec::Table<EventList> table("EventList", {
      Field("metadata", 1, &EventList::metadata),
      Field("items", 2, &EventList::items),
  });
  return table;
}

}  // namespace vuvedu::apiclient::events
