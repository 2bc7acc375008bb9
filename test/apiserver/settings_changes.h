// The settings changes after which a running API server must restart, as a user makes them
// with kubectl: one row for each thing the server builds parts of itself from at start, in the
// order in which its settings watch compares them.
//
//   testapiserver::WriteStartingSettings(cp);          // before the server starts
//   for (const auto& change : testapiserver::RestartingChanges()) {
//     ASSERT_TRUE(testapiserver::ApplyWithKubectl(cp, change));
//     // ... the server logs change.message and stops for a restart
//   }
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "test/controlplane/controlplane.h"
#include "util/errors/errors.h"

namespace vuvedu::testapiserver {

struct RestartingChange {
  std::string name;    // a test name: letters and digits only
  std::string object;  // "vuvedu-cm" or "vuvedu-secret"
  std::string key;
  std::string value;
  std::string message;  // what the watch logs before the restart
};

// The external URL the rows start from (no Dex, OIDC, additional URLs or webhook secrets).
inline constexpr char kStartingURL[] = "https://cd.example.com";

// The nine rows, each to be applied on top of WriteStartingSettings alone.
const std::vector<RestartingChange>& RestartingChanges();

// Sets the settings config map's "url" to kStartingURL (in the fake, without kubectl).
void WriteStartingSettings(testcp::ControlPlane& cp);

// Patches the change into its object with kubectl. Error: kubectl's output.
errors::Status ApplyWithKubectl(testcp::ControlPlane& cp, const RestartingChange& change);

inline void PrintTo(const RestartingChange& change, std::ostream* out) { *out << change.name; }

}  // namespace vuvedu::testapiserver
