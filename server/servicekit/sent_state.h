// What a watch stream sent as the current state before it relays changes, so that it does not
// send the same state again.
//
// A watch subscribes to the broadcaster before it reads the informer's cache, so that no
// change falls between the two; its queue may then hold events about the very versions it is
// about to send: those reported while it read, and the adds the informer still owes its
// handler for the cache's first list (or for the replay to a handler added later).
//
//   auto sent = std::make_shared<servicekit::SentState>();
//   for (auto& app : current) {
//     sent->Add(app.QualifiedName(), app.metadata.resource_version);
//     ... send "ADDED" ...
//   }
//   ... for each queued event:
//   if (sent->Repeats(event.type, event.application.QualifiedName(),
//                     event.application.metadata.resource_version)) skip it;
//
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vuvedu::server::servicekit {

class SentState {
 public:
  // Records that the object `key` (its qualified name) was sent at `resource_version`.
  void Add(std::string key, std::string resource_version);
  // True when an event of `type` about `key` at `resource_version` brings nothing the stream
  // has not sent: an "ADDED" or "MODIFIED" at a version not above the one sent (two versions
  // that are not both numbers compare as text, equal or not). The first event about `key`
  // that is news, a "DELETED" included, ends the check for that key: later events are newer.
  bool Repeats(std::string_view type, const std::string& key, std::string_view resource_version);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> sent_;
};

}  // namespace vuvedu::server::servicekit
