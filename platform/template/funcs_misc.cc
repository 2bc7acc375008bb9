// Encoding, JSON, semantic-version and random functions.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>

#include "platform/semver/constraint.h"
#include "platform/template/format.h"
#include "platform/template/jsontext.h"
#include "platform/template/library.h"
#include "platform/template/numbers.h"
#include "platform/template/text.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::tmpl {

namespace miscfn {

// Shorthand for the parameter lists passed to AddNative below; the position in such a list is the
// index the function reads from its Args.
constexpr Param A = Param::kAny, S = Param::kString, I = Param::kInt;

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Shifts bytes into `acc` and takes characters off the top, `bits` at a time, so fewer than `bits`
// bits wait between bytes. Old bits run off the high end of `acc` without harm, because the mask
// keeps just the ones wanted.
std::string Encode(std::string_view s, std::string_view alphabet, int bits) {
  std::string out;
  std::uint64_t acc = 0;
  int have = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out += alphabet[(acc >> have) & ((1u << bits) - 1)];
    }
  }
  // The leftover bits are filled with zeros on the right. For "M" (0x4D) in base64 the first
  // character takes 010011, 'T'; the remaining 01 becomes 010000, 'Q', and the padding makes it
  // "TQ==".
  if (have > 0) out += alphabet[(acc << (bits - have)) & ((1u << bits) - 1)];
  // Whole bytes and whole characters meet after 3 bytes or 4 characters in base64, and after 5
  // bytes or 8 characters in base32.
  std::size_t quantum = bits == 6 ? 4 : 8;
  while (out.size() % quantum) out += '=';
  return out;
}

// Standard padded decoding, as the library's decoders read it: line breaks are skipped, the
// input comes in quanta of `quantum` characters, and the error names the offset where the
// input stops making sense.
errors::Result<std::string> Decode(std::string_view src, std::string_view alphabet, int bits,
                                   std::string_view name) {
  const std::size_t quantum = bits == 6 ? 4 : 8;
  auto corrupt = [&](std::size_t at) {
    return errors::Fail("illegal {} data at input byte {}", name, at);
  };
  std::string out;
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint64_t acc = 0;
    std::size_t j = 0;
    std::size_t pads = 0;
    for (; j < quantum; ++j) {
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si == src.size()) {
        // The text may end between two quanta; ending inside one without padding is an error, so
        // "TWFu" decodes and "TWFuTQ" fails with offset 4, where the short quantum starts.
        if (j == 0) return out;
        return corrupt(si - j);
      }
      char c = src[si++];
      if (c == '=') {
        // Padding: only after enough characters, and up to the end of the quantum.
        bool ok = bits == 6 ? j >= 2 : (j == 2 || j == 4 || j == 5 || j == 7);
        // The allowed counts are those that carry whole bytes: in base32, 2, 4, 5 and 7 characters
        // hold 1, 2, 3 and 4 bytes, while 1, 3 or 6 would leave a character with nothing to give.
        if (!ok) return corrupt(si - 1);
        // This counts the '=' already read, so the loop below starts at 1 and asks for the others.
        pads = quantum - j;
        for (std::size_t k = 1; k < pads; ++k) {
          while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
          if (si == src.size()) return corrupt(src.size());
          if (src[si] != '=') return corrupt(si - 1);
          ++si;
        }
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        // Padding ends the whole text, not just its quantum: apart from line breaks, anything
        // after it is an error, so two padded texts cannot be joined.
        if (si < src.size()) return corrupt(si);
        // Leaving the loop here keeps `j` at the number of data characters, which the byte count
        // below relies on.
        break;
      }
      auto k = alphabet.find(c);
      if (k == std::string_view::npos) return corrupt(si - 1);
      acc = (acc << bits) | k;
    }
    std::size_t data = j;
    // A full quantum is 24 or 40 bits and fits `acc`. For "TQ==" there are 12 bits, so one byte
    // comes out and the 4 spare bits are shifted away. Their value is not checked: "TR==" gives
    // "M" as well.
    std::size_t total_bits = data * static_cast<std::size_t>(bits);
    std::size_t bytes = total_bits / 8;
    acc >>= total_bits % 8;
    for (std::size_t b = bytes; b-- > 0;) out += static_cast<char>((acc >> (8 * b)) & 0xFF);
    if (pads) break;
  }
  return out;
}

// The semantic versions the library reads: "v1.2.3-pre+meta", minor and patch optional.
errors::Result<SemverValue> ParseVersion(std::string_view text) {
  // The error for any text of the wrong shape; a number out of range and a leading zero in the
  // prerelease have messages of their own.
  const errors::Error invalid("Invalid Semantic Version");
  std::string_view s = text;
  // `i` and the offsets below count in `s`, after the "v"; `original` keeps the text as given.
  if (s.starts_with('v')) s.remove_prefix(1);
  SemverValue out;
  out.original = std::string(text);
  std::uint64_t* parts[] = {&out.version.major, &out.version.minor, &out.version.patch};
  std::size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    if (p > 0) {
      // No dot means no further number. "1.2-rc" leaves the loop here with `i` at the '-', and
      // what follows is judged by the checks after the loop.
      if (i >= s.size() || s[i] != '.') break;
      ++i;
    }
    std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // Catches an empty text as well as "1." and "1.x", where a dot promises a number that does not
    // come.
    if (i == start) return errors::Fail(invalid);
    std::string_view num = s.substr(start, i - start);
    // `num` holds digits alone at this point, so a failure is reported as a value out of range.
    auto r = ParseInteger(num, 10);
    if (!r.ok)
      return errors::Fail("Error parsing version segment: strconv.ParseUint: parsing {}: value out of range",
                          gofmt::Quote(num));
    *parts[p] = static_cast<std::uint64_t>(r.value);
  }
  // Reads dot-separated identifiers from `i` into `into`. `need` is true while the current
  // identifier is still empty, which rejects "", "a..b" and "a.". It stops at a '+', which starts
  // the metadata after a prerelease and is left over, hence invalid, after metadata.
  auto identifiers = [&](std::string& into) -> bool {
    std::size_t start = i;
    bool need = true;
    while (i < s.size() && s[i] != '+') {
      char c = s[i];
      if (c == '.') {
        if (need) return false;
        need = true;
      } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
        need = false;
      } else {
        return false;
      }
      ++i;
    }
    if (need) return false;
    into = std::string(s.substr(start, i - start));
    return true;
  };
  if (i < s.size() && s[i] == '-') {
    ++i;
    if (!identifiers(out.version.prerelease)) return errors::Fail(invalid);
    std::size_t from = 0;
    // This view points into `out`, so the prerelease must not change while the loop runs.
    std::string_view pre = out.version.prerelease;
    while (from <= pre.size()) {
      std::size_t dot = pre.find('.', from);
      std::string_view part = pre.substr(from, dot == std::string_view::npos ? dot : dot - from);
      bool numeric = std::all_of(part.begin(), part.end(),
                                 [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      // A purely numeric identifier may not have a leading zero: "rc.01" fails, while "rc.0" and
      // "rc.0a" pass. Metadata is not held to this.
      if (numeric && part.size() > 1 && part[0] == '0')
        return errors::Fail("Version segment starts with 0");
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
  }
  if (i < s.size() && s[i] == '+') {
    ++i;
    if (!identifiers(out.version.metadata)) return errors::Fail(invalid);
  }
  if (i != s.size()) return errors::Fail(invalid);
  return out;
}

// Fills `out` in pieces of at most 1 GiB, since RAND_bytes takes its length as an int. With n == 0
// nothing is called and the result is success. After a failure the buffer may be partly filled and
// must not be used.
errors::Status RandomBytes(unsigned char* out, std::size_t n) {
  constexpr std::size_t kChunk = 1u << 30;
  for (std::size_t done = 0; done < n; done += kChunk) {
    if (RAND_bytes(out + done, static_cast<int>(std::min(kChunk, n - done))) != 1)
      return errors::Fail("failed to read random bytes");
  }
  return {};
}

// A uniform number in [0, n); `n` must not be 0, as it is a divisor.
errors::Result<std::uint64_t> RandomBelow(std::uint64_t n) {
  // The largest multiple of `n` that fits. Taking the remainder of values above it would favour
  // small results, so they are drawn again: for n = 10 the top six values, ending in 610 to 615,
  // are refused.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (true) {
    std::uint64_t v = 0;
    if (auto st = RandomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v); !st)
      return errors::Fail(st.error());
    if (v < limit) return v % n;
  }
}

// Draws `n` characters with equal chance. `alphabet` must hold 1 to 256 characters: an empty one
// would divide by zero, and with a longer one `limit` would be 0 and the loop would not end.
errors::Result<std::string> RandomText(std::int64_t n, std::string_view alphabet) {
  if (n <= 0) return std::string();
  if (auto st = CheckSize(static_cast<std::size_t>(n), "random text"); !st)
    return errors::Fail(st.error());
  // Same rejection as in RandomBelow, on single bytes: 62 characters give a limit of 248, so bytes
  // 248 to 255 are skipped instead of making the first eight characters likelier.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  unsigned char buf[256];
  while (out.size() < static_cast<std::size_t>(n)) {
    if (auto st = RandomBytes(buf, sizeof buf); !st) return errors::Fail(st.error());
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      // The rest of the buffer is dropped; a refill happens when skipped bytes leave the text
      // short.
      if (out.size() == static_cast<std::size_t>(n)) break;
    }
  }
  return out;
}

}  // namespace miscfn

// Registers the functions under their template names. An errors::Fail returned from one is its
// error; several plain versions return a text or nil instead, where their "must" twins fail.
void AddMiscFunctions(FuncMap& f) {
  using namespace miscfn;
  AddNative(f, "hello", {}, [](Args) -> Result { return Value::String("Hello!"); });
  AddNative(f, "b64enc", {S},
            [](Args a) -> Result { return Value::String(Encode(a[0].AsString(), kB64, 6)); });
  AddNative(f, "b64dec", {S}, [](Args a) -> Result {
    auto r = Decode(a[0].AsString(), kB64, 6, "base64");
    // A decoding error is returned as the text of the result, so a template sees the message in
    // place of the data.
    return Value::String(r ? *r : r.error().message());
  });
  AddNative(f, "b32enc", {S},
            [](Args a) -> Result { return Value::String(Encode(a[0].AsString(), kB32, 5)); });
  AddNative(f, "b32dec", {S}, [](Args a) -> Result {
    auto r = Decode(a[0].AsString(), kB32, 5, "base32");
    return Value::String(r ? *r : r.error().message());
  });

  // Builds the six JSON writers from three settings. `must` matters just for values that cannot be
  // written, which otherwise give ""; a result over the size limit is an error either way.
  auto to_json = [](int indent, bool escape_html, bool must) {
    return [=](Args a) -> Result {
      auto text = WriteJSON(a[0], indent, escape_html);
      if (!text) {
        if (must) return errors::Fail(text.error());
        return Value::String("");
      }
      if (auto st = CheckSize(text->size(), "toJson"); !st) return errors::Fail(st.error());
      return Value::String(std::move(*text));
    };
  };
  AddNative(f, "toJson", {A}, to_json(0, true, false));
  AddNative(f, "mustToJson", {A}, to_json(0, true, true));
  AddNative(f, "toPrettyJson", {A}, to_json(2, true, false));
  AddNative(f, "mustToPrettyJson", {A}, to_json(2, true, true));
  AddNative(f, "toRawJson", {A}, to_json(0, false, false));
  AddNative(f, "mustToRawJson", {A}, to_json(0, false, true));
  // Any JSON value; nothing for a text that is not JSON. A number past the float64 range
  // becomes nil, the rest is kept.
  AddNative(f, "fromJson", {S}, [](Args a) -> Result {
    std::string type_error;
    auto v = ReadJSON(a[0].AsString(), &type_error);
    return v ? std::move(*v) : Value::Nil();
  });
  // No `type_error` is passed here, and an error from ReadJSON becomes the function's own.
  AddNative(f, "mustFromJson", {S}, [](Args a) -> Result { return ReadJSON(a[0].AsString()); });

  AddNative(f, "semver", {S}, [](Args a) -> Result {
    auto v = ParseVersion(a[0].AsString());
    if (!v) return errors::Fail(v.error());
    return Value::Semver(std::move(*v));
  });
  // The constraint comes first and the version second. Either one failing to parse is an error,
  // not false.
  AddNative(f, "semverCompare", {S, S}, [](Args a) -> Result {
    auto c = semver::ParseConstraint(a[0].AsString());
    if (!c) return errors::Fail(c.error());
    auto v = ParseVersion(a[1].AsString());
    if (!v) return errors::Fail(v.error());
    return Value::Bool(c->Check(v->version));
  });

  AddNative(f, "randBytes", {I}, [](Args a) -> Result {
    std::int64_t n = a[0].AsInt();
    if (n < 0) return errors::Fail("runtime error: makeslice: len out of range");
    // Checks the encoded size before allocating. Dividing before multiplying keeps the largest `n`
    // from overflowing.
    if (auto st = CheckSize(static_cast<std::size_t>(n) / 3 * 4, "randBytes"); !st)
      return errors::Fail(st.error());
    std::string bytes(static_cast<std::size_t>(n), '\0');
    if (auto st = RandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()); !st)
      return errors::Fail(st.error());
    // The result is base64 text, so 16 random bytes come back as 24 characters.
    return Value::String(Encode(bytes, kB64, 6));
  });
  // Splits the text into code points first, so that a multi-byte character moves as a unit.
  AddNative(f, "shuffle", {S}, [](Args a) -> Result {
    std::string_view s = a[0].AsString();
    std::vector<std::string> runes;
    std::size_t len = 0;
    for (std::size_t i = 0; i < s.size(); i += len) {
      DecodeRune(s, i, &len);
      runes.emplace_back(s.substr(i, len));
    }
    // Fisher-Yates from the end: position i - 1 swaps with any position up to and including
    // itself. Stopping at i > 1 also means RandomBelow is not called with 0.
    for (std::size_t i = runes.size(); i > 1; --i) {
      auto j = RandomBelow(i);
      if (!j) return errors::Fail(j.error());
      std::swap(runes[i - 1], runes[*j]);
    }
    std::string out;
    for (auto& r : runes) out += r;
    return Value::String(std::move(out));
  });
  AddNative(f, "uuidv4", {}, [](Args) -> Result {
    unsigned char b[16];
    if (auto st = RandomBytes(b, sizeof b); !st) return errors::Fail(st.error());
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
    // 10, so that the fourth group starts with 8, 9, a or b. The other 122 bits stay random.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string hex;
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
      hex += fmt::format("{:02x}", b[i]);
    }
    return Value::String(std::move(hex));
  });
  // The returned function owns a copy of the alphabet, as it is kept in the map after the strings
  // below are gone.
  auto rand_text = [](std::string alphabet) {
    return [alphabet](Args a) -> Result {
      auto text = RandomText(a[0].AsInt(), alphabet);
      if (!text) return errors::Fail(text.error());
      return Value::String(std::move(*text));
    };
  };
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", lower = "abcdefghijklmnopqrstuvwxyz",
                    digits = "0123456789";
  std::string ascii;
  // Space to '~', the 95 printable ASCII characters.
  for (char c = 32; c < 127; ++c) ascii += c;
  AddNative(f, "randAlphaNum", {I}, rand_text(upper + lower + digits));
  AddNative(f, "randAlpha", {I}, rand_text(upper + lower));
  AddNative(f, "randNumeric", {I}, rand_text(digits));
  AddNative(f, "randAscii", {I}, rand_text(ascii));
}

}  // namespace vuvedu::tmpl
