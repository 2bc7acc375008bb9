// Kubernetes resource quantities ("500m", "1.5Gi", "2e3") in their canonical text, the form the
// API server writes back.
//
//   kube::CanonicalQuantity("1000m");   // "1"
//   kube::CanonicalQuantity("1.5Gi");   // "1536Mi"
//   kube::CanonicalQuantity("0.5");     // "500m"
//
// The canonical form keeps the notation family of the input (binary suffixes, decimal
// suffixes, or an "e" exponent) and picks the largest suffix that needs no fraction, losing no
// precision; values finer than 1n round up to a whole number of nano units. A binary value that
// is not a whole number of bytes is written with decimal suffixes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::kube {

// Fails with "quantities must match the regular expression ..." for text that is no quantity,
// and with "quantity is too large" beyond what 127 bits hold.
errors::Result<std::string> CanonicalQuantity(std::string_view text);

// The quantity in thousandths of its unit, rounded up ("250m" -> 250, "1Gi" -> 1073741824000,
// "1n" -> 1), clamped to the 64-bit range. Fails as CanonicalQuantity does.
errors::Result<int64_t> MilliValue(std::string_view text);

}  // namespace vuvedu::kube
