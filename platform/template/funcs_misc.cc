// Encoding, JSON, semantic-version, date, random and URL functions, and the library's table.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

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

// JSON text as the encoder writes it: "<", ">" and "&" escaped unless `raw`.
std::string JSONText(const json& v, int indent, bool raw) {
  std::string s = v.dump(indent, ' ', false, json::error_handler_t::replace);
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

// Times are carried as RFC 3339 texts in UTC with nanoseconds.
using Clock = std::chrono::system_clock;
using Nanos = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

std::string FormatTime(Nanos t, std::string_view layout);

std::string TimeText(Nanos t) { return FormatTime(t, "2006-01-02T15:04:05.999999999Z07:00"); }

errors::Result<Nanos> ParseRFC3339(const std::string& s) {
  int y, mo, d, h, mi, sec;
  char tail[64] = {0};
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &y, &mo, &d, &h, &mi, &sec, tail) < 6)
    return errors::Fail("parsing time {:?} as RFC 3339 failed", s);
  std::string rest = tail;
  std::int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t k = 1;
    std::string digits;
    while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k])))
      digits += rest[k++];
    digits = (digits + "000000000").substr(0, 9);
    nanos = std::stoll(digits);
    rest = rest.substr(k);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest.empty()) {
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 6) {
    offset = (std::stoi(rest.substr(1, 2)) * 60 + std::stoi(rest.substr(4, 2))) * 60;
    if (rest[0] == '-') offset = -offset;
  } else {
    return errors::Fail("parsing time {:?} as RFC 3339 failed", s);
  }
  using namespace std::chrono;
  auto days = sys_days(year_month_day(year(y), month(mo), day(d)));
  return Nanos(days) + hours(h) + minutes(mi) + seconds(sec - offset) + nanoseconds(nanos);
}

errors::Result<Nanos> ToTime(const json& v) {
  if (v.is_number()) return Nanos(std::chrono::seconds(ToInt64(v)));
  if (v.is_string()) return ParseRFC3339(v.get<std::string>());
  return errors::Fail("cannot use {} as a time", TypeName(v));
}

std::string FormatTime(Nanos t, std::string_view layout) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  hh_mm_ss hms(t - days);
  int y = static_cast<int>(ymd.year());
  unsigned mo = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  int h = static_cast<int>(hms.hours().count()), mi = static_cast<int>(hms.minutes().count()),
      s = static_cast<int>(hms.seconds().count());
  auto ns = static_cast<std::int64_t>(hms.subseconds().count());
  unsigned wd = weekday(days).c_encoding();
  static const char* kMonths[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
  static const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};
  std::string out;
  auto two = [](int v) { return fmt::format("{:02d}", v); };
  for (std::size_t i = 0; i < layout.size();) {
    auto rest = layout.substr(i);
    auto take = [&](std::string_view tok, std::string val) {
      if (!rest.starts_with(tok)) return false;
      out += val;
      i += tok.size();
      return true;
    };
    if (take("January", kMonths[mo - 1]) || take("Jan", std::string(kMonths[mo - 1], 3)) ||
        take("Monday", kDays[wd]) || take("Mon", std::string(kDays[wd], 3)) || take("MST", "UTC") ||
        take("2006", fmt::format("{:04d}", y)) || take("Z07:00", "Z") || take("-07:00", "+00:00") ||
        take("-0700", "+0000") || take("Z0700", "Z") || take("-07", "+00") || take("15", two(h)) ||
        take("01", two(static_cast<int>(mo))) || take("02", two(static_cast<int>(d))) ||
        take("_2", fmt::format("{:>2d}", d)) || take("03", two(h % 12 == 0 ? 12 : h % 12)) ||
        take("04", two(mi)) || take("05", two(s)) || take("06", two(y % 100)) ||
        take("PM", h >= 12 ? "PM" : "AM") || take("pm", h >= 12 ? "pm" : "am") ||
        take("1", std::to_string(mo)) || take("2", std::to_string(d)) ||
        take("3", std::to_string(h % 12 == 0 ? 12 : h % 12)) || take("4", std::to_string(mi)) ||
        take("5", std::to_string(s)))
      continue;
    if ((rest.starts_with(".0") || rest.starts_with(".9") || rest.starts_with(",0") ||
         rest.starts_with(",9"))) {
      char digit = rest[1];
      std::size_t n = 1;
      while (n < rest.size() && rest[n] == digit) ++n;
      std::size_t width = n - 1;
      if (n >= rest.size() || !std::isdigit(static_cast<unsigned char>(rest[n]))) {
        std::string frac = fmt::format("{:09d}", ns).substr(0, std::min<std::size_t>(width, 9));
        if (digit == '9') {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          if (!frac.empty()) out += rest[0] + frac;
        } else {
          out += rest[0] + frac;
        }
        i += n;
        continue;
      }
    }
    out += layout[i++];
  }
  return out;
}

// Go's duration text ("1h2m3s", "1.5s", "0s").
std::string DurationText(std::int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  auto frac = [](std::uint64_t v, std::uint64_t unit, std::string_view suffix) {
    std::string f = fmt::format("{}", v % unit);
    std::size_t digits = std::to_string(unit).size() - 1;
    f = std::string(digits - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}{}{}{}", v / unit, f.empty() ? "" : ".", f, suffix);
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, "µs");
  if (u < 1000000000) return sign + frac(u, 1000000, "ms");
  std::uint64_t secs = u / 1000000000;
  std::string out;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += frac(u % 60000000000ULL, 1000000000, "s");
  return sign + out;
}

std::string RandomText(std::size_t n, std::string_view alphabet) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (std::size_t i = 0; i < n; ++i) out += alphabet[pick(rng)];
  return out;
}

// Go's duration text ("-1.5h", "1h30m", "300ms") in nanoseconds.
errors::Result<std::int64_t> ParseDuration(const std::string& text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return errors::Fail("time: invalid duration {}", Quote(text));
  double total = 0;
  while (!s.empty()) {
    std::size_t k = 0;
    while (k < s.size() && (std::isdigit(static_cast<unsigned char>(s[k])) || s[k] == '.')) ++k;
    if (k == 0) return errors::Fail("time: invalid duration {}", Quote(text));
    double value = std::strtod(std::string(s.substr(0, k)).c_str(), nullptr);
    s.remove_prefix(k);
    std::size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale = unit == "ns"                                             ? 1
                   : unit == "us" || unit == "\u00b5s" || unit == "\u03bcs" ? 1e3
                   : unit == "ms"                                           ? 1e6
                   : unit == "s"                                            ? 1e9
                   : unit == "m"                                            ? 6e10
                   : unit == "h"                                            ? 3.6e12
                                                                            : 0;
    if (scale == 0) {
      if (unit.empty()) return errors::Fail("time: missing unit in duration {}", Quote(text));
      return errors::Fail("time: unknown unit {} in duration {}", Quote(unit), Quote(text));
    }
    total += value * scale;
  }
  if (total > 9.2e18) return errors::Fail("time: invalid duration {}", Quote(text));
  return static_cast<std::int64_t>(neg ? -total : total);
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

// One comparison of a constraint ("^1.2", ">= 1.0.0", "1.x", "~1.2.3").
errors::Result<bool> CheckOne(std::string c, const semver::Version& v) {
  auto trim = [](std::string s) {
    auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
  };
  c = trim(c);
  std::string op;
  for (std::string_view o : {">=", "<=", "!=", "=>", "=<", ">", "<", "=", "~>", "~", "^"})
    if (c.starts_with(o)) {
      op = std::string(o);
      break;
    }
  std::string ver = trim(c.substr(op.size()));
  // Wildcards: "1.x", "1.2.*", "*".
  int parts = 0;
  bool wildcard = false;
  std::string cleaned;
  {
    std::string seg;
    std::vector<std::string> segs;
    std::string core = ver.substr(0, ver.find_first_of("-+"));
    std::size_t i = 0;
    if (!core.empty() && (core[0] == 'v' || core[0] == 'V')) i = 1;
    for (; i <= core.size(); ++i) {
      if (i == core.size() || core[i] == '.') {
        segs.push_back(seg);
        seg.clear();
      } else {
        seg += core[i];
      }
    }
    for (auto& s : segs) {
      if (s == "x" || s == "X" || s == "*" || s.empty()) {
        wildcard = true;
        break;
      }
      ++parts;
      cleaned += (cleaned.empty() ? "" : ".") + s;
    }
    if (!wildcard && ver.size() > core.size()) cleaned += ver.substr(core.size());
  }
  if (parts == 0)
    return op.empty() || op == "=" || op == ">=" || op == "=>" || op == "~" || op == "^";
  auto base = semver::Parse(cleaned);
  if (!base) return errors::Fail("improper constraint: {}", c);
  int cmp = std::is_lt(semver::Compare(v, *base))   ? -1
            : std::is_gt(semver::Compare(v, *base)) ? 1
                                                    : 0;
  // Pre-releases satisfy only constraints that name a pre-release themselves.
  if (!v.prerelease.empty() && base->prerelease.empty()) return false;
  semver::Version upper = *base;
  upper.prerelease.clear();
  upper.metadata.clear();
  bool partial = parts < 3;
  auto below = [&](const semver::Version& u) { return std::is_lt(semver::Compare(v, u)); };
  if (op == "^") {
    if (base->major > 0 || parts == 1)
      upper = {base->major + 1, 0, 0, "", ""};
    else if (base->minor > 0 || parts == 2)
      upper = {0, base->minor + 1, 0, "", ""};
    else
      upper = {0, 0, base->patch + 1, "", ""};
    return cmp >= 0 && below(upper);
  }
  if (op == "~" || op == "~>") {
    if (parts == 1)
      upper = {base->major + 1, 0, 0, "", ""};
    else
      upper = {base->major, base->minor + 1, 0, "", ""};
    return cmp >= 0 && below(upper);
  }
  if (wildcard || (partial && (op.empty() || op == "="))) {
    if (parts == 1)
      upper = {base->major + 1, 0, 0, "", ""};
    else if (parts == 2)
      upper = {base->major, base->minor + 1, 0, "", ""};
    if (op.empty() || op == "=") return cmp >= 0 && (parts == 3 ? cmp == 0 : below(upper));
    if (op == "!=") return !(cmp >= 0 && below(upper));
    if (op == ">") return !below(upper);
    if (op == "<=" || op == "=<") return below(upper);
  }
  if (op.empty() || op == "=") return cmp == 0;
  if (op == "!=") return cmp != 0;
  if (op == ">") return cmp > 0;
  if (op == "<") return cmp < 0;
  if (op == ">=" || op == "=>") return cmp >= 0;
  return cmp <= 0;
}

errors::Result<bool> SemverCheck(const std::string& constraint, const semver::Version& v) {
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = constraint.find("||", start);
    std::string alt =
        constraint.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    bool all = true;
    std::size_t i = 0;
    // Comparisons joined by "," or by spaces.
    std::vector<std::string> terms;
    std::string cur;
    for (; i <= alt.size(); ++i) {
      char c = i < alt.size() ? alt[i] : ',';
      if (c == ',') {
        if (!cur.empty()) terms.push_back(cur);
        cur.clear();
      } else if (c == ' ' && !cur.empty() &&
                 cur.find_first_not_of("<>=!~^ ") != std::string::npos) {
        terms.push_back(cur);
        cur.clear();
      } else if (c != ' ' || !cur.empty()) {
        cur += c;
      }
    }
    if (terms.empty()) return errors::Fail("improper constraint: {}", constraint);
    for (const auto& t : terms) {
      auto ok = CheckOne(t, v);
      if (!ok) return errors::Fail(ok.error());
      if (!*ok) all = false;
    }
    if (all) return true;
    if (bar == std::string::npos) return false;
    start = bar + 2;
  }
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
    auto ok = SemverCheck(Str(a[0]), *v);
    if (!ok) return errors::Fail(ok.error());
    return *ok;
  };

  f["now"] = [](Args a) -> errors::Result<json> {
    ARITY(0, 0);
    return TimeText(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
  };
  auto date = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto t = ToTime(a[1]);
    if (!t) return errors::Fail(t.error());
    return FormatTime(*t, Str(a[0]));
  };
  f["date"] = date;
  f["htmlDate"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    auto t = ToTime(a[0]);
    if (!t) return errors::Fail(t.error());
    return FormatTime(*t, "2006-01-02");
  };
  // Only UTC is known here; other zones are refused rather than silently shifted.
  auto in_zone = [](Args a) -> errors::Result<json> {
    ARITY(3, 3);
    std::string zone = Str(a[2]);
    if (zone != "UTC" && zone != "" && zone != "Etc/UTC")
      return errors::Fail("unknown time zone {}", zone);
    auto t = ToTime(a[1]);
    if (!t) return errors::Fail(t.error());
    return FormatTime(*t, Str(a[0]));
  };
  f["dateInZone"] = in_zone;
  f["date_in_zone"] = in_zone;
  f["htmlDateInZone"] = [in_zone](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    json args[3] = {"2006-01-02", a[0], a[1]};
    return in_zone(args);
  };
  f["toDate"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    if (Str(a[0]) != "2006-01-02T15:04:05Z07:00" && Str(a[0]) != "2006-01-02") {
      return errors::Fail("unsupported time layout {:?}", Str(a[0]));
    }
    std::string s = Str(a[1]);
    if (Str(a[0]) == "2006-01-02") s += "T00:00:00Z";
    auto t = ParseRFC3339(s);
    if (!t) return errors::Fail(t.error());
    return TimeText(*t);
  };
  f["mustToDate"] = f["toDate"];
  f["unixEpoch"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    auto t = ToTime(a[0]);
    if (!t) return errors::Fail(t.error());
    return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  };
  f["duration"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::int64_t secs = ToInt64(a[0]);
    if (secs > 9'223'372'036 || secs < -9'223'372'036) return errors::Fail("duration out of range");
    return DurationText(secs * 1'000'000'000);
  };
  f["ago"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    auto t = ToTime(a[0]);
    if (!t) return errors::Fail(t.error());
    auto d = std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()) - *t;
    return DurationText(std::chrono::duration_cast<std::chrono::seconds>(d).count() *
                        1'000'000'000);
  };

  auto date_modify = [](bool must) {
    return [must](Args a) -> errors::Result<json> {
      ARITY(2, 2);
      auto t = ToTime(a[1]);
      if (!t) return errors::Fail(t.error());
      auto d = ParseDuration(Str(a[0]));
      if (!d) return must ? errors::Result<json>(errors::Fail(d.error())) : json(TimeText(*t));
      return TimeText(*t + std::chrono::nanoseconds(*d));
    };
  };
  f["dateModify"] = date_modify(false);
  f["date_modify"] = date_modify(false);
  f["mustDateModify"] = date_modify(true);
  f["must_date_modify"] = date_modify(true);
  f["durationRound"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::int64_t ns = 0;
    if (a[0].is_string()) {
      auto d = ParseDuration(a[0].get<std::string>());
      if (!d) return "0s";
      ns = *d;
    } else {
      ns = ToInt64(a[0]);
    }
    std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    constexpr std::uint64_t kSec = 1'000'000'000, kMin = 60 * kSec, kHour = 60 * kMin,
                            kDay = 24 * kHour, kMonth = 30 * kDay, kYear = 365 * kDay;
    if (u > kYear) return fmt::format("{}y", u / kYear);
    if (u > kMonth) return fmt::format("{}mo", u / kMonth);
    if (u > kDay) return fmt::format("{}d", u / kDay);
    if (u > kHour) return fmt::format("{}h", u / kHour);
    if (u > kMin) return fmt::format("{}m", u / kMin);
    if (u > kSec) return fmt::format("{}s", u / kSec);
    return "0s";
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
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
    return B64Encode(bytes);
  };
  f["shuffle"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    std::string s = Str(a[0]);
    static thread_local std::mt19937_64 rng(std::random_device{}());
    std::shuffle(s.begin(), s.end(), rng);
    return s;
  };
  f["uuidv4"] = [](Args a) -> errors::Result<json> {
    ARITY(0, 0);
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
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
      return RandomText(static_cast<std::size_t>(n), alphabet);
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
    static thread_local std::mt19937_64 rng(std::random_device{}());
    return std::uniform_int_distribution<std::int64_t>(lo, hi - 1)(rng);
  };
}

std::shared_ptr<const FuncMap> GenericFunctions() {
  static const std::shared_ptr<const FuncMap> kFuncs = [] {
    auto m = std::make_shared<FuncMap>();
    AddStringFunctions(*m);
    AddListFunctions(*m);
    AddMiscFunctions(*m);
    return m;
  }();
  return kFuncs;
}

#undef ARITY

}  // namespace vuvedu::tmpl
