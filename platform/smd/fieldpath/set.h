// A set of field paths, stored as a tree of path elements: the fields one manager owns, the
// fields an object sets, the fields that changed.
//
//   fieldpath::Set owned;
//   owned.Insert({fieldpath::Field("spec"), fieldpath::Field("replicas")});
//   auto doc = owned.ToFieldsV1();          // {"f:spec":{"f:replicas":{}}}
//   auto back = fieldpath::Set::FromFieldsV1(doc);
//
// A node of the tree is a member when the path that leads to it is in the set; a node with
// children need not be (the path ".spec" is not in the set above, only ".spec.replicas").
// FieldsV1 writes each node as a JSON object of its children, with the key "." marking a
// member that also has children.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smd/fieldpath/path.h"
#include "util/errors/errors.h"

namespace vuvedu::smd::fieldpath {

class Set {
 public:
  Set();
  Set(const Set&);
  Set(Set&&) noexcept;
  Set& operator=(const Set&);
  Set& operator=(Set&&) noexcept;
  ~Set();

  void Insert(const Path& path);
  bool Has(const Path& path) const;
  // No member paths.
  bool Empty() const;
  // The number of member paths.
  size_t Size() const;

  Set Union(const Set& other) const;
  Set Intersection(const Set& other) const;
  // The members of this set that `other` lacks.
  Set Difference(const Set& other) const;
  bool operator==(const Set& other) const;

  // Calls `fn` with every member path, in element order (parents before children).
  void ForEach(const std::function<void(const Path&)>& fn) const;
  std::vector<Path> Paths() const;

  // The subtree under `prefix` (its members are the paths below the prefix, relative to it), or
  // null when no member lies at or under it.
  const Set* Find(const Path& prefix) const;
  // True when some member lies strictly under `prefix`.
  bool HasDescendants(const Path& prefix) const;

  // Tree access for walkers that build or read sets element by element.
  bool member() const { return member_; }
  void set_member(bool member) { member_ = member; }
  const Set* Child(std::string_view element) const;
  Set& Descend(std::string_view element);
  // Children in element order.
  size_t child_count() const;
  const PathElement& child_element(size_t i) const;
  const Set& child(size_t i) const;

  // The managed-fields document (compact JSON text).
  std::string ToFieldsV1() const;
  // Reads a managed-fields document; fails on text that is not JSON, a node that is not an
  // object or an invalid element.
  static errors::Result<Set> FromFieldsV1(std::string_view text);
  // Paths as a readable list, one per line (for messages and test failures).
  std::string String() const;

 private:
  struct Node;
  bool member_ = false;
  std::vector<Node> children_;  // sorted by element

  void Prune();
  friend struct SetOps;
};

}  // namespace vuvedu::smd::fieldpath
