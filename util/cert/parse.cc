#include "util/cert/parse.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "util/base64/base64.h"
#include "util/io/io.h"

namespace vuvedu::cert {
namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxEntries = 256;
constexpr int kMaxCertLines = 128;

// Reads one line without its "\n" or "\r\n". False at the end of input, on a read failure and
// on a line longer than kMaxLine (the reading ends there).
bool ReadLine(std::istream& in, std::string& line) {
  line.clear();
  int c;
  while ((c = in.get()) != EOF) {
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    if (line.size() > kMaxLine) return false;
  }
  if (c == EOF && (line.empty() || in.bad())) return false;
  if (line.ends_with('\r')) line.pop_back();
  return true;
}

// The file at `path`, to be read line by line as it streams in: a file without end (a device,
// a pipe) is read only up to the line that ends the reading. Errors name the file as
// io::ReadFile's do.
errors::Result<std::unique_ptr<std::ifstream>> OpenLines(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    int err = errno;
    errors::Error error(fmt::format("open {}: {}", path, io::ErrnoText(err)));
    if (err == ENOENT) error = error.AsKind(io::ErrNotExist());
    return std::unexpected(error);
  }
  if (S_ISDIR(info.st_mode)) return errors::Fail("read {}: {}", path, io::ErrnoText(EISDIR));
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) return errors::Fail("open {}: {}", path, io::ErrnoText(errno));
  return in;
}

std::vector<std::string> SplitSpaces(std::string_view text, size_t max_parts) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < max_parts) {
    size_t pos = text.find(' ');
    if (pos == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, pos));
    text.remove_prefix(pos + 1);
  }
  parts.emplace_back(text);
  return parts;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The fields of a line split at runs of spaces and tabs.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Checks the SSH wire form of a public key: a length-prefixed algorithm name that matches
// `type` and at least one more length-prefixed field, all within the blob.
errors::Status CheckPublicKeyBlob(std::string_view blob) {
  auto read_string = [&](std::string_view& rest, std::string_view& out) {
    if (rest.size() < 4) return false;
    uint32_t n = (uint32_t(uint8_t(rest[0])) << 24) | (uint32_t(uint8_t(rest[1])) << 16) |
                 (uint32_t(uint8_t(rest[2])) << 8) | uint32_t(uint8_t(rest[3]));
    rest.remove_prefix(4);
    if (rest.size() < n) return false;
    out = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  };
  std::string_view rest = blob, algo, field;
  if (!read_string(rest, algo) || algo.empty() || !read_string(rest, field)) {
    return errors::Fail("ssh: short read");
  }
  while (!rest.empty()) {
    if (!read_string(rest, field)) return errors::Fail("ssh: short read");
  }
  return {};
}

}  // namespace

errors::Result<X509Certificate> DecodePEMCertificateToX509(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (ok != 1) return errors::Fail("could not decode PEM data from input");
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x509 == nullptr) return errors::Fail("could not parse X509 data from input");
  X509Certificate cert{.der = std::move(der), .subject = {}};
  BIO* out = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(out, X509_get_subject_name(x509), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  long n = BIO_get_mem_data(out, &text);
  cert.subject.assign(text, static_cast<size_t>(n));
  BIO_free(out);
  // The algorithm's identifier is enough: the key itself need not be decoded.
  ASN1_OBJECT* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr,
                             X509_get_X509_PUBKEY(x509)) == 1) {
    switch (OBJ_obj2nid(algorithm)) {
      case NID_rsaEncryption:
      case NID_rsassaPss:
        cert.public_key_algorithm = "RSA";
        break;
      case NID_dsa:
        cert.public_key_algorithm = "DSA";
        break;
      case NID_X9_62_id_ecPublicKey:
        cert.public_key_algorithm = "ECDSA";
        break;
      case NID_ED25519:
        cert.public_key_algorithm = "Ed25519";
        break;
      default:
        break;
    }
  }
  X509_free(x509);
  return cert;
}

std::string FingerprintSHA256(const X509Certificate& cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(cert.der.data(), cert.der.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

errors::Result<std::vector<std::string>> ParseTLSCertificatesFromStream(std::istream& in) {
  std::vector<std::string> blocks;
  std::string block, line;
  bool inside = false;
  int lines = 0;
  while (ReadLine(in, line)) {
    if (!inside) {
      if (line.starts_with("-----BEGIN CERTIFICATE-----")) {
        block = line + "\n";
        lines = 1;
        inside = true;
      }
    } else {
      block += line + "\n";
      ++lines;
      if (line.starts_with("-----END CERTIFICATE-----")) {
        blocks.push_back(std::move(block));
        block.clear();
        inside = false;
        if (blocks.size() > kMaxEntries) return errors::Fail("limit exceeded");
      }
    }
    if (lines > kMaxCertLines) {
      return errors::Fail("maximum number of lines exceeded during certificate parsing");
    }
  }
  return blocks;
}

errors::Result<std::vector<std::string>> ParseTLSCertificatesFromData(std::string_view data) {
  std::istringstream in{std::string(data)};
  return ParseTLSCertificatesFromStream(in);
}

errors::Result<std::vector<std::string>> ParseTLSCertificatesFromPath(const std::string& path) {
  auto in = OpenLines(path);
  if (!in) return std::unexpected(in.error());
  return ParseTLSCertificatesFromStream(**in);
}

bool IsValidSSHKnownHostsEntry(std::string_view line) {
  std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == '#') return false;
  return SplitSpaces(trimmed, 3).size() == 3;
}

errors::Result<std::vector<std::string>> ParseSSHKnownHostsFromStream(std::istream& in) {
  std::vector<std::string> entries;
  std::string line;
  while (ReadLine(in, line)) {
    if (!IsValidSSHKnownHostsEntry(line)) continue;
    entries.push_back(line);
    if (entries.size() > kMaxEntries) return errors::Fail("limit exceeded");
  }
  return entries;
}

errors::Result<std::vector<std::string>> ParseSSHKnownHostsFromData(std::string_view data) {
  std::istringstream in{std::string(data)};
  return ParseSSHKnownHostsFromStream(in);
}

errors::Result<std::vector<std::string>> ParseSSHKnownHostsFromPath(const std::string& path) {
  auto in = OpenLines(path);
  if (!in) return std::unexpected(in.error());
  return ParseSSHKnownHostsFromStream(**in);
}

errors::Result<KnownHostsTokens> TokenizeSSHKnownHostsEntry(std::string_view entry) {
  auto parts = SplitSpaces(entry, 3);
  if (parts.size() < 3) return errors::Fail("error while tokenizing input data");
  return KnownHostsTokens{.hosts = parts[0], .key_type = parts[1], .key_data = parts[2]};
}

errors::Result<KnownHostsLine> KnownHostsLineToPublicKey(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.find_first_of(" \t") == std::string_view::npos) continue;
    auto fields = Fields(trimmed);
    if (fields.size() < 3 || fields.size() > 5) {
      return errors::Fail("ssh: invalid entry in known_hosts data");
    }
    size_t i = 0;
    if (fields[0].starts_with('@')) ++i;
    if (fields.size() - i < 3) return errors::Fail("ssh: invalid entry in known_hosts data");
    KnownHostsLine out;
    std::string_view hosts = fields[i];
    while (true) {
      size_t comma = hosts.find(',');
      out.hosts.emplace_back(hosts.substr(0, comma));
      if (comma == std::string_view::npos) break;
      hosts.remove_prefix(comma + 1);
    }
    auto blob = base64::Decode(fields[i + 2]);
    if (!blob) return errors::Fail("illegal base64 data in known_hosts key");
    if (auto st = CheckPublicKeyBlob(*blob); !st) return std::unexpected(st.error());
    out.public_key = std::move(*blob);
    return out;
  }
  return errors::Fail("EOF");
}

}  // namespace vuvedu::cert
