// Version numbers of the external tools: semantic versions with their order, and the looser
// dotted versions that Kubernetes versions are written in.
//
//   auto v = semver::Parse("v5.3");               // 5.3.0
//   if (v && *v >= *semver::Parse("v5.3.0")) ...  // version-gated arguments
//   auto k = semver::ParseGeneric("v1.29.3");     // k->String() == "1.29.3"
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::semver {

// A semantic version. Pre-release versions order before their release; build metadata does
// not take part in the order.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string prerelease;  // without the leading "-"
  std::string metadata;    // without the leading "+"

  // "MAJOR.MINOR.PATCH", then "-prerelease" and "+metadata" when present.
  std::string String() const;
};

std::strong_ordering Compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return Compare(a, b) < 0; }
inline bool operator>=(const Version& a, const Version& b) { return Compare(a, b) >= 0; }
inline bool operator==(const Version& a, const Version& b) { return Compare(a, b) == 0; }

// Reads "v1.2.3-rc.1+build", with an optional leading "v"; a missing minor or patch number
// counts as 0 ("1" is 1.0.0). Pre-release and metadata are dot-separated identifiers of
// letters, digits and "-". Anything else is the error "Invalid Semantic Version".
errors::Result<Version> Parse(std::string_view text);

// A version of any number of dotted numeric parts ("1.29", "v1.29.3", "1.29.3-gke.1").
struct GenericVersion {
  std::vector<std::uint64_t> segments;
  std::string prerelease;
  std::string metadata;

  // The parts joined by ".", then "-prerelease" and "+metadata" when present; no "v".
  std::string String() const;
};

// Reads a generic version, with an optional leading "v". Error: "Malformed version: <text>".
errors::Result<GenericVersion> ParseGeneric(std::string_view text);

}  // namespace vuvedu::semver
