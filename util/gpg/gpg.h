// GnuPG public keys and commit signatures, through the external `gpg` program.
//
//   auto keys = gpg::ValidatePGPKeysFromString(armoured);   // key ID -> key, on a private keyring
//   auto installed = gpg::GetInstalledPGPKeys({});          // keys of the configured keyring
//   auto verdict = gpg::ParseGitCommitVerification(output); // "Good", "Bad", "Invalid", "Unknown"
//
// Every `gpg` run gets its keyring folder ("GNUPGHOME") and "LANG=C" in its own environment;
// the process environment is never changed, so routines may run on several threads at once.
// An empty `home` argument means the configured keyring (`GetGnuPGHomePath`).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/repository.h"
#include "util/errors/errors.h"
#include "util/gpg/keyid.h"

namespace vuvedu::gpg {

using GnuPGPublicKey = application::v1alpha1::GnuPGPublicKey;

// False when VUVEDU_GPG_ENABLED is "false" or "no" in any letter case; true otherwise.
bool IsGPGEnabled();

// The environment of a `gpg` run: the process's, then "GNUPGHOME=<home>" and "LANG=C".
std::vector<std::string> GPGEnviron(const std::string& home = "");

// Imports the key file into the keyring. Returns the imported keys (ID and owner; trust and
// sub-type "unknown") in output order, or the run's error.
errors::Result<std::vector<GnuPGPublicKey>> ImportPGPKeys(const std::string& path,
                                                          const std::string& home = "");

// The keys of the keyring (only `ids` when not empty), each with its armoured export. Errors:
// the run's, "invalid line: ...", "invalid output from gpg, ..." and "malformed identity
// line: ...".
errors::Result<std::vector<GnuPGPublicKey>> GetInstalledPGPKeys(const std::vector<std::string>& ids,
                                                                const std::string& home = "");

// Reads the output of "gpg --list-public-keys" (no key data).
errors::Result<std::vector<GnuPGPublicKey>> ParseKeyListing(std::string_view output);

// The listing alone (no export): one `gpg` run.
errors::Result<std::vector<GnuPGPublicKey>> ListPGPKeys(const std::vector<std::string>& ids,
                                                        const std::string& home = "");

// Imports the key file into a fresh private keyring (removed afterwards) and returns its keys by
// key ID.
errors::Result<std::map<std::string, GnuPGPublicKey>> ValidatePGPKeys(const std::string& path);

// ValidatePGPKeys of the text, written to a private temporary file (removed afterwards).
errors::Result<std::map<std::string, GnuPGPublicKey>> ValidatePGPKeysFromString(
    std::string_view text);

// A private temporary folder, removed with its content when the object goes.
class TempDir {
 public:
  // Fails with the reason the folder could not be made.
  static errors::Result<TempDir> Make(std::string_view prefix);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Writes `text` to a new file (mode 0600) named from `prefix` in the system's temporary folder.
errors::Result<std::string> WriteKeyToFile(std::string_view prefix, std::string_view text);

// The outcome of reading `git verify-commit` output.
struct CommitVerifyResult {
  std::string date;
  std::string key_id;
  std::string identity;
  std::string trust;
  std::string cipher;
  std::string result;  // "Good", "Bad", "Invalid" or "Unknown"
  std::string message;
  bool operator==(const CommitVerifyResult&) const = default;
};

// Never fails: a problem gives Result "Unknown" with a message saying what went wrong.
CommitVerifyResult ParseGitCommitVerification(std::string_view output);

}  // namespace vuvedu::gpg
