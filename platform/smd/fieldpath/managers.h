// The field sets of all managers of one object, as the updater reads and writes them.
#pragma once

#include <map>
#include <string>

#include "platform/smd/fieldpath/set.h"

namespace vuvedu::smd::fieldpath {

// One manager's fields, the API version they were recorded under, and whether they came from an
// apply (true) or an update.
struct VersionedSet {
  Set set;
  std::string api_version;
  bool applied = false;
};

// Manager identifier -> its fields. Identifiers are opaque to the updater.
using ManagedFields = std::map<std::string, VersionedSet>;

}  // namespace vuvedu::smd::fieldpath
