// Resource quantities ("500m", "1Gi", "1e3") in the canonical form the typed API writes.
//
//   scheme::CanonicalQuantity("1000m");   // "1"
//   scheme::CanonicalQuantity("0.5Gi");   // "512Mi"
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::engine::scheme {

// The canonical text of a quantity: binary suffixes (Ki ... Ei) stay binary while the value is
// a whole number, other values take the largest decimal suffix (n, u, m, "", k, M, G, T, P, E)
// or exponent that leaves a whole mantissa; precision below 1n rounds up. Errors:
// "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'".
errors::Result<std::string> CanonicalQuantity(std::string_view text);

}  // namespace vuvedu::engine::scheme
