#include <unistd.h>

#include "util/db/internal.h"
#include "util/gofmt/gofmt.h"
#include "util/gpg/armor.h"
#include "util/gpg/gpg.h"
#include "util/log/log.h"

namespace vuvedu::db {
namespace {

// Checks that a text holds exactly one public key, on a private keyring.
errors::Result<GnuPGPublicKey> ValidatePGPKey(const std::string& text) {
  auto keys = gpg::ValidatePGPKeysFromString(text);
  if (!keys) return errors::Fail(keys.error());
  if (keys->empty()) return errors::Fail("could not find the GPG key");
  if (keys->size() > 1) return errors::Fail("more than one key found in input data");
  GnuPGPublicKey key = std::move(keys->begin()->second);
  key.key_data = text;
  return key;
}

errors::Error EntryError(const std::string& id, const std::string& cause) {
  return errors::Error(gofmt::Sprintf("could not parse GPG key for entry '%s': %s", id, cause));
}

struct Entry {
  std::string id;  // normalised
  const std::string* text;
};

// Imports every entry into one private keyring and lists it: two `gpg` runs for the lot. The
// entries whose keys come back are stored in `out`; the rest are returned for the one-by-one
// check, which gives their exact error.
std::vector<Entry> ValidateTogether(const std::vector<Entry>& entries,
                                    std::map<std::string, GnuPGPublicKey>& out) {
  if (entries.empty()) return {};
  auto home = gpg::TempDir::Make("gpg-verify-key");
  if (!home) return entries;
  std::string all;
  for (const auto& e : entries) {
    all += *e.text;
    all += "\n";
  }
  auto file = gpg::WriteKeyToFile("gpg-public-key", all);
  if (!file) return entries;
  auto imported = gpg::ImportPGPKeys(*file, home->path());
  ::unlink(file->c_str());
  if (!imported) return entries;
  auto listed = gpg::ListPGPKeys({}, home->path());
  if (!listed) return entries;
  std::map<std::string, GnuPGPublicKey> by_id;
  for (auto& k : *listed) by_id[k.key_id] = std::move(k);
  std::vector<Entry> rest;
  for (const auto& e : entries) {
    auto it = by_id.find(e.id);
    if (it == by_id.end()) {
      rest.push_back(e);
      continue;
    }
    GnuPGPublicKey key = it->second;
    key.key_data = *e.text;
    out[e.id] = std::move(key);
  }
  return rest;
}

}  // namespace

errors::Result<std::map<std::string, GnuPGPublicKey>> VornDB::ListConfiguredGPGPublicKeys(
    const context::Context& ctx) {
  log::Debug("Loading PGP public keys from config map");
  auto cm = settings_->GetConfigMapByName(settings::kGPGKeysConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  // Entries whose armour is read here with certainty (one version-4 primary key whose ID is the
  // entry's) are checked by `gpg` all at once; any other entry one by one.
  std::vector<Entry> together, alone;
  for (const auto& [k, text] : cm->data) {
    std::string id = gpg::KeyID(k);
    if (id.empty()) {
      return errors::Fail(errors::Error(gofmt::Sprintf(
          "found entry with key '%s' in ConfigMap, but this is not a valid PGP key ID", k)));
    }
    auto fps = gpg::PrimaryKeyFingerprints(text);
    if (!fps) {
      alone.push_back({id, &text});
      continue;
    }
    if (fps->empty()) return errors::Fail(EntryError(id, "could not find the GPG key"));
    if (fps->size() > 1)
      return errors::Fail(EntryError(id, "more than one key found in input data"));
    std::string parsed = gpg::KeyID((*fps)[0]);
    if (parsed != id) {
      // Letter case aside, `gpg` would report the same; let it have the last word.
      alone.push_back({id, &text});
      continue;
    }
    together.push_back({id, &text});
  }
  std::map<std::string, GnuPGPublicKey> out;
  auto rest = ValidateTogether(together, out);
  alone.insert(alone.end(), rest.begin(), rest.end());
  for (const auto& e : alone) {
    auto key = ValidatePGPKey(*e.text);
    if (!key) return errors::Fail(EntryError(e.id, key.error().message()));
    if (key->key_id != e.id) {
      return errors::Fail(errors::Error(gofmt::Sprintf(
          "key parsed for entry with key ID '%s' had different key ID '%s'", e.id, key->key_id)));
    }
    out[e.id] = std::move(*key);
  }
  return out;
}

errors::Result<VornDB::AddedKeys> VornDB::AddGPGPublicKey(const context::Context& ctx,
                                                          const std::string& text) {
  auto keys = gpg::ValidatePGPKeysFromString(text);
  if (!keys) return errors::Fail(keys.error());
  // The keys are added to the object that is written, under its resource version: one added
  // meanwhile by someone else stays (and counts as configured already).
  AddedKeys result;
  auto st = settings_->UpdateConfigMapData(
      ctx, settings::kGPGKeysConfigMapName,
      [&](std::map<std::string, std::string>& data) -> errors::Result<bool> {
        result = {};
        for (const auto& [id, key] : *keys) {
          if (data.contains(id)) {
            result.skipped.push_back(id);
            log::Debugf("Not adding incoming key with kid=%s because it is configured already", id);
            continue;
          }
          data[id] = key.key_data;
          log::Debugf("Adding incoming key with kid=%s to database", id);
          result.added[id] = key;
        }
        return !result.added.empty();
      });
  if (!st) return errors::Fail(st.error());
  return result;
}

errors::Status VornDB::DeleteGPGPublicKey(const context::Context& ctx, const std::string& key_id) {
  return settings_->UpdateConfigMapData(
      ctx, settings::kGPGKeysConfigMapName,
      [&](std::map<std::string, std::string>& data) -> errors::Result<bool> {
        if (!data.erase(key_id)) {
          return errors::Fail(errors::Error(gofmt::Sprintf("no such key configured: %s", key_id)));
        }
        return true;
      });
}

}  // namespace vuvedu::db
