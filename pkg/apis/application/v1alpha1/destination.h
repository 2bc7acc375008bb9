// Small parts of an application spec shared with other records: the destination cluster and
// namespace, name/value info items and the rules that leave fields out of comparisons.
#pragma once

#include <string>
#include <vector>

#include "pkg/codec/codec.h"

namespace vuvedu::application::v1alpha1 {

// Where an application deploys: a cluster by `server` URL or by `name`, and a namespace.
struct ApplicationDestination {
  std::string server;
  std::string namespace_;
  std::string name;

  bool operator==(const ApplicationDestination&) const = default;
  static const codec::Table<ApplicationDestination>& CodecTable();
};

// A name/value item shown with an application (links, addresses, plain text).
struct Info {
  std::string name;
  std::string value;

  bool operator==(const Info&) const = default;
  static const codec::Table<Info>& CodecTable();
};

// Fields of matching resources that comparisons ignore.
struct ResourceIgnoreDifferences {
  std::string group;
  std::string kind;
  std::string name;
  std::string namespace_;
  std::vector<std::string> json_pointers;
  std::vector<std::string> jq_path_expressions;
  std::vector<std::string> managed_fields_managers;

  bool operator==(const ResourceIgnoreDifferences&) const = default;
  static const codec::Table<ResourceIgnoreDifferences>& CodecTable();
};

struct IgnoreDifferences : std::vector<ResourceIgnoreDifferences> {
  using std::vector<ResourceIgnoreDifferences>::vector;
  // Both empty, or the same items in the same order.
  bool Equals(const IgnoreDifferences& other) const { return *this == other; }
};

}  // namespace vuvedu::application::v1alpha1
