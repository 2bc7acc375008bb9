// How far a change to the cluster goes: not at all (client), checked by the server without
// being stored (server), or for real (none).
#pragma once

namespace vuvedu::engine::kube {

enum class DryRunMode { kNone = 0, kClient = 1, kServer = 2 };

}  // namespace vuvedu::engine::kube
