/*
 * Implements the path set as a tree whose nodes keep their children sorted by element. Lookups use
 * binary search, and SetOps combines two trees by walking both sorted lists side by side, level by
 * level. Whatever adds a child must therefore keep the order. Nodes that are neither members nor
 * parents may arise from Descend, so comparing and writing work on pruned copies. The root's own
 * flag would stand for the empty path, which Has, Size and ForEach leave out.
 */
#include "platform/smd/fieldpath/set.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vuvedu::smd::fieldpath {

// Holds its subtree by value, so copying a set copies the whole tree.
struct Set::Node {
  PathElement element;
  Set set;
};

// These are defaulted here and not in the header because destroying or copying the vector of
// children needs the complete Node type.
Set::Set() = default;
Set::Set(const Set&) = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(const Set&) = default;
Set& Set::operator=(Set&&) noexcept = default;
Set::~Set() = default;

namespace {

template <typename Children>
auto LowerBound(Children& children, std::string_view element) {
  return std::lower_bound(children.begin(), children.end(), element,
                          [](const auto& c, std::string_view e) { return c.element < e; });
}

}  // namespace

const Set* Set::Child(std::string_view element) const {
  auto it = LowerBound(children_, element);
  return it != children_.end() && it->element == element ? &it->set : nullptr;
}

// Finds or creates the child. The reference points into the children vector, so adding another
// child to the same parent can invalidate it; going further down from it does not.
Set& Set::Descend(std::string_view element) {
  // Walkers mostly add elements in order, so try the end first.
  if (children_.empty() || children_.back().element < element) {
    children_.push_back({PathElement(element), Set()});
    return children_.back().set;
  }
  auto it = LowerBound(children_, element);
  if (it != children_.end() && it->element == element) return it->set;
  return children_.insert(it, {PathElement(element), Set()})->set;
}

size_t Set::child_count() const { return children_.size(); }
const PathElement& Set::child_element(size_t i) const { return children_[i].element; }
const Set& Set::child(size_t i) const { return children_[i].set; }

void Set::Insert(const Path& path) {
  Set* node = this;
  // Nodes passed on the way keep their flag, so inserting .spec.replicas does not make .spec a
  // member.
  for (const PathElement& e : path) node = &node->Descend(e);
  node->member_ = true;
}

bool Set::Has(const Path& path) const {
  const Set* node = this;
  for (const PathElement& e : path) {
    node = node->Child(e);
    if (!node) return false;
  }
  return node->member_ && !path.empty();
}

bool Set::Empty() const {
  // Pruned trees hold no empty nodes, but a root built by Descend alone may.
  if (member_) return false;
  for (const auto& c : children_) {
    if (!c.set.Empty()) return false;
  }
  return true;
}

size_t Set::Size() const {
  size_t n = 0;
  for (const auto& c : children_) n += (c.set.member_ ? 1 : 0) + c.set.Size();
  return n;
}

// Prunes the children before testing the node, so a chain of empty nodes disappears in one pass,
// from the bottom up.
void Set::Prune() {
  std::erase_if(children_, [](Node& c) {
    c.set.Prune();
    return !c.set.member_ && c.set.children_.empty();
  });
}

struct SetOps {
  // Merges the two sorted child lists and recurses only where both have the element. `out` must
  // start without children, since results are appended.
  static void Union(Set& out, const Set& a, const Set& b) {
    out.member_ = a.member_ || b.member_;
    size_t i = 0, j = 0;
    out.children_.reserve(std::max(a.children_.size(), b.children_.size()));
    while (i < a.children_.size() || j < b.children_.size()) {
      if (j == b.children_.size() ||
          (i < a.children_.size() && a.children_[i].element < b.children_[j].element)) {
        out.children_.push_back(a.children_[i++]);
      } else if (i == a.children_.size() || b.children_[j].element < a.children_[i].element) {
        out.children_.push_back(b.children_[j++]);
      } else {
        // The child goes in first and is filled in place. The recursion grows only the child's own
        // vector, so back() stays valid.
        out.children_.push_back({a.children_[i].element, Set()});
        Union(out.children_.back().set, a.children_[i].set, b.children_[j].set);
        ++i, ++j;
      }
    }
  }
  // Returns whether `out` holds anything, so the caller attaches a child only when a common member
  // lies at or below it. Paths must match exactly: {.spec} and {.spec.replicas} have nothing in
  // common.
  static bool Intersection(Set& out, const Set& a, const Set& b) {
    out.member_ = a.member_ && b.member_;
    size_t i = 0, j = 0;
    while (i < a.children_.size() && j < b.children_.size()) {
      int c = a.children_[i].element.compare(b.children_[j].element);
      if (c < 0) {
        ++i;
      } else if (c > 0) {
        ++j;
      } else {
        Set child;
        if (Intersection(child, a.children_[i].set, b.children_[j].set)) {
          out.children_.push_back({a.children_[i].element, std::move(child)});
        }
        ++i, ++j;
      }
    }
    return out.member_ || !out.children_.empty();
  }
  // Takes away exact paths, not subtrees: {.spec, .spec.replicas} minus {.spec} leaves
  // .spec.replicas.
  static bool Difference(Set& out, const Set& a, const Set& b) {
    out.member_ = a.member_ && !b.member_;
    // Both lists are sorted, so j only moves forward over the whole loop.
    size_t j = 0;
    for (const auto& c : a.children_) {
      while (j < b.children_.size() && b.children_[j].element < c.element) ++j;
      if (j < b.children_.size() && b.children_[j].element == c.element) {
        Set child;
        if (Difference(child, c.set, b.children_[j].set)) {
          out.children_.push_back({c.element, std::move(child)});
        }
      } else if (!c.set.Empty()) {
        // `b` has no node here, so nothing below can match and the subtree is copied whole.
        out.children_.push_back(c);
      }
    }
    return out.member_ || !out.children_.empty();
  }
  // Compares node by node, so a leftover empty node would count as a difference; operator== prunes
  // both sides first.
  static bool Equal(const Set& a, const Set& b) {
    if (a.member_ != b.member_ || a.children_.size() != b.children_.size()) return false;
    for (size_t i = 0; i < a.children_.size(); ++i) {
      if (a.children_[i].element != b.children_[i].element ||
          !Equal(a.children_[i].set, b.children_[i].set)) {
        return false;
      }
    }
    return true;
  }
  // One path buffer is pushed and popped for the whole walk, so `fn` has to copy a path it wants
  // to keep.
  static void ForEach(const Set& s, Path& prefix, const std::function<void(const Path&)>& fn) {
    for (const auto& c : s.children_) {
      prefix.push_back(c.element);
      if (c.set.member_) fn(prefix);
      ForEach(c.set, prefix, fn);
      prefix.pop_back();
    }
  }
  // A member without children becomes just {}, and only a member with children needs the "." key.
  // The set {.spec, .spec.replicas} gives {"f:spec":{".":{},"f:replicas":{}}}.
  static void Write(const Set& s, std::string& out) {
    out += '{';
    bool first = true;
    if (s.member_ && !s.children_.empty()) {
      out += "\".\":{}";
      first = false;
    }
    for (const auto& c : s.children_) {
      if (!c.set.member_ && c.set.children_.empty()) continue;
      if (!first) out += ',';
      first = false;
      // dump() escapes the quotes inside key and value elements, whose bodies are JSON themselves.
      out += nlohmann::json(c.element).dump();
      out += ':';
      Write(c.set, out);
    }
    out += '}';
  }
  // Fills `into` recursively and stops at the first error, leaving it partly filled; FromFieldsV1
  // then returns the error and drops the set.
  static errors::Status Read(const nlohmann::json& node, Set& into) {
    if (!node.is_object()) return errors::Fail("expected a map of path elements");
    into.children_.reserve(node.size());
    for (const auto& [key, child] : node.items()) {
      if (key == ".") {
        into.member_ = true;
        continue;
      }
      if (auto ok = ValidateElement(key); !ok) return ok;
      Set& sub = into.Descend(key);
      if (!child.is_object()) return errors::Fail("expected a map under {:?}", key);
      // An empty object under an element marks a member. The parent makes this test, so a document
      // of just {} reads as the empty set.
      if (child.empty()) {
        sub.member_ = true;
        continue;
      }
      if (auto ok = Read(child, sub); !ok) return ok;
    }
    return {};
  }
};

Set Set::Union(const Set& other) const {
  Set out;
  SetOps::Union(out, *this, other);
  return out;
}

Set Set::Intersection(const Set& other) const {
  Set out;
  SetOps::Intersection(out, *this, other);
  // With the root flag left on, Empty() would be false for a result that lists no paths.
  out.member_ = false;
  return out;
}

Set Set::Difference(const Set& other) const {
  Set out;
  SetOps::Difference(out, *this, other);
  out.member_ = false;
  return out;
}

bool Set::operator==(const Set& other) const {
  // Works on pruned copies, so sets that differ only in empty nodes are equal. Each comparison
  // costs two full copies.
  Set a = *this, b = other;
  a.Prune();
  b.Prune();
  return SetOps::Equal(a, b);
}

void Set::ForEach(const std::function<void(const Path&)>& fn) const {
  Path prefix;
  SetOps::ForEach(*this, prefix, fn);
}

std::vector<Path> Set::Paths() const {
  std::vector<Path> out;
  ForEach([&](const Path& p) { out.push_back(p); });
  return out;
}

// The result points into this tree and lasts only until the tree is changed or destroyed. A member
// at the prefix itself shows as the flag of the returned node.
const Set* Set::Find(const Path& prefix) const {
  const Set* node = this;
  for (const PathElement& e : prefix) {
    node = node->Child(e);
    if (!node) return nullptr;
  }
  return node->Empty() ? nullptr : node;
}

bool Set::HasDescendants(const Path& prefix) const {
  const Set* node = Find(prefix);
  if (!node) return false;
  // Looks only at the children, so a member exactly at `prefix` does not count.
  for (const auto& c : node->children_) {
    if (!c.set.Empty()) return true;
  }
  return false;
}

std::string Set::ToFieldsV1() const {
  std::string out;
  Set pruned = *this;
  pruned.Prune();
  // Otherwise a flagged root with children would write a "." key at the top level.
  pruned.member_ = false;
  SetOps::Write(pruned, out);
  return out;
}

errors::Result<Set> Set::FromFieldsV1(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return errors::Fail("invalid managed fields document: not JSON");
  Set out;
  if (auto ok = SetOps::Read(doc, out); !ok) return std::unexpected(ok.error());
  out.member_ = false;
  return out;
}

std::string Set::String() const {
  std::string out;
  ForEach([&](const Path& p) {
    out += PathString(p);
    out += '\n';
  });
  return out;
}

}  // namespace vuvedu::smd::fieldpath
