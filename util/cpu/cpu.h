// How much of the machine this process may use.
#pragma once

#include <cstddef>

namespace vuvedu::cpu {

// The processors this process may run on (its affinity mask, which may be fewer than the
// machine's), at least 1: how many threads or workers can make progress at once. Pools size
// themselves by it, so a process confined to a few cores does not oversubscribe them.
std::size_t UsableProcessors();

}  // namespace vuvedu::cpu
