// Encoding, JSON, semantic-version, random and URL functions, and the library's table.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/semver/constraint.h"
#include "platform/semver/semver.h"
#include "platform/template/funcs.h"
#include "platform/template/values.h"

namespace vuvedu::tmpl {

using nlohmann::json;

#define ARITY(lo, hi) \
  if (auto st_ = Arity(a, lo, hi); !st_) return errors::Fail(st_.error())

namespace {

std::string B64Encode(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n);
  return out;
}

errors::Result<std::string> B64Decode(const std::string& s) {
  static constexpr std::string_view kAlpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : s) {
    if (c == '=') {
      ++pad;
      continue;
    }
    auto k = kAlpha.find(c);
    if (k == std::string_view::npos || pad)
      return errors::Fail("illegal base64 data at input byte {}", &c - s.data());
    acc = (acc << 6) | static_cast<std::uint32_t>(k);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if ((s.size() % 4) != 0) return errors::Fail("illegal base64 data at input byte {}", s.size());
  return out;
}

constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string B32Encode(const std::string& s) {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  while (out.size() % 8) out += '=';
  return out;
}

errors::Result<std::string> B32Decode(const std::string& s) {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=') break;
    auto k = kB32.find(s[i]);
    if (k == std::string_view::npos) return errors::Fail("illegal base32 data at input byte {}", i);
    acc = (acc << 5) | k;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// `v` with every whole number held as a double (within the doubles' exact integers) made an
// integer, so that 3.0 is written "3" as Go's encoder writes it, not "3.0".
json WholeNumbersAsIntegers(const json& v) {
  switch (v.type()) {
    case json::value_t::number_float: {
      double d = v.get<double>();
      constexpr double kExact = 9007199254740992.0;  // 2^53
      if (std::trunc(d) == d && std::fabs(d) <= kExact) return static_cast<std::int64_t>(d);
      return v;
    }
    case json::value_t::object: {
      json out = json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = WholeNumbersAsIntegers(*it);
      return out;
    }
    case json::value_t::array: {
      json out = json::array();
      for (const auto& item : v) out.push_back(WholeNumbersAsIntegers(item));
      return out;
    }
    default:
      return v;
  }
}

// JSON text as the encoder writes it: "<", ">" and "&" escaped unless `raw`.
std::string JSONText(const json& v, int indent, bool raw) {
  std::string s =
      WholeNumbersAsIntegers(v).dump(indent, ' ', false, json::error_handler_t::replace);
  if (raw) return s;
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

// Randomness for templates comes from the system's cryptographic generator: templates make
// passwords and tokens with these functions, so the draws must not be predictable.
errors::Status RandomBytes(unsigned char* out, std::size_t n) {
  constexpr std::size_t kChunk = 1u << 30;  // RAND_bytes takes an int
  for (std::size_t done = 0; done < n; done += kChunk) {
    if (RAND_bytes(out + done, static_cast<int>(std::min(kChunk, n - done))) != 1)
      return errors::Fail("failed to read random bytes");
  }
  return {};
}

// A uniform draw from [0, n), n > 0, without modulo bias.
errors::Result<std::uint64_t> RandomBelow(std::uint64_t n) {
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;  // a multiple of n
  while (true) {
    std::uint64_t v = 0;
    if (auto st = RandomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v); !st)
      return errors::Fail(st.error());
    if (v < limit) return v % n;
  }
}

// `n` characters drawn uniformly from `alphabet` (at most 256 characters).
errors::Result<std::string> RandomText(std::size_t n, std::string_view alphabet) {
  const unsigned limit = 256 - 256 % alphabet.size();  // bytes below it map uniformly
  std::string out;
  out.reserve(n);
  unsigned char buf[256];
  while (out.size() < n) {
    if (auto st = RandomBytes(buf, sizeof buf); !st) return errors::Fail(st.error());
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The parts of a URL as a map: scheme, userinfo, host, hostname, path, query, fragment, opaque.
json ParseURL(std::string s) {
  json out = {{"scheme", ""}, {"userinfo", ""}, {"host", ""},     {"hostname", ""},
              {"path", ""},   {"query", ""},    {"fragment", ""}, {"opaque", ""}};
  if (auto h = s.find('#'); h != std::string::npos) {
    out["fragment"] = PercentDecode(s.substr(h + 1));
    s.resize(h);
  }
  if (auto q = s.find('?'); q != std::string::npos) {
    out["query"] = s.substr(q + 1);
    s.resize(q);
  }
  auto colon = s.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0])) &&
      s.find_first_of("/") > colon) {
    out["scheme"] = s.substr(0, colon);
    s = s.substr(colon + 1);
    if (!s.starts_with("/")) {
      out["opaque"] = s;
      return out;
    }
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    auto slash = s.find('/');
    std::string authority = s.substr(0, slash);
    s = slash == std::string::npos ? "" : s.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      out["userinfo"] = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    out["host"] = authority;
    std::string hostname = authority;
    if (hostname.starts_with("[")) {
      hostname = hostname.substr(1, hostname.find(']') - 1);
    } else if (auto c = hostname.rfind(':'); c != std::string::npos) {
      hostname.resize(c);
    }
    out["hostname"] = hostname;
  }
  out["path"] = PercentDecode(s);
  return out;
}

std::string JoinURL(const json& parts) {
  auto get = [&](const char* k) {
    auto it = parts.find(k);
    return it != parts.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string out;
  if (!get("scheme").empty()) out += get("scheme") + ":";
  if (!get("opaque").empty()) {
    out += get("opaque");
  } else {
    if (!get("host").empty() || !get("userinfo").empty()) {
      out += "//";
      if (!get("userinfo").empty()) out += get("userinfo") + "@";
      out += get("host");
    }
    out += get("path");
  }
  if (!get("query").empty()) {
    out += '?';
    out += get("query");
  }
  if (!get("fragment").empty()) {
    out += '#';
    out += get("fragment");
  }
  return out;
}

json SemverValue(const semver::Version& v, const std::string& original) {
  return json{{"Major", v.major},           {"Minor", v.minor},       {"Patch", v.patch},
              {"Prerelease", v.prerelease}, {"Metadata", v.metadata}, {"Original", original}};
}

}  // namespace

void AddMiscFunctions(FuncMap& f) {
  f["hello"] = [](Args) -> errors::Result<json> { return "Hello!"; };
  f["b64enc"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return B64Encode(Str(a[0]));
  };
  f["b64dec"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    auto r = B64Decode(Str(a[0]));
    return r ? *r : r.error().message();
  };
  f["b32enc"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return B32Encode(Str(a[0]));
  };
  f["b32dec"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    auto r = B32Decode(Str(a[0]));
    return r ? *r : r.error().message();
  };

  auto to_json = [](int indent, bool raw, bool must) {
    return [=](Args a) -> errors::Result<json> {
      ARITY(1, 1);
      (void)must;
      return JSONText(a[0], indent, raw);
    };
  };
  f["toJson"] = to_json(-1, false, false);
  f["mustToJson"] = to_json(-1, false, true);
  f["toPrettyJson"] = to_json(2, false, false);
  f["mustToPrettyJson"] = to_json(2, false, true);
  f["toRawJson"] = to_json(-1, true, false);
  f["mustToRawJson"] = to_json(-1, true, true);
  f["fromJson"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    json v = json::parse(Str(a[0]), nullptr, false);
    return v.is_discarded() ? json::object() : v;
  };
  f["mustFromJson"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    json v = json::parse(Str(a[0]), nullptr, false);
    if (v.is_discarded()) return errors::Fail("invalid JSON: {}", Str(a[0]));
    return v;
  };

  f["semver"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    auto v = semver::Parse(Str(a[0]));
    if (!v) return errors::Fail(v.error());
    return SemverValue(*v, Str(a[0]));
  };
  f["semverCompare"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto v = semver::Parse(Str(a[1]));
    if (!v) return errors::Fail(v.error());
    auto constraint = semver::ParseConstraint(Str(a[0]));
    if (!constraint) return errors::Fail(constraint.error());
    return constraint->Check(*v);
  };

  f["urlParse"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    return ParseURL(Str(a[0]));
  };
  f["urlJoin"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    if (!a[0].is_object()) return errors::Fail("cannot join a URL from type {}", TypeName(a[0]));
    return JoinURL(a[0]);
  };
  f["randBytes"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::int64_t n = ToInt64(a[0]);
    if (n < 0 || static_cast<std::size_t>(n) > kMaxGenerated)
      return errors::Fail("invalid length {}", n);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    if (auto st = RandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()); !st)
      return errors::Fail(st.error());
    return B64Encode(bytes);
  };
  f["shuffle"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string s = Str(a[0]);
    for (std::size_t i = s.size(); i > 1; --i) {
      auto j = RandomBelow(i);
      if (!j) return errors::Fail(j.error());
      std::swap(s[i - 1], s[*j]);
    }
    return s;
  };
  f["uuidv4"] = [](Args a) -> errors::Result<json> {
    ARITY(0, 0);
    unsigned char b[16];
    if (auto st = RandomBytes(b, sizeof b); !st) return errors::Fail(st.error());
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string hex;
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
      hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
  };
  auto rand_fn = [](std::string_view alphabet) {
    return [alphabet](Args a) -> errors::Result<json> {
      ARITY(1, 1);
      std::int64_t n = ToInt64(a[0]);
      if (n < 0 || static_cast<std::size_t>(n) > kMaxGenerated)
        return errors::Fail("invalid length {}", n);
      auto text = RandomText(static_cast<std::size_t>(n), alphabet);
      if (!text) return errors::Fail(text.error());
      return *text;
    };
  };
  f["randAlphaNum"] = rand_fn("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  f["randAlpha"] = rand_fn("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  f["randNumeric"] = rand_fn("0123456789");
  f["randAscii"] = rand_fn(
      "!\"#$%&'()*+,-./"
      "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~");
  f["randInt"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    std::int64_t lo = ToInt64(a[0]), hi = ToInt64(a[1]);
    if (hi <= lo) return errors::Fail("invalid range [{}, {})", lo, hi);
    auto v = RandomBelow(static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo));
    if (!v) return errors::Fail(v.error());
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + *v);
  };
}

std::shared_ptr<const FuncMap> GenericFunctions() {
  static const std::shared_ptr<const FuncMap> kFuncs = [] {
    auto m = std::make_shared<FuncMap>();
    AddStringFunctions(*m);
    AddListFunctions(*m);
    AddMiscFunctions(*m);
    AddDateFunctions(*m);
    AddCryptoFunctions(*m);
    return m;
  }();
  return kFuncs;
}

#undef ARITY

}  // namespace vuvedu::tmpl
