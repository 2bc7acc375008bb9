// The functions whose answers change from call to call, checked by their properties: password
// hashes verified by htpasswd, keys and certificates read and verified by openssl, AES texts
// decrypted by openssl, random texts by their lengths and alphabets, times by the clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "platform/template/template.h"
#include "test/env/temp_dir.h"

namespace vuvedu::tmpl {
namespace {

using nlohmann::json;

// Runs one text through a new template, so nothing carries over between calls. Funcs comes before
// Parse because Parse is where the function names are looked up. Parse errors and run errors come
// back the same way, in the result.
errors::Result<std::string> RenderCrypto(const std::string& text,
                                         const json& data = json::object()) {
  Template t("crypto");
  t.Funcs(GenericFunctions());
  if (auto st = t.Parse(text); !st) return errors::Fail(st.error());
  return t.Execute(data);
}

// Gives the shell's wait status, so callers only compare it with 0. In a pipeline the redirection
// holds for the last command alone.
int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Collects what the command prints to its standard output. The exit status is dropped and a
// command that can't be started gives an empty string, so callers have to judge by the text.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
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
  // The salt is random, so only the start can be compared: the user, the bcrypt mark 2a and the
  // cost 10.
  EXPECT_TRUE(line->starts_with("ann:$2a$10$")) << *line;
  std::string file = dir.Write("passwords", *line + "\n");
  EXPECT_EQ(Shell("htpasswd -vb '" + file + "' ann 'open sesame'"), 0);
  // A wrong password must fail, or the check above would prove nothing.
  EXPECT_NE(Shell("htpasswd -vb '" + file + "' ann 'wrong'"), 0);

  auto hash = RenderCrypto("{{ bcrypt \"pw\" }}");
  ASSERT_TRUE(hash.has_value());
  // bcrypt gives the hash without a user, so one is put in front to make a line htpasswd can read.
  file = dir.Write("bare", "bob:" + *hash + "\n");
  EXPECT_EQ(Shell("htpasswd -vb '" + file + "' bob pw"), 0);

  // A user name with ":" is answered with the library's complaint, not a line.
  auto refused = RenderCrypto("{{ htpasswd \"a:b\" \"pw\" }}");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "invalid username: a:b");
}

TEST(CryptoFunctions, KeysAndCertificateChainsReadByOpenSSL) {
  if (!HaveTools()) GTEST_SKIP() << "openssl or htpasswd is not installed";
  testenv::TempDir dir;
  // Each type in the PEM form the library writes, of the library's size.
  struct KeyCase {
    const char* type;
    const char* header;
    const char* size;  // as openssl's text shows it
  };
  // The ed25519 key has the general header, which names no type, so there the text printed by
  // openssl has to show the type instead of a size.
  for (const KeyCase& k : {KeyCase{"rsa", "RSA PRIVATE KEY", "4096 bit"},
                           KeyCase{"ecdsa", "EC PRIVATE KEY", "256 bit"},
                           KeyCase{"ed25519", "PRIVATE KEY", "ED25519"},
                           KeyCase{"dsa", "DSA PRIVATE KEY", "1024 bit"}}) {
    SCOPED_TRACE(k.type);
    auto key = RenderCrypto(std::string("{{ genPrivateKey \"") + k.type + "\" }}");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_TRUE(key->starts_with(std::string("-----BEGIN ") + k.header + "-----\n")) << *key;
    std::string file = dir.Write("key.pem", *key);
    EXPECT_NE(Output("openssl pkey -noout -text -in '" + file + "'").find(k.size),
              std::string::npos);
  }
  auto unknown = RenderCrypto("{{ genPrivateKey \"rot13\" }}");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, "Unknown type rot13");

  // A CA, a certificate it signs for names and addresses, and one with a key of our own.
  auto chain = RenderCrypto(
      "{{ $ca := genCA \"vorn-ca\" 30 }}"
      "{{ $cert := genSignedCert \"web\" (list \"10.0.0.1\") (list \"web.example\") 7 $ca }}"
      "{{ $key := genPrivateKey \"ecdsa\" }}"
      "{{ $own := genSignedCertWithKey \"api\" nil (list \"api.example\") 7 $ca $key }}"
      "{{ $self := genSelfSignedCert \"solo\" nil nil 1 }}"
      "{{ toJson (dict \"ca\" $ca \"cert\" $cert \"own\" $own \"key\" $key \"self\" $self) }}");
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  // One run returns one string, so all the results travel in a JSON object; parsing it restores
  // the line breaks of the PEM texts.
  json got = json::parse(*chain);
  std::string ca = dir.Write("ca.pem", got["ca"]["Cert"].get<std::string>());
  std::string cert = dir.Write("cert.pem", got["cert"]["Cert"].get<std::string>());
  std::string own = dir.Write("own.pem", got["own"]["Cert"].get<std::string>());
  std::string self = dir.Write("self.pem", got["self"]["Cert"].get<std::string>());
  EXPECT_EQ(Shell("openssl verify -CAfile '" + ca + "' '" + cert + "'"), 0);
  EXPECT_EQ(Shell("openssl verify -CAfile '" + ca + "' '" + own + "'"), 0);
  // The self-signed certificate must fail against the CA and pass against itself, which shows that
  // the checks above depend on the signer.
  EXPECT_NE(Shell("openssl verify -CAfile '" + ca + "' '" + self + "'"), 0);
  EXPECT_EQ(Shell("openssl verify -CAfile '" + self + "' '" + self + "'"), 0);
  // The host check and the address check each print a line, and only a match says "does match", so
  // the count must be exactly 2.
  EXPECT_EQ(Shell("openssl x509 -noout -in '" + cert +
                  "' -checkhost web.example -checkip 10.0.0.1 | grep -c 'does match' | grep -qx 2"),
            0);
  EXPECT_EQ(got["own"]["Key"], got["key"]);
  // The certificate carries the key it was given.
  std::string own_key = dir.Write("own-key.pem", got["key"].get<std::string>());
  // Compares the public key inside the certificate with the one derived from the private key.
  EXPECT_EQ(Shell("test \"$(openssl x509 -noout -pubkey -in '" + own +
                  "')\" = \"$(openssl pkey -pubout -in '" + own_key + "')\""),
            0);

  // buildCustomCert takes base64 of PEM texts back into the same map.
  json data = {{"cert", got["cert"]["Cert"]}, {"key", got["cert"]["Key"]}};
  // The pipe hands the rebuilt text to eq as its last argument, so this compares .cert with what
  // came back from base64.
  auto rebuilt =
      RenderCrypto("{{ (buildCustomCert (b64enc .cert) (b64enc .key)).Cert | eq .cert }}", data);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, "true");
  auto broken = RenderCrypto("{{ buildCustomCert (b64enc \"not a cert\") (b64enc .key) }}", data);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("unable to decode certificate"), std::string::npos);
  // The validity the days give.
  std::string ca_days = Output("openssl x509 -noout -startdate -enddate -in '" + ca + "'");
  EXPECT_NE(ca_days.find("notAfter="), std::string::npos);
  auto short_lived = RenderCrypto("{{ (genCA \"x\" 0).Cert }}");
  ASSERT_TRUE(short_lived.has_value()) << short_lived.error().message();
  // checkend 60 fails when the certificate is over within 60 seconds, so a nonzero status is what
  // is wanted here.
  EXPECT_NE(Shell("openssl x509 -noout -checkend 60 -in '" + dir.Write("zero.pem", *short_lived) +
                  "'"),
            0)
      << "a CA of 0 days is over at once";
}

// AES-256 in CBC mode, as openssl reads it: the key is the password filled with zeros to 32
// bytes, the first 16 bytes the IV.
TEST(CryptoFunctions, AESTextsDecryptWithOpenSSL) {
  if (!HaveTools()) GTEST_SKIP() << "openssl or htpasswd is not installed";
  testenv::TempDir dir;
  // The cases cover an empty text, one of exactly 16 bytes, which padding extends by a whole
  // block, and one with characters of several bytes.
  for (const std::string text : {"the text", "", "sixteen bytes!!!", "ünïcode and more than one block"}) {
    SCOPED_TRACE(text);
    auto cipher = RenderCrypto("{{ encryptAES \"secret\" .t }}", json{{"t", text}});
    ASSERT_TRUE(cipher.has_value()) << cipher.error().message();
    // An empty text encrypts to an empty one, without even an IV, so there is nothing to decrypt.
    if (text.empty()) {
      EXPECT_EQ(*cipher, "");
      continue;
    }
    // Hex digits keep the raw bytes printable, so they can be cut by position and passed on a
    // command line.
    std::string raw = dir.Write("raw", Output("printf %s '" + *cipher + "' | base64 -d | xxd -p | tr -d '\\n'"));
    std::string hex = Output("cat '" + raw + "'");
    // The IV takes the first 32 digits, so a longer text means there is ciphertext after it.
    ASSERT_GT(hex.size(), 32u);
    // The six bytes of "secret" are 12 hex digits; 52 zeros fill them up to 64 digits, which are
    // 32 bytes.
    std::string key = "736563726574" + std::string(64 - 12, '0');
    std::string plain = Output("printf %s '" + hex.substr(32) + "' | xxd -r -p | openssl enc -d -aes-256-cbc -K " +
                               key + " -iv " + hex.substr(0, 32));
    EXPECT_EQ(plain, text);
  }
  // A fresh IV each time: the same text encrypts differently.
  auto twice = RenderCrypto("{{ eq (encryptAES \"k\" \"x\") (encryptAES \"k\" \"x\") }}");
  EXPECT_EQ(twice.value_or(""), "false");
}

TEST(RandomFunctions, LengthsAndAlphabets) {
  struct Case {
    std::string fn;
    std::string alphabet;
  };
  std::string ascii;
  // The 95 printable characters, from the space to the tilde. The loop ends at 127, which a signed
  // char can still hold.
  for (char c = 32; c < 127; ++c) ascii += c;
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (const Case& c : {Case{"randAlphaNum", letters + "0123456789"}, Case{"randAlpha", letters},
                        Case{"randNumeric", "0123456789"}, Case{"randAscii", ascii}}) {
    SCOPED_TRACE(c.fn);
    for (int n : {0, 1, 17, 2000}) {
      auto got = RenderCrypto("{{ " + c.fn + " " + std::to_string(n) + " }}");
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->size(), static_cast<std::size_t>(n));
      EXPECT_EQ(got->find_first_not_of(c.alphabet), std::string::npos) << *got;
    }
    // Every character of the alphabet turns up in a long enough text.
    auto many = RenderCrypto("{{ " + c.fn + " 20000 }}");
    ASSERT_TRUE(many.has_value());
    // Even the largest alphabet, with 95 characters, gets about 210 draws for each of them if the
    // draws are even.
    for (char ch : c.alphabet) EXPECT_NE(many->find(ch), std::string::npos) << ch;
    // A negative length gives an empty text and no error; the fallback "x" would show an error.
    EXPECT_EQ(RenderCrypto("{{ " + c.fn + " -1 }}").value_or("x"), "");
  }
  auto uuids = RenderCrypto("{{ uuidv4 }} {{ uuidv4 }}");
  ASSERT_TRUE(uuids.has_value());
  static const std::regex kUUID(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} "
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(*uuids, kUUID)) << *uuids;
  // A UUID has 36 characters, so the space stands at 36 and the second one starts at 37.
  EXPECT_NE(uuids->substr(0, 36), uuids->substr(37));

  // randBytes answers in base64: 30 bytes decode to 30 again, and 7 bytes take three groups of
  // four characters, 12 in all.
  auto bytes = RenderCrypto("{{ randBytes 30 | b64dec | len }} {{ randBytes 7 | len }}");
  EXPECT_EQ(bytes.value_or(""), "30 12");
  auto ints = RenderCrypto("{{ range until 200 }}{{ randInt -3 4 }},{{ end }}");
  ASSERT_TRUE(ints.has_value());
  std::set<std::string> seen;
  std::istringstream in(*ints);
  for (std::string v; std::getline(in, v, ',');) seen.insert(v);
  // The lower bound can come up and the upper one can't: -3 to 3 for the bounds -3 and 4. With 200
  // draws over seven values a gap is very unlikely.
  EXPECT_EQ(seen, (std::set<std::string>{"-3", "-2", "-1", "0", "1", "2", "3"}));
  auto shuffled = RenderCrypto("{{ shuffle \"héllo wörld\" }}");
  ASSERT_TRUE(shuffled.has_value());
  // Splits a text into characters and sorts them, so two texts match when they hold the same
  // characters in any order. It knows one-byte and two-byte UTF-8 characters, which is enough for
  // the text below.
  auto runes = [](std::string s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = (static_cast<unsigned char>(s[i]) & 0xE0) == 0xC0 ? 2 : 1;
      out.push_back(s.substr(i, n));
      i += n;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(runes(*shuffled), runes("héllo wörld"));
}

TEST(TimeFunctions, FollowTheClock) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto got = RenderCrypto(
      "{{ now | unixEpoch }}|{{ now | date \"2006\" }}|{{ htmlDate now }}|{{ ago now }}|{{ now }}|"
      "{{ (now).Year }}|{{ durationRound now }}|{{ date \"2006\" \"not a time\" }}");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> parts;
  std::istringstream in(*got);
  for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
  ASSERT_EQ(parts.size(), 8u) << *got;
  // The clock was read before the template ran, so a few seconds of difference are allowed.
  EXPECT_LE(std::llabs(std::stoll(parts[0]) - static_cast<long long>(secs)), 5);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const std::string year = std::to_string(tm.tm_year + 1900);
  EXPECT_EQ(parts[1], year);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_EQ(parts[2], day);
  EXPECT_EQ(parts[3], "0s");
  // The default text of a time carries its zone and the process clock's reading.
  static const std::regex kNow(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9})");
  EXPECT_TRUE(std::regex_match(parts[4], kNow)) << parts[4];
  EXPECT_EQ(parts[5], year);
  EXPECT_EQ(parts[6], "0s");
  EXPECT_EQ(parts[7], year) << "a date that is not a time is now";
  // ago keeps the smaller units, so 61 minutes give 1h1m0s; durationRound keeps the largest unit
  // alone, so 49 hours give 2d.
  auto hour_ago = RenderCrypto("{{ ago (dateModify \"-61m\" now) }} {{ durationRound (dateModify \"-49h\" now) }}");
  EXPECT_EQ(hour_ago.value_or(""), "1h1m0s 2d");
}

}  // namespace
}  // namespace vuvedu::tmpl
