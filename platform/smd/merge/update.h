// The updater: what a server-side apply or an ordinary update does to an object and to the
// record of which manager owns which fields.
//
//   merge::Updater updater(&converter);              // converter may be null
//   auto out = updater.Apply(live, config, "apps/v1", managers, manager_id, /*force=*/false);
//   if (!out && merge::IsConflict(out.error())) ...  // another manager owns a changed field
//   if (out->object) Store(out->object->value());   // nullopt: the object would not change
//   Save(out->managers);
//
// Apply merges the applied config over the live object. A field that the config changes and
// another manager owns is a conflict: without force the apply fails and lists every conflict;
// with force the other managers lose those fields. Applying a value a field already has is no
// conflict (the field is then shared). The applying manager then owns exactly the fields of
// its config; fields it applied before and no longer applies are removed from the object unless
// another manager still owns them (or something under them), and the key fields of a list item
// that stays are kept.
//
// Update records an ordinary write: the writer takes every field it changed or added from the
// other managers, and fields it removed leave every manager's set.
//
// Managers recorded under another API version than the call's keep their paths as they are.
// Live objects of another version are converted with the converter first (when one is given
// and it knows the version).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/smd/fieldpath/managers.h"
#include "platform/smd/typed/typed.h"
#include "util/errors/errors.h"

namespace vuvedu::smd::merge {

// Moves a typed value to another API version.
class Converter {
 public:
  virtual ~Converter() = default;
  virtual errors::Result<typed::TypedValue> Convert(const typed::TypedValue& value,
                                                    const std::string& version) = 0;
  // True for Convert's error when it knows no such version (the value is then used as is).
  virtual bool IsMissingVersionError(const errors::Error& err) const = 0;
};

struct Conflict {
  std::string manager;  // the identifier as the managers map holds it
  fieldpath::Path path;
};

// The error of an apply that conflicts; `IsConflict` recognises it. Its message names each
// manager (its "manager" name when the identifier is a managed-fields identifier) with its
// fields.
errors::Error ConflictError(const std::vector<Conflict>& conflicts);
bool IsConflict(const errors::Error& err);

struct Updated {
  // The new object; nullopt when it equals the live object.
  std::optional<typed::TypedValue> object;
  fieldpath::ManagedFields managers;
};

class Updater {
 public:
  explicit Updater(Converter* converter = nullptr) : converter_(converter) {}

  errors::Result<Updated> Apply(const typed::TypedValue& live, const typed::TypedValue& config,
                                const std::string& version, fieldpath::ManagedFields managers,
                                const std::string& manager, bool force) const;

  errors::Result<Updated> Update(const typed::TypedValue& live,
                                 const typed::TypedValue& new_object, const std::string& version,
                                 fieldpath::ManagedFields managers,
                                 const std::string& manager) const;

 private:
  errors::Result<typed::TypedValue> ToVersion(const typed::TypedValue& value,
                                              const std::string& version) const;
  Converter* converter_;
};

}  // namespace vuvedu::smd::merge
