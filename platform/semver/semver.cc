/*
 * Reads version texts into numbers and suffixes, writes them back and orders them. Parse and
 * ParseGeneric both drop one leading "v", let SplitSuffixes take off pre-release and metadata, and
 * read the rest as dot-separated numbers; Parse allows up to three, ParseGeneric keeps as many as
 * there are. The pieces handed between the helpers are mostly views into the caller's text, while
 * the results own their strings.
 */
#include "platform/semver/semver.h"

#include <charconv>

namespace vuvedu::semver {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes plain digits only, so signs and blanks are refused. Leading zeros pass ("01" reads as 1),
// and a number beyond 64 bits fails through `ec` instead of wrapping.
bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (!IsDigits(s)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Gives at least one part, even for "", and keeps empty ones: "1." yields "1" and "". Callers rely
// on this to refuse stray dots.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool ValidIdentifiers(std::string_view s) {
  for (std::string_view part : SplitDots(s)) {
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

// Splits "core-pre+meta" into its three parts; false when the suffixes are malformed.
bool SplitSuffixes(std::string_view text, std::string_view& core, std::string& prerelease,
                   std::string& metadata) {
  // The "+" is cut first because metadata may hold hyphens: "1.0.0+a-b" has metadata "a-b" and no
  // pre-release. A bare trailing "+" fails, its one identifier being empty.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    metadata = std::string(text.substr(plus + 1));
    if (!ValidIdentifiers(metadata)) return false;
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    prerelease = std::string(text.substr(dash + 1));
    if (!ValidIdentifiers(prerelease)) return false;
    text = text.substr(0, dash);
  }
  core = text;
  return true;
}

std::strong_ordering ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;  // a release follows its pre-releases
  if (b.empty()) return std::strong_ordering::less;
  auto pa = SplitDots(a);
  auto pb = SplitDots(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    std::uint64_t na = 0, nb = 0;
    const bool da = ParseNumber(pa[i], na);
    const bool db = ParseNumber(pb[i], nb);
    std::strong_ordering c = std::strong_ordering::equal;
    // Numeric identifiers compare by value, which puts rc.9 before rc.10; as text the order would
    // be reversed. A numeric one sorts before one with letters.
    if (da && db) {
      c = na <=> nb;
    } else if (da != db) {
      c = da ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = pa[i].compare(pb[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the shorter list comes first: "rc" before "rc.1".
  return pa.size() <=> pb.size();
}

std::string Suffixes(const std::string& prerelease, const std::string& metadata) {
  std::string out;
  if (!prerelease.empty()) out += "-" + prerelease;
  if (!metadata.empty()) out += "+" + metadata;
  return out;
}

}  // namespace

// Writes all three numbers, so a version read from "1.2" comes back as "1.2.0".
std::string Version::String() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) +
         Suffixes(prerelease, metadata);
}

// Metadata is left out: 1.0.0+a and 1.0.0+b compare equal although their texts differ.
std::strong_ordering Compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

errors::Result<Version> Parse(std::string_view text) {
  const errors::Error invalid("Invalid Semantic Version");
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  std::string_view core;
  if (!SplitSuffixes(text, core, v.prerelease, v.metadata)) return errors::Fail(invalid);
  auto parts = SplitDots(core);
  // Must come before the loop, which indexes the three entries of `fields` by part number. With
  // fewer parts, the remaining fields keep their initial values.
  if (parts.size() > 3) return errors::Fail(invalid);
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!ParseNumber(parts[i], *fields[i])) return errors::Fail(invalid);
  }
  return v;
}

std::string GenericVersion::String() const {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += ".";
    out += std::to_string(segments[i]);
  }
  return out + Suffixes(prerelease, metadata);
}

errors::Result<GenericVersion> ParseGeneric(std::string_view text) {
  // Quotes the text as given, before the leading "v" is dropped.
  const errors::Error malformed(std::string("Malformed version: ") + std::string(text));
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  GenericVersion v;
  std::string_view core;
  if (!SplitSuffixes(rest, core, v.prerelease, v.metadata)) return errors::Fail(malformed);
  // A successful result has at least one segment, since an empty core yields one empty part and
  // ParseNumber refuses it.
  for (std::string_view part : SplitDots(core)) {
    std::uint64_t n = 0;
    if (!ParseNumber(part, n)) return errors::Fail(malformed);
    v.segments.push_back(n);
  }
  return v;
}

}  // namespace vuvedu::semver
