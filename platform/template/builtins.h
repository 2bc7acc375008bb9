// The template language's own functions (and, or, not, len, index, slice, eq, ne, lt, le, gt,
// ge, print, printf, println, html, js, urlquery, call).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::tmpl {

bool IsBuiltin(std::string_view name);

// Calls a built-in other than and/or (which the executor evaluates lazily) and call (which the
// executor resolves against the functions of the run). Errors carry the
// language's own texts ("wrong number of args for len: want 1 got 2").
errors::Result<nlohmann::json> CallBuiltin(std::string_view name,
                                           std::span<const nlohmann::json> args);

}  // namespace vuvedu::tmpl
