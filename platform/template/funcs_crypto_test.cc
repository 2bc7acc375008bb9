// The cryptographic functions, checked by real tools: htpasswd verifies the password hashes and
// openssl reads the keys and verifies the certificate chains.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/template/template.h"
#include "test/env/temp_dir.h"

namespace vuvedu::tmpl {
namespace {

using nlohmann::json;

// Each call builds its own Template, so variables and generated keys do not carry over to the next
// call; values that belong together have to be made in one text. Parse errors and run-time errors
// come back through the same Result, which is why the tests for refusals also look at the message.
errors::Result<std::string> RenderCrypto(const std::string& text,
                                         const json& data = json::object()) {
  Template t("crypto");
  t.Funcs(GenericFunctions());
  if (auto st = t.Parse(text); !st) return errors::Fail(st.error());
  return t.Execute(data);
}

// Returns the raw status of std::system, so callers compare it only with zero. A tool that is not
// installed also gives a nonzero status, which a check for failure could not tell from a refusal;
// the tests therefore skip first when a tool is missing.
int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Collects standard output until end of file and drops the exit status. A command that cannot
// start or prints nothing gives an empty string, so the caller has to check for that.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    // Appends exactly the n bytes read, since fread does not terminate the buffer.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool HaveTools() { return Shell("command -v openssl") == 0 && Shell("command -v htpasswd") == 0; }

TEST(CryptoFunctions, PasswordHashesVerifyWithHtpasswd) {
  if (!HaveTools()) GTEST_SKIP() << "openssl or htpasswd is not installed";
  testenv::TempDir dir;
  auto line = RenderCrypto("{{ htpasswd \"ann\" \"open sesame\" }}");
  ASSERT_TRUE(line.has_value()) << line.error().message();
  // The prefix holds the bcrypt variant 2a and cost 10. The rest depends on the salt, so it is
  // left for htpasswd to verify.
  EXPECT_TRUE(line->starts_with("ann:$2a$10$")) << *line;
  std::string file = dir.Write("passwords", *line + "\n");
  // With -v htpasswd checks a password against the file, and -b takes it from the command line;
  // the single quotes keep the space inside one argument.
  EXPECT_EQ(Shell("htpasswd -vb '" + file + "' ann 'open sesame'"), 0);
  // The wrong password shows that the zero status above depends on the password.
  EXPECT_NE(Shell("htpasswd -vb '" + file + "' ann 'wrong'"), 0);

  auto hash = RenderCrypto("{{ bcrypt \"pw\" }}");
  ASSERT_TRUE(hash.has_value());
  // bcrypt gives the bare hash, so the user name and colon are added here to form a line of a
  // password file.
  file = dir.Write("bare", "bob:" + *hash + "\n");
  EXPECT_EQ(Shell("htpasswd -vb '" + file + "' bob pw"), 0);

  // A colon separates the name from the hash in a password file, so a name that holds one would be
  // split in the wrong place.
  auto refused = RenderCrypto("{{ htpasswd \"a:b\" \"pw\" }}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("must not contain \":\""), std::string::npos);
}

TEST(CryptoFunctions, KeysAndCertificateChainsReadByOpenSSL) {
  if (!HaveTools()) GTEST_SKIP() << "openssl or htpasswd is not installed";
  testenv::TempDir dir;
  for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
    SCOPED_TRACE(type);
    auto key = RenderCrypto(std::string("{{ genPrivateKey \"") + type + "\" }}");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    // With -noout openssl parses the key and prints nothing, so the exit status is the whole
    // answer.
    EXPECT_EQ(Shell("openssl pkey -noout -in '" + dir.Write("key.pem", *key) + "'"), 0);
  }
  auto unknown = RenderCrypto("{{ genPrivateKey \"rot13\" }}");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message().find("unknown private key type \"rot13\""),
            std::string::npos);

  // A CA, a certificate it signs for names and addresses, and one with a key of our own.
  auto chain = RenderCrypto(
      "{{ $ca := genCA \"vorn-ca\" 30 }}"
      "{{ $cert := genSignedCert \"web\" (list \"10.0.0.1\") (list \"web.example\") 7 $ca }}"
      "{{ $key := genPrivateKey \"ecdsa\" }}"
      "{{ $own := genSignedCertWithKey \"api\" nil (list \"api.example\") 7 $ca $key }}"
      "{{ $self := genSelfSignedCert \"solo\" nil nil 1 }}"
      "{{ toJson (dict \"ca\" $ca \"cert\" $cert \"own\" $own \"key\" $key \"self\" $self) }}");
  // All values come from one execution, because the same $ca has to sign two certificates and the
  // same $key has to be both used and returned. The JSON carries them out: certificates as objects
  // with Cert and Key, the private key as plain text.
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  json got = json::parse(*chain);
  std::string ca = dir.Write("ca.pem", got["ca"]["Cert"].get<std::string>());
  std::string cert = dir.Write("cert.pem", got["cert"]["Cert"].get<std::string>());
  std::string own = dir.Write("own.pem", got["own"]["Cert"].get<std::string>());
  std::string self = dir.Write("self.pem", got["self"]["Cert"].get<std::string>());
  EXPECT_EQ(Shell("openssl verify -CAfile '" + ca + "' '" + cert + "'"), 0);
  EXPECT_EQ(Shell("openssl verify -CAfile '" + ca + "' '" + own + "'"), 0);
  // The self-signed certificate was not issued by this CA, so it must fail here and pass only when
  // it is itself the trusted root.
  EXPECT_NE(Shell("openssl verify -CAfile '" + ca + "' '" + self + "'"), 0);
  EXPECT_EQ(Shell("openssl verify -CAfile '" + self + "' '" + self + "'"), 0);
  // Each check prints a line that says either "does match" or "does NOT match". The case-sensitive
  // count must be exactly 2, so one mismatch gives 1 and the last grep, whose status the pipeline
  // returns, fails.
  EXPECT_EQ(Shell("openssl x509 -noout -in '" + cert +
                  "' -checkhost web.example -checkip 10.0.0.1 | grep -c 'does match' | grep -qx 2"),
            0);
  EXPECT_EQ(got["own"]["Key"], got["key"]);
  // The certificate carries the key it was given.
  std::string own_key = dir.Write("own-key.pem", got["key"].get<std::string>());
  EXPECT_EQ(Shell("test \"$(openssl x509 -noout -pubkey -in '" + own +
                  "')\" = \"$(openssl pkey -pubout -in '" + own_key + "')\""),
            0);

  // buildCustomCert takes base64 of PEM texts back into the same map.
  json data = {{"cert", got["cert"]["Cert"]}, {"key", got["cert"]["Key"]}};
  // The pipe passes Cert as the last argument of eq, so "true" needs the text to come back byte
  // for byte.
  auto rebuilt =
      RenderCrypto("{{ (buildCustomCert (b64enc .cert) (b64enc .key)).Cert | eq .cert }}", data);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, "true");
  // The first argument is valid base64 of text that is not PEM, so the error must come from
  // reading the certificate and not from decoding.
  auto broken = RenderCrypto("{{ buildCustomCert (b64enc \"not a cert\") (b64enc .key) }}", data);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("no PEM certificate found"), std::string::npos);
}

TEST(CryptoFunctions, AESRoundTrip) {
  auto round = RenderCrypto("{{ encryptAES \"secret\" \"the text\" | decryptAES \"secret\" }}");
  ASSERT_TRUE(round.has_value()) << round.error().message();
  EXPECT_EQ(*round, "the text");
  // A fresh IV each time: the same text encrypts differently.
  auto twice = RenderCrypto("{{ eq (encryptAES \"k\" \"x\") (encryptAES \"k\" \"x\") }}");
  // A failed render becomes an empty string here, which differs from "false" and so fails the test
  // too.
  EXPECT_EQ(twice.value_or(""), "false");
  for (const char* text : {"{{ encryptAES \"secret\" \"t\" | decryptAES \"other\" }}",
                           "{{ decryptAES \"k\" \"not base64!\" }}"}) {
    SCOPED_TRACE(text);
    auto bad = RenderCrypto(text);
    ASSERT_FALSE(bad.has_value());
    // The message has to name decryptAES, so an error raised by encryptAES in the first text would
    // not pass.
    EXPECT_NE(bad.error().message().find("error calling decryptAES"), std::string::npos);
  }
}

// The derivation of template.h computed independently by Python's hashlib and hmac.
constexpr char kDeriveScript[] = R"(import hashlib, hmac, json, struct, sys
L = "abcdefghijkmnopqrstuvwxyz"; U = "ABCDEFGHJKLMNPQRSTUVWXYZ"; D = "0123456789"
S = "!#$%&*+-=?@^_~"
classes = {"L": L, "U": U, "D": D, "S": S, "A": U + L + D, "X": U + L + D + S}
layouts = {
  "maximum": ["ULDSXXXXXXXXXXXXXXXX", "XXXXXXXXXXXXXXXXSDLU", "XXXXXXXXULDSXXXXXXXX"],
  "long": ["ULLLDLLLSLLLDD", "LLLDULLLSLLLDD", "ULLSLLLDLLLDDL"],
  "medium": ["ULLDLLSD", "LLDSULLD"], "short": ["ULDD", "LLDS"],
  "basic": ["AAAAAAAA"], "pin": ["DDDD"]}
def pre(label, text):
  b = text.encode()
  return label + struct.pack(">I", len(b)) + b
out = []
for counter, kind, password, user, site in json.load(sys.stdin):
  key = hashlib.scrypt(password.encode(), salt=pre(b"vuvedu.derivePassword.key", user),
                       n=32768, r=8, p=2, maxmem=1 << 26, dklen=64)
  seed = hmac.new(key, pre(b"vuvedu.derivePassword.site", site) + struct.pack(">I", counter),
                  hashlib.sha256).digest()
  layout = layouts[kind][seed[0] % len(layouts[kind])]
  out.append("".join(classes[c][seed[i + 1] % len(classes[c])] for i, c in enumerate(layout)))
print(json.dumps(out))
)";

// The script salts scrypt with the length-prefixed user, then keys an HMAC over the site and
// counter. Byte 0 of that digest picks the layout and byte i + 1 picks character i, so a 20-letter
// layout uses bytes 1 to 20 of the 32.
TEST(CryptoFunctions, DerivedPasswordsMatchAnIndependentComputation) {
  if (Shell("command -v python3") != 0) GTEST_SKIP() << "python3 is not installed";
  // Each row is counter, kind, password, user, site, the order the script unpacks. The rows cover
  // both ends of the 32-bit counter, a non-ASCII password and empty fields. Later checks use row
  // numbers, so new rows belong at the end.
  const json cases = json::parse(R"([
      [1, "maximum", "master", "ann", "example.com"], [2, "maximum", "master", "ann", "example.com"],
      [1, "long", "master", "ann", "example.com"], [1, "long", "master", "bob", "example.com"],
      [1, "medium", "pässwörd", "ann", "shop.example"], [7, "short", "master", "", ""],
      [4294967295, "basic", "", "ann", "x"], [0, "pin", "master", "ann", "bank"]])");
  std::string text = "{{ list ";
  for (const auto& c : cases)
    text += fmt::format("(derivePassword {} {} {} {} {}) ", c[0].dump(), c[1].dump(), c[2].dump(),
                        c[3].dump(), c[4].dump());
  text += "| toJson }}";
  auto ours = RenderCrypto(text);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();

  testenv::TempDir dir;
  std::string script = dir.Write("derive.py", kDeriveScript);
  std::string input = dir.Write("cases.json", cases.dump());
  std::string theirs = Output("python3 '" + script + "' < '" + input + "'");
  // Empty output means the script failed; stopping here also keeps json::parse from throwing on
  // it.
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(json::parse(*ours), json::parse(theirs));

  // Each class letter of the layouts stands for its own characters.
  json got = json::parse(*ours);
  EXPECT_EQ(got[0].get<std::string>().size(), 20u);
  EXPECT_NE(got[0], got[1]) << "the counter changes the password";
  EXPECT_NE(got[2], got[3]) << "the user changes the password";
  EXPECT_EQ(got[2].get<std::string>().size(), 14u);
  EXPECT_EQ(got[5].get<std::string>().size(), 4u);
  EXPECT_TRUE(got[7].get<std::string>().find_first_not_of("0123456789") == std::string::npos);

  // An unknown kind, a counter below zero, and 2^32, which is one more than the largest counter
  // accepted above.
  for (const char* bad : {"{{ derivePassword 1 \"huge\" \"m\" \"u\" \"s\" }}",
                          "{{ derivePassword -1 \"pin\" \"m\" \"u\" \"s\" }}",
                          "{{ derivePassword 4294967296 \"pin\" \"m\" \"u\" \"s\" }}"}) {
    SCOPED_TRACE(bad);
    auto refused = RenderCrypto(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("error calling derivePassword"), std::string::npos);
  }
}

}  // namespace
}  // namespace vuvedu::tmpl
