/*
 * Tests the key routines in two ways. The validation and keyring tests run the real `gpg` program
 * on armoured fixtures, each with temporary keyrings, so they need `gpg` installed; the parser
 * tests feed fixed text and pin down results and error messages exactly. The last test checks the
 * armour reader against a fingerprint that the validation test also expects from `gpg`, so the two
 * ways of reading a key are held to the same answer.
 */
#include "util/gpg/gpg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "util/gpg/armor.h"
#include "util/io/io.h"

namespace vuvedu::gpg {
namespace {

// A missing fixture is recorded as a failure but gives an empty text, so the calling test goes on
// and fails again at its own checks.
std::string Fixture(const std::string& name) {
  auto text = io::ReadFile(std::string(VUVEDU_SOURCE_DIR) + "/util/gpg/testdata/" + name);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// Key IDs are the last 16 digits of the fingerprints; this one ends the 40-digit value expected in
// the tests below.
constexpr char kAliceID[] = "BBB60364E5798328";
constexpr char kBobID[] = "1623CEFD2858546D";

TEST(IsGPGEnabled, Values) {
  struct Case {
    const char* value;  // null: unset
    bool enabled;
  };
  // The last two rows and the empty string guard the rule that other "off"-like values do not
  // disable it.
  for (const auto& c : std::vector<Case>{{nullptr, true},
                                         {"", true},
                                         {"false", false},
                                         {"FALSE", false},
                                         {"No", false},
                                         {"0", true},
                                         {"off", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("VUVEDU_GPG_ENABLED", c.value, 1);
    } else {
      unsetenv("VUVEDU_GPG_ENABLED");
    }
    EXPECT_EQ(IsGPGEnabled(), c.enabled);
  }
  // The variable belongs to the whole process, so it is cleared for the tests that run later.
  unsetenv("VUVEDU_GPG_ENABLED");
}

TEST(ValidatePGPKeys, RealGPG) {
  // One key.
  auto one = ValidatePGPKeysFromString(Fixture("alice.asc"));
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  const auto& alice = one->at(kAliceID);
  EXPECT_EQ(alice.fingerprint, "502AAB9812CE70CA3B78DC1ABBB60364E5798328");
  EXPECT_EQ(alice.owner, "Alice Example <alice@example.com>");
  EXPECT_EQ(alice.sub_type, "ed25519");
  // A fresh keyring has no trust assigned to the key, hence "unknown".
  EXPECT_EQ(alice.trust, "unknown");
  EXPECT_TRUE(alice.key_data.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));

  // Several keys; a key with sub-keys and two identities has the first listed one.
  auto two = ValidatePGPKeysFromString(Fixture("alice.asc") + Fixture("bob.asc"));
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(kBobID).sub_type, "rsa2048");
  EXPECT_FALSE(two->at(kBobID).owner.empty());

  // Text that holds no key: gpg refuses the import.
  auto none = ValidatePGPKeysFromString("not a key\n");
  ASSERT_FALSE(none);
  // The error text quotes the failed command, so "--import" shows that the import was refused, not
  // a later step.
  EXPECT_NE(none.error().message().find("--import"), std::string::npos);
}

// Two threads validate different keys at the same time, four rounds each. If they shared a
// keyring, a round could see the other key or two keys at once, which the size and ID checks would
// catch.
TEST(ValidatePGPKeys, ParallelValidationsKeepTheirOwnKeyrings) {
  // Cleared first so that the check at the end can tell whether a validation set it in this
  // process.
  unsetenv("VUVEDU_GNUPGHOME");
  const std::string alice = Fixture("alice.asc"), bob = Fixture("bob.asc");
  // Each thread appends only to its own slot, so no lock is needed; the main thread reads the
  // slots after both joins.
  std::vector<std::string> failures[2];
  auto run = [&](int slot, const std::string& text, const std::string& id) {
    for (int i = 0; i < 4; ++i) {
      auto keys = ValidatePGPKeysFromString(text);
      if (!keys) {
        failures[slot].push_back(keys.error().message());
      } else if (keys->size() != 1 || !keys->contains(id)) {
        failures[slot].push_back("wrong keys: " + std::to_string(keys->size()));
      }
    }
  };
  // `run` captures local variables by reference, so both threads must be joined before the test
  // returns.
  std::thread a(run, 0, alice, kAliceID), b(run, 1, bob, kBobID);
  a.join();
  b.join();
  // front() is evaluated only when the expectation fails, that is, when the list has an entry.
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
  EXPECT_EQ(std::getenv("VUVEDU_GNUPGHOME"), nullptr);
}

TEST(GetInstalledPGPKeys, ImportListAndExport) {
  // Keeps the keyring for the whole test; its destructor removes it, also when an assertion
  // returns early.
  auto home = TempDir::Make("gpg-test-home");
  ASSERT_TRUE(home);
  auto file = WriteKeyToFile("gpg-test-key", Fixture("bob.asc"));
  ASSERT_TRUE(file);
  auto imported = ImportPGPKeys(*file, home->path());
  // Removed before the assertions on the import, so a failure there does not leave the file
  // behind.
  std::remove(file->c_str());
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->size(), 1u);
  EXPECT_EQ((*imported)[0].key_id, kBobID);
  EXPECT_EQ((*imported)[0].trust, "unknown");

  auto keys = GetInstalledPGPKeys({kBobID}, home->path());
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_TRUE((*keys)[0].key_data.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
  // The round trip: the exported text must itself be importable into another, empty keyring.
  auto again = ValidatePGPKeysFromString((*keys)[0].key_data);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->contains(kBobID));

  // This key was not imported here, so the listing already fails, and its error reaches the caller
  // with the full command line.
  auto missing = GetInstalledPGPKeys({kAliceID}, home->path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("`gpg --no-permission-warning "
                                            "--list-public-keys BBB60364E5798328` failed"))
      << missing.error().message();
}

TEST(ParseKeyListing, Output) {
  // Covers what the parser must pass over: the header lines, a second identity, sub-keys and a
  // blank line. The trust fields are padded in different ways, and the second key has an expiry
  // note.
  const std::string two_keys =
      "/home/pubring.kbx\n-----\n"
      "pub   rsa2048 2020-01-01 [SC]\n      0123456789ABCDEF0123456789ABCDEF01234567\n"
      "uid           [ultimate] First <a@x>\nuid           [ unknown] Second <b@x>\n"
      "sub   rsa2048 2020-01-01 [E]\n\n"
      "pub   ed25519 2021-02-02 [SC] [expires: 2030-01-01]\n"
      "      FEDCBA9876543210FEDCBA9876543210FEDCBA98\n"
      "uid           [ full ] Third <c@x>\nsub   cv25519 2021-02-02 [E]\n";
  auto keys = ParseKeyListing(two_keys);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  // The fingerprint without its first 24 digits.
  EXPECT_EQ((*keys)[0].key_id, "89ABCDEF01234567");
  EXPECT_EQ((*keys)[0].owner, "First <a@x>");
  EXPECT_EQ((*keys)[0].trust, "ultimate");
  EXPECT_EQ((*keys)[1].sub_type, "ed25519");
  EXPECT_EQ((*keys)[1].trust, "full");

  struct Case {
    std::string output, error;
  };
  // The rows break the listing at successive steps. "ABCDEF" passes as a fingerprint, since the
  // pattern sets no length, so those rows reach the checks after it.
  for (const auto& c : std::vector<Case>{
           {"pub   rsa2048 2020-01-01 [SC]\nuid   [ultimate] x\n",
            "invalid output from gpg, no key ID for primary key"},
           {"pub   rsa2048 2020-01-01 [SC]\n",
            "invalid output from gpg, end of text after primary key"},
           {"pub   rsa2048 2020-01-01 [SC]\n      ABCDEF\n",
            "invalid output from gpg, end of text after key ID"},
           {"pub   rsa2048 2020-01-01 [SC]\n      ABCDEF\nsub x\n",
            "invalid output from gpg, no identity for primary key"},
           {"pub   rsa2048 2020-01-01 [SC]\n      ABCDEF\nuid bad\n",
            "malformed identity line: uid bad (len=0)"},
           {"pub bogus\n", "invalid line: pub bogus (len=0)"},
       }) {
    SCOPED_TRACE(c.output);
    auto got = ParseKeyListing(c.output);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ParseGitCommitVerification, Outputs) {
  // The pieces follow the order the parser demands; the cases join them, leave some out or put
  // noise in front.
  const std::string sig = "gpg: Signature made Wed Feb 26 23:22:34 2020 CET\n";
  // Has 40 digits; the expected key ID is its last 16, 2D9E6D0E4B4BD7D5.
  const std::string used =
      "gpg:                using RSA key 4AEE18F83AFDEB23E7E3A4DF2D9E6D0E4B4BD7D5\n";
  // Two lines, so that the issuer loop has to run more than once.
  const std::string issuers =
      "gpg:                issuer \"x@example.com\"\ngpg:                issuer \"y\"\n";
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "noise\n";
    return s;
  };
  struct Case {
    const char* name;
    std::string output;
    // The full rows fill this by position (date, key ID, identity, trust, cipher, result,
    // message), so a new order of the fields in the struct would silently mix up the strings.
    CommitVerifyResult want;
  };
  const char* kSuccess = "Success verifying the commit signature.";
  std::vector<Case> cases = {
      {"good, ultimate",
       sig + used + issuers + "gpg: Good signature from \"A <a@x>\" [ultimate]\n",
       {"Wed Feb 26 23:22:34 2020 CET", "2D9E6D0E4B4BD7D5", "A <a@x>", "ultimate", "RSA", "Good",
        kSuccess}},
      {"BAD in capitals",
       sig + used + "gpg: BAD signature from \"A <a@x>\" [full]\n",
       {"Wed Feb 26 23:22:34 2020 CET", "2D9E6D0E4B4BD7D5", "A <a@x>", "full", "RSA", "Bad",
        kSuccess}},
      {"other word, trust in other case",
       sig + used + "gpg: Expired signature from \"A <a@x>\" [Full]\n",
       {"Wed Feb 26 23:22:34 2020 CET", "2D9E6D0E4B4BD7D5", "A <a@x>", "unknown", "RSA", "Invalid",
        kSuccess}},
      {"cannot check",
       sig + used + "gpg: Can't check signature: No public key\n",
       {"Wed Feb 26 23:22:34 2020 CET", "2D9E6D0E4B4BD7D5", "unknown", "unknown", "RSA", "Invalid",
        "gpg: Can't check signature: No public key"}},
      {"short key id",
       sig + "gpg:                using RSA key 4B4BD7D5\n",
       {.result = "Unknown",
        .message = "Invalid PGP key ID found in verification result: 4B4BD7D5"}},
      {"no signature line",
       "hello\n",
       {.result = "Unknown",
        .message = "Could not parse output of verify-commit, no verification data found."}},
      {"end after signature",
       sig,
       {.result = "Unknown",
        .message = "Unexpected end-of-file while parsing commit verification output."}},
      {"end in issuers",
       sig + used + issuers,
       {.result = "Unknown",
        .message = "Unexpected end-of-file while parsing commit verification output."}},
      {"bad key line",
       sig + "gpg: something else\n",
       {.result = "Unknown", .message = "Could not parse key ID of commit verification output."}},
      {"bad result line",
       sig + used + "gpg: whatever\n",
       {.result = "Unknown",
        .message = "Could not parse result of verify operation, check logs for more information."}},
      {"40 lines without signature",
       lines(40) + sig,
       {.result = "Unknown", .message = "Too many lines of gpg verify-commit output, abort."}},
      {"42 lines read in all",
       lines(38) + sig + used + "gpg: Good signature from \"A <a@x>\" [ultimate]\nlast\n",
       {.result = "Unknown", .message = "Too many lines of gpg verify-commit output, abort."}},
  };
  // 38 lines + 4 lines: the issuer-free case above reads 41; make it 42 with one issuer line.
  cases.back().output = lines(38) + sig + used + "gpg:                issuer \"x\"\n" +
                        "gpg: Good signature from \"A <a@x>\" [ultimate]\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares all fields, so the "Unknown" rows also require an empty date and key ID, even where
    // the signature line had been read.
    EXPECT_EQ(ParseGitCommitVerification(c.output), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::gpg

namespace vuvedu::gpg {
namespace {

// Needs no `gpg` run: the expected value is the fingerprint that the validation test gets from
// `gpg` for the same fixture.
TEST(PrimaryKeyFingerprints, AgreeWithGPG) {
  auto alice = PrimaryKeyFingerprints(Fixture("alice.asc"));
  ASSERT_TRUE(alice) << alice.error().message();
  EXPECT_EQ(*alice, std::vector<std::string>{"502AAB9812CE70CA3B78DC1ABBB60364E5798328"});
  // Sub-keys are not primary keys.
  auto both = PrimaryKeyFingerprints(Fixture("alice.asc") + Fixture("bob.asc"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
  // Also checks the order: the second block of the text gives the second fingerprint.
  EXPECT_EQ(KeyID((*both)[1]), kBobID);
  // Without a begin line no block is found, which is an error rather than an empty list.
  EXPECT_FALSE(PrimaryKeyFingerprints("no armour"));
  // The frame is complete and the blank line ends the headers, so the failure comes from decoding
  // "!!!", which is not Base64.
  EXPECT_FALSE(
      PrimaryKeyFingerprints("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!\n"
                             "-----END PGP PUBLIC KEY BLOCK-----\n"));
}

}  // namespace
}  // namespace vuvedu::gpg
