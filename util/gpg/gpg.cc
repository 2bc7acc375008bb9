/*
 * Runs `gpg` and turns its human-readable output into key records, and reads signature verdicts
 * from text that the caller supplies. Importing, listing and exporting go through RunGPG, which
 * sets the keyring folder for that one run; the output is cut into lines and matched against the
 * patterns below. Validation chains these steps on a temporary keyring: import the file, list what
 * arrived, export each listed key. The patterns expect the English wording of `gpg`, so they
 * depend on the "LANG=C" that GPGEnviron adds.
 */
#include "util/gpg/gpg.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/common.h"
#include "util/exec/exec.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/log/log.h"

namespace vuvedu::gpg {
namespace {

// Captures the key's algorithm. The open end lets an expiry note such as "[expires: 2030-01-01]"
// follow the usage flags. Like the other patterns, it is compiled once, on first use; the
// initialisation of a local static is thread-safe.
const RE2& PrimaryKeyPattern() {
  static const RE2 re(R"(^pub\s+([a-z0-9]+)\s\d+-\d+-\d+\s\[[A-Z]+\].*$)");
  return re;
}
// The leading white space is required, so a "uid" line that stands where the fingerprint belongs
// does not match.
const RE2& FingerprintPattern() {
  static const RE2 re(R"(^\s+([0-9A-Za-z]+)\s*$)");
  return re;
}
// Captures trust and owner. The padding inside the brackets stays out of the capture: "[ full ]"
// gives "full".
const RE2& IdentityPattern() {
  static const RE2 re(R"(^uid\s*\[\s*([a-z]+)\s*\]\s+(.*)$)");
  return re;
}
const RE2& ImportPattern() {
  static const RE2 re(R"re(^gpg: key ([A-Z0-9]+): public key "([^"]+)" imported$)re");
  return re;
}
const RE2& SignaturePattern() {
  static const RE2 re(R"(^gpg: Signature made ([a-zA-Z0-9\ :]+)$)");
  return re;
}
const RE2& KeyUsedPattern() {
  static const RE2 re(R"(^gpg:\s+using\s([A-Za-z]+)\skey\s([a-zA-Z0-9]+)$)");
  return re;
}
const RE2& IssuerPattern() {
  static const RE2 re(R"(^gpg:\s+issuer\s.+$)");
  return re;
}
// Captures the verdict word, the identity and the trust, in that order.
const RE2& ResultPattern() {
  static const RE2 re(R"re(^gpg: ([a-zA-Z]+) signature from "([^"]+)" \[([a-zA-Z]+)\]$)re");
  return re;
}

// Lines as a line scanner gives them: split at "\n", a trailing "\r" dropped, no empty last
// line after a final line break.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t pos = text.find('\n');
    std::string_view line = text.substr(0, pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 0x7F can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

errors::Result<std::string> RunGPG(std::vector<std::string> args, const std::string& home) {
  exec::Cmd cmd{.program = "gpg", .args = std::move(args)};
  cmd.env = GPGEnviron(home);
  return exec::Run(cmd);
}

std::string TempRoot() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

bool IsGPGEnabled() {
  const char* v = std::getenv("VUVEDU_GPG_ENABLED");
  if (v == nullptr) return true;
  std::string lower = ToLower(v);
  // Only these two words switch it off; an empty value, "0" or "off" leaves it enabled.
  return lower != "false" && lower != "no";
}

std::vector<std::string> GPGEnviron(const std::string& home) {
  auto env = exec::Environ();
  env.push_back("GNUPGHOME=" + (home.empty() ? common::GetGnuPGHomePath() : home));
  env.push_back("LANG=C");
  return env;
}

errors::Result<std::vector<GnuPGPublicKey>> ImportPGPKeys(const std::string& path,
                                                          const std::string& home) {
  // `gpg` reports imports in its log, which normally goes to standard error; "--logger-fd 1" sends
  // it to standard output, so that the report is in the text parsed below.
  auto out = RunGPG({"--no-permission-warning", "--logger-fd", "1", "--import", path}, home);
  if (!out) return errors::Fail(out.error());
  std::vector<GnuPGPublicKey> keys;
  for (auto line : Lines(*out)) {
    if (!line.starts_with("gpg: ")) continue;
    std::string id, owner;
    // Lines with another ending than "imported" are passed over, so the result can be empty
    // although the run succeeded.
    if (RE2::FullMatch(line, ImportPattern(), &id, &owner)) {
      keys.push_back({.key_id = id, .owner = owner, .trust = "unknown", .sub_type = "unknown"});
    }
  }
  return keys;
}

// Expects three consecutive lines per key: "pub", fingerprint, "uid". Everything else up to the
// next "pub" line is skipped, further identities and sub-keys included, so the first identity
// becomes the owner. A malformed key fails the whole listing.
errors::Result<std::vector<GnuPGPublicKey>> ParseKeyListing(std::string_view output) {
  auto lines = Lines(output);
  std::vector<GnuPGPublicKey> keys;
  std::optional<GnuPGPublicKey> current;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with("pub ")) continue;
    // A key is stored only when the next one starts or, for the last one, after the loop.
    if (current) keys.push_back(std::move(*current));
    current.emplace();
    if (!RE2::FullMatch(line, PrimaryKeyPattern(), &current->sub_type)) {
      return errors::Fail(errors::Error(gofmt::Sprintf("invalid line: %s (len=%d)", line, 0)));
    }
    // Advancing the loop's own index consumes the line, so the outer loop does not look at it
    // again.
    if (++i >= lines.size()) {
      return errors::Fail("invalid output from gpg, end of text after primary key");
    }
    // Of a 40-digit fingerprint the last 16 digits become the key ID:
    // 0123456789ABCDEF0123456789ABCDEF01234567 gives 89ABCDEF01234567.
    if (!RE2::FullMatch(lines[i], FingerprintPattern(), &current->fingerprint)) {
      return errors::Fail("invalid output from gpg, no key ID for primary key");
    }
    // A fingerprint shorter than a key ID cannot be cut down to one; keep it whole.
    current->key_id =
        current->fingerprint.size() > 24 ? current->fingerprint.substr(24) : current->fingerprint;
    if (++i >= lines.size())
      return errors::Fail("invalid output from gpg, end of text after key ID");
    if (!lines[i].starts_with("uid ")) {
      return errors::Fail("invalid output from gpg, no identity for primary key");
    }
    if (!RE2::FullMatch(lines[i], IdentityPattern(), &current->trust, &current->owner)) {
      return errors::Fail(
          errors::Error(gofmt::Sprintf("malformed identity line: %s (len=%d)", lines[i], 0)));
    }
  }
  if (current) keys.push_back(std::move(*current));
  return keys;
}

errors::Result<std::vector<GnuPGPublicKey>> ListPGPKeys(const std::vector<std::string>& ids,
                                                        const std::string& home) {
  std::vector<std::string> args = {"--no-permission-warning", "--list-public-keys"};
  // Without IDs the command has no filter and lists the whole keyring.
  args.insert(args.end(), ids.begin(), ids.end());
  auto out = RunGPG(std::move(args), home);
  if (!out) return errors::Fail(out.error());
  return ParseKeyListing(*out);
}

errors::Result<std::vector<GnuPGPublicKey>> GetInstalledPGPKeys(const std::vector<std::string>& ids,
                                                                const std::string& home) {
  auto keys = ListPGPKeys(ids, home);
  if (!keys) return errors::Fail(keys.error());
  // One more `gpg` run for each listed key; the first export that fails discards the whole result.
  for (auto& key : *keys) {
    auto data = RunGPG({"--no-permission-warning", "-a", "--export", key.key_id}, home);
    if (!data) return errors::Fail(data.error());
    key.key_data = std::move(*data);
  }
  return keys;
}

errors::Result<TempDir> TempDir::Make(std::string_view prefix) {
  std::string pattern = TempRoot() + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X's in place, so `pattern` holds the real path afterwards and passes
  // to the object that will delete it.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("mkdirtemp %s: %s", pattern, io::ErrnoText(errno))));
  }
  return TempDir(std::move(pattern));
}

TempDir::~TempDir() {
  // A moved-from object has an empty path, so the folder is removed once, by its last owner. The
  // error_code overload keeps remove_all from throwing a filesystem error out of the destructor.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

errors::Result<std::string> WriteKeyToFile(std::string_view prefix, std::string_view text) {
  std::string path = TempRoot() + "/" + std::string(prefix) + "XXXXXX";
  int fd = ::mkstemp(path.data());  // mode 0600
  if (fd < 0) {
    return errors::Fail(errors::Error(gofmt::Sprintf("open %s: %s", path, io::ErrnoText(errno))));
  }
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from the bytes already done; an
  // interrupted call is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink can overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return errors::Fail(errors::Error(gofmt::Sprintf("write %s: %s", path, io::ErrnoText(err))));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    log::WithFields({{"security", 2}, {"CWE", 775}})
        .Error(gofmt::Sprintf("error closing file %q: %v", path, io::ErrnoText(errno)));
  }
  return path;
}

errors::Result<std::map<std::string, GnuPGPublicKey>> ValidatePGPKeys(const std::string& path) {
  // Must live until the function returns: the import, the listing and the exports all use this
  // folder.
  auto home = TempDir::Make("gpg-verify-key");
  if (!home) return errors::Fail(home.error());
  auto imported = ImportPGPKeys(path, home->path());
  if (!imported) return errors::Fail(imported.error());
  // The import result serves only as an error check; the records come from the listing, which also
  // gives fingerprint, algorithm and trust.
  auto keys = GetInstalledPGPKeys({}, home->path());
  if (!keys) return errors::Fail(keys.error());
  std::map<std::string, GnuPGPublicKey> out;
  // std::move is only a cast here: the key's content leaves it in the assignment, after the map
  // has looked up key_id. If two keys share an ID, the later one stays.
  for (auto& key : *keys) out[key.key_id] = std::move(key);
  return out;
}

errors::Result<std::map<std::string, GnuPGPublicKey>> ValidatePGPKeysFromString(
    std::string_view text) {
  auto path = WriteKeyToFile("gpg-public-key", text);
  if (!path) return errors::Fail(path.error());
  // The result is held so that the file is removed on failure as well as on success.
  auto result = ValidatePGPKeys(*path);
  ::unlink(path->c_str());
  return result;
}

// Reads in a fixed order: any lines up to the signature line, then at once the key line, optional
// issuer lines and the result line. `i` counts the lines consumed, which the limit is checked
// against.
CommitVerifyResult ParseGitCommitVerification(std::string_view output) {
  constexpr size_t kMaxLines = 40;
  // Builds a fresh result, so the date or key ID already read into `r` is not returned with a
  // problem.
  auto unknown = [](std::string message) {
    return CommitVerifyResult{.result = "Unknown", .message = std::move(message)};
  };
  const std::string kTooMany = "Too many lines of gpg verify-commit output, abort.";
  const std::string kEOF = "Unexpected end-of-file while parsing commit verification output.";
  auto lines = Lines(output);
  size_t i = 0;
  CommitVerifyResult r;
  // The signature line.
  bool found = false;
  while (i < lines.size()) {
    if (i == kMaxLines) return unknown(kTooMany);
    std::string_view line = lines[i++];
    if (RE2::FullMatch(line, SignaturePattern(), &r.date)) {
      found = true;
      break;
    }
  }
  if (!found) {
    // Forty lines without a signature count as too many; 39 count as no verification data.
    if (i >= kMaxLines) return unknown(kTooMany);
    return unknown("Could not parse output of verify-commit, no verification data found.");
  }
  // The key-used line.
  if (i >= lines.size()) return unknown(kEOF);
  std::string key;
  if (!RE2::FullMatch(lines[i++], KeyUsedPattern(), &r.cipher, &key)) {
    return unknown("Could not parse key ID of commit verification output.");
  }
  r.key_id = KeyID(key);
  if (r.key_id.empty()) return unknown("Invalid PGP key ID found in verification result: " + key);
  // Issuer lines, then the result line.
  if (i >= lines.size()) return unknown(kEOF);
  std::string_view line = lines[i++];
  while (RE2::FullMatch(line, IssuerPattern())) {
    if (i >= lines.size()) return unknown(kEOF);
    line = lines[i++];
  }
  if (line.starts_with("gpg: Can't check signature: ")) {
    r.result = "Invalid";
    r.identity = "unknown";
    r.trust = "unknown";
    r.message = std::string(line);
  } else {
    std::string word, trust;
    if (!RE2::FullMatch(line, ResultPattern(), &word, &r.identity, &trust)) {
      return unknown(
          "Could not parse result of verify operation, check logs for more information.");
    }
    std::string lower = ToLower(word);
    // The word is compared without regard to case, as `gpg` writes "BAD" but "Good". Any other
    // word, such as "Expired", gives "Invalid".
    r.result = lower == "bad" ? "Bad" : lower == "good" ? "Good" : "Invalid";
    static const std::set<std::string> kTrust = {"unknown", "never", "marginal", "full",
                                                 "ultimate"};
    r.trust = kTrust.contains(trust) ? trust : "unknown";
    // Says that the output could be read, not that the signature is good: a "Bad" result carries
    // the same message. Callers must look at `result`.
    r.message = "Success verifying the commit signature.";
  }
  // The limit also covers a verdict that was read in full. With no issuer lines, 36 lines before
  // the signature still pass (36 + 3 = 39), while 37 give "Unknown".
  if (i >= kMaxLines) return unknown(kTooMany);
  return r;
}

}  // namespace vuvedu::gpg
