// Identifiers of sync runs, which tag every log line of one run: a process-wide sequence number
// of at least five digits, a hyphen and five random letters ("00042-kQzPa").
//
//   auto id = syncid::Generate();
//   if (!id) return Fail(id.error());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::controller::syncid {

// The next id of this process. The only failure is the random source's, "failed to generate
// random suffix: ...", and it does not use up a number. Safe to call from any thread.
errors::Result<std::string> Generate();

// The text of id number `n` with `suffix`: the number zero-padded to five digits, wider past
// 99999.
std::string Format(uint64_t n, std::string_view suffix);

}  // namespace vuvedu::controller::syncid
