/*
 * Computes the new object and the new ownership record for an apply or an ordinary update. Both
 * bring the live object to the call's version, compare it with the outcome, adjust the managers'
 * field sets and drop managers left with none. Apply can stop on conflicts and removes fields its
 * manager no longer applies, while Update simply takes over what was changed. The record is passed
 * by value, so the caller's copy stays as it was when a call fails.
 */
#include "platform/smd/merge/update.h"

#include <map>

#include <nlohmann/json.hpp>

namespace vuvedu::smd::merge {
namespace {

const errors::Error kConflict = errors::Error::Sentinel(errors::Code::kAborted, "apply conflict");

// An identifier that is JSON with a string "manager" shows as that name, plus " using " and the
// apiVersion if present. Any other identifier is quoted whole.
std::string ManagerName(const std::string& id) {
  nlohmann::json doc = nlohmann::json::parse(id, nullptr, false);
  if (doc.is_object() && doc.contains("manager") && doc["manager"].is_string()) {
    std::string name = doc["manager"].get<std::string>();
    std::string out = fmt::format("{:?}", name);
    if (doc.contains("apiVersion") && doc["apiVersion"].is_string()) {
      out += " using " + doc["apiVersion"].get<std::string>();
    }
    return out;
  }
  return fmt::format("{:?}", id);
}

void DropEmpty(fieldpath::ManagedFields& managers) {
  std::erase_if(managers, [](const auto& entry) { return entry.second.set.Empty(); });
}

}  // namespace

errors::Error ConflictError(const std::vector<Conflict>& conflicts) {
  // The map groups paths by manager and sorts managers by identifier, so the message does not
  // depend on how conflicts of different managers are interleaved.
  std::map<std::string, std::vector<std::string>> by_manager;
  for (const Conflict& c : conflicts) {
    by_manager[c.manager].push_back(fieldpath::PathString(c.path));
  }
  std::string message = fmt::format("Apply failed with {} conflict{}: ", conflicts.size(),
                                    conflicts.size() == 1 ? "" : "s");
  bool first = true;
  for (const auto& [manager, paths] : by_manager) {
    if (!first) message += "\n";
    first = false;
    // Only a single conflict fits on one line; two paths of one manager already get the list form,
    // one "- " line per path.
    if (paths.size() == 1 && by_manager.size() == 1) {
      message += fmt::format("conflict with {}: {}", ManagerName(manager), paths[0]);
      continue;
    }
    message += fmt::format("conflicts with {}:", ManagerName(manager));
    for (const std::string& p : paths) message += "\n- " + p;
  }
  return errors::Error::Wrap("", errors::Error(errors::Code::kAborted, message)).AsKind(kConflict);
}

bool IsConflict(const errors::Error& err) { return errors::Is(err, kConflict); }

// Without a converter, or when it does not know the version, the value goes on unchanged. Any
// other conversion error fails the whole call.
errors::Result<typed::TypedValue> Updater::ToVersion(const typed::TypedValue& value,
                                                     const std::string& version) const {
  if (!converter_) return value;
  auto converted = converter_->Convert(value, version);
  if (converted) return converted;
  if (converter_->IsMissingVersionError(converted.error())) return value;
  return errors::Fail(errors::Wrap(converted.error(), "failed to convert the live object to {}",
                                   version));
}

errors::Result<Updated> Updater::Apply(const typed::TypedValue& live_in,
                                       const typed::TypedValue& config,
                                       const std::string& version,
                                       fieldpath::ManagedFields managers,
                                       const std::string& manager, bool force) const {
  auto live = ToVersion(live_in, version);
  if (!live) return std::unexpected(live.error());
  typed::TypedValue merged = live->Merge(config);
  fieldpath::Set applied = config.ToFieldSet();
  // The comparison is with the merged object and not the config, so live fields that the config
  // merely leaves out do not count as changes.
  typed::Comparison cmp = live->Compare(merged);
  fieldpath::Set changed = cmp.modified.Union(cmp.added);

  std::vector<Conflict> conflicts;
  for (auto& [id, owned] : managers) {
    if (id == manager) continue;
    // Ownership is matched by exact path: a manager that owns only .spec has no overlap with a
    // change to .spec.replicas.
    fieldpath::Set overlap = owned.set.Intersection(changed);
    if (overlap.Empty()) continue;
    if (force) {
      owned.set = owned.set.Difference(overlap);
      continue;
    }
    // Conflicts are gathered over all managers before failing, so the caller sees the full list at
    // once.
    overlap.ForEach([&](const fieldpath::Path& p) { conflicts.push_back({id, p}); });
  }
  if (!conflicts.empty()) return std::unexpected(ConflictError(conflicts));

  // This has to run before the manager's entry is overwritten below, as the old set is what shows
  // which fields were given up.
  if (auto previous = managers.find(manager); previous != managers.end()) {
    fieldpath::Set others;
    for (const auto& [id, owned] : managers) {
      // With force, the overlaps have already been taken from these sets, so a manager that just
      // lost a field cannot keep it in the object.
      if (id != manager) others = others.Union(owned.set);
    }
    fieldpath::Set dropped = previous->second.set.Difference(applied);
    fieldpath::Set remove;
    dropped.ForEach([&](const fieldpath::Path& p) {
      if (others.Has(p) || others.HasDescendants(p)) return;
      // The key fields of a list item that stays identify it; they go only with the item.
      if (p.size() >= 2 && fieldpath::KindOf(p.back()) == fieldpath::ElementKind::kField &&
          fieldpath::KindOf(p[p.size() - 2]) == fieldpath::ElementKind::kKey) {
        // ForEach visits parents first, so an item due for removal is already in `remove` here. If
        // [name="web"] stays, its .name is kept although no longer applied; if the item goes,
        // .name goes too.
        fieldpath::Path item(p.begin(), p.end() - 1);
        nlohmann::json key = fieldpath::ParseBody(p[p.size() - 2]);
        if (key.is_object() && key.contains(std::string(fieldpath::Body(p.back()))) &&
            !remove.Has(item)) {
          return;
        }
      }
      remove.Insert(p);
    });
    if (!remove.Empty()) merged = merged.RemoveItems(remove);
  }
  managers[manager] = {std::move(applied), version, true};
  DropEmpty(managers);
  Updated out;
  // `live` is the converted object, so a difference in version alone does not count as a change.
  if (!(merged == *live)) out.object = std::move(merged);
  out.managers = std::move(managers);
  return out;
}

errors::Result<Updated> Updater::Update(const typed::TypedValue& live_in,
                                        const typed::TypedValue& new_object,
                                        const std::string& version,
                                        fieldpath::ManagedFields managers,
                                        const std::string& manager) const {
  auto live = ToVersion(live_in, version);
  if (!live) return std::unexpected(live.error());
  typed::Comparison cmp = live->Compare(new_object);
  fieldpath::Set changed = cmp.modified.Union(cmp.added);
  for (auto& [id, owned] : managers) {
    // Removed fields leave the sets of all managers, but changed ones leave only the sets of the
    // others. If A owns .spec.replicas and B writes a new value, the path moves from A to B.
    owned.set = owned.set.Difference(cmp.removed);
    if (id != manager) owned.set = owned.set.Difference(changed);
  }
  // Creates the entry for a first-time writer. If the write changed nothing, the set stays empty
  // and DropEmpty takes the entry out again.
  fieldpath::VersionedSet& mine = managers[manager];
  mine.set = mine.set.Union(changed).Difference(cmp.removed);
  mine.api_version = version;
  // An identifier that applied before now counts as an updater, yet keeps the fields it already
  // had.
  mine.applied = false;
  DropEmpty(managers);
  Updated out;
  if (!(new_object == *live)) out.object = new_object;
  out.managers = std::move(managers);
  return out;
}

}  // namespace vuvedu::smd::merge
