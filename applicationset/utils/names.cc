/*
 * Turns free text into Kubernetes-style names and slugs. SanitizeName maps the text character by
 * character and trims the ends; SlugifyName builds on its result, collapsing dashes and cutting to
 * a length. SlugifyArgs is the template-facing entry: it checks the types of the JSON arguments,
 * fills in defaults and calls SlugifyName.
 */
#include "applicationset/utils/names.h"

#include <nlohmann/json.hpp>

#include "platform/template/values.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::utils {

namespace {

constexpr std::size_t kMaxNameSize = 253;

// The byte length of the UTF-8 character that starts with `lead`; an invalid lead byte or a
// truncated character counts as one byte, as a replacement character would.
std::size_t CharLength(std::string_view text, std::size_t at) {
  // The high bits of the lead byte give the length: 0xC3, the first byte of "ü", shifted right by
  // 5 is 6, so two bytes. Each following byte must then have the form 10xxxxxx.
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t n = lead < 0x80         ? 1
                  : lead >> 5 == 0x6  ? 2
                  : lead >> 4 == 0xE  ? 3
                  : lead >> 3 == 0x1E ? 4
                                      : 1;
  if (at + n > text.size()) return 1;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return n;
}

bool NameChar(char c) {
  return c == '-' || c == '.' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  std::size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string out;
  out.reserve(std::min(name.size(), kMaxNameSize));
  // Each input character adds exactly one byte to `out`, so the limit counts characters of the
  // input, not its bytes.
  for (std::size_t at = 0; at < name.size() && out.size() < kMaxNameSize;) {
    std::size_t n = CharLength(name, at);
    char c = name[at];
    if (n == 1 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += n == 1 && NameChar(c) ? c : '-';
    at += n;
  }
  // Trimming comes after the cut, so a dash left at position 253 goes too and the name may be
  // shorter than the limit.
  return std::string(Trim(out, "-."));
}

std::string SlugifyName(std::string_view text, std::size_t max_size, bool smart_truncate) {
  std::string name = SanitizeName(text);
  // The size test keeps resize from growing a short name, which would pad it with zero bytes.
  if (!smart_truncate && name.size() >= max_size) name.resize(max_size);
  std::string slug;
  slug.reserve(name.size());
  for (char c : name) {
    if (c == '.') c = '-';
    if (c == '-' && !slug.empty() && slug.back() == '-') continue;
    slug += c;
  }
  slug = std::string(Trim(slug, "-"));
  if (smart_truncate && max_size > 0 && slug.size() > max_size) {
    // The search includes index `max_size` itself, so a word that ends exactly at the limit is
    // kept whole: "abc-def" with 3 finds the dash at 3 and gives "abc". The slug is already
    // trimmed, so the cut is never 0.
    std::size_t cut = slug.rfind('-', max_size);
    slug.resize(cut == std::string::npos ? max_size : cut);
  }
  return slug;
}

errors::Result<std::string> SlugifyArgs(std::span<const nlohmann::json> args) {
  if (args.empty()) return errors::Fail("slugify needs the text to slugify");
  // The text comes last because a template pipeline passes its value as the final argument.
  const nlohmann::json& text = args.back();
  if (!text.is_string())
    return errors::Fail("slugify: the text must be a string, not {}", tmpl::TypeName(text));
  std::size_t max_size = kDefaultSlugMaxSize;
  bool smart = true;
  if (args.size() >= 2) {
    const nlohmann::json& max = args[0];
    if (!max.is_number_integer())
      return errors::Fail("slugify: the maximum length must be an integer, not {}",
                          tmpl::TypeName(max));
    // nlohmann::json stores integers as signed or unsigned, and both pass the check above. A
    // double such as 50.0 does not.
    if (max.is_number_unsigned()) {
      max_size = max.get<std::uint64_t>();
    } else {
      std::int64_t m = max.get<std::int64_t>();
      if (m < 0) return errors::Fail("slugify: the maximum length {} is negative", m);
      max_size = static_cast<std::size_t>(m);
    }
  }
  if (args.size() >= 3) {
    if (!args[1].is_boolean())
      return errors::Fail("slugify: smart truncation must be a boolean, not {}",
                          tmpl::TypeName(args[1]));
    smart = args[1].get<bool>();
  }
  // Starts after the two options and stops before the text: four arguments log once, three not at
  // all.
  for (std::size_t i = 2; i + 1 < args.size(); ++i) log::Error("Bad 'slugify' arguments.");
  return SlugifyName(text.get_ref<const std::string&>(), max_size, smart);
}

}  // namespace vuvedu::applicationset::utils
