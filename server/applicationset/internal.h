// What the files of the application set service share; not for other folders.
#pragma once

#include <nlohmann/json.hpp>

#include "server/applicationset/applicationset.h"
#include "server/broadcast/broadcast.h"
#include "server/broadcast/streams.h"
#include "server/deeplinks/deeplinks.h"

namespace vuvedu::server::applicationset {

using AppSetEvent = v1alpha1::ApplicationSetWatchEvent;
using AppSetEventRecord = broadcast::EncodedEvent<AppSetEvent>;
using AppSetQueue = broadcast::Queue<AppSetEventRecord>;
using AppSetRelay = broadcast::Relay<AppSetEventRecord>;

// RBAC actions.
inline constexpr char kActionGet[] = "get";
// Also required on the requested set when an update changes its project.
inline constexpr char kActionCreate[] = "create";
inline constexpr char kActionUpdate[] = "update";
inline constexpr char kActionDelete[] = "delete";

// Fails when the object cannot be decoded, so callers check the result before using the set.
errors::Result<v1alpha1::ApplicationSet> DecodeAppSet(const nlohmann::json& object);

struct Server::Broadcast {
  // The first function turns a set and its change type into a record, the second supplies log
  // fields. The record holds its own event, which Watch's relay filters on before asking for the
  // encoded form.
  broadcast::Handler<v1alpha1::ApplicationSet, AppSetEventRecord> handler{
      [](const v1alpha1::ApplicationSet& set, std::string_view type) {
        return AppSetEventRecord(AppSetEvent{.type = std::string(type), .application_set = set});
      },
      [](const v1alpha1::ApplicationSet& set) { return deeplinks::GetAppSetLogFields(set); }};
};

struct Server::Watches : broadcast::Streams<AppSetEventRecord> {};

}  // namespace vuvedu::server::applicationset
