// Date and duration functions.
//
// A time travels between functions as its RFC 3339 text in UTC with nanoseconds (numbers are
// taken as Unix seconds). Layouts are the reference-time layouts of the template language
// ("2006-01-02T15:04:05Z07:00"); times print in UTC unless a function is given a zone, which is
// read from the system's time-zone files.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/cron/location.h"
#include "platform/template/dates.h"
#include "platform/template/funcs.h"
#include "platform/template/values.h"

namespace vuvedu::tmpl {

using nlohmann::json;

#define ARITY(lo, hi) \
  if (auto st_ = Arity(a, lo, hi); !st_) return errors::Fail(st_.error())

namespace {

using Clock = std::chrono::system_clock;
using Nanos = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// The offset and name of the local time a layout prints.
struct Local {
  std::chrono::seconds offset{0};
  std::string abbrev = "UTC";
};

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// The elements of a layout. Longer elements come before their prefixes.
enum class Elem {
  kText,
  kLongMonth,
  kMonth,
  kLongWeekday,
  kWeekday,
  kZoneName,
  kYear,
  kZColon,    // Z07:00
  kNumColon,  // -07:00
  kNum,       // -0700
  kZNum,      // Z0700
  kNumShort,  // -07
  kHour,
  kZeroMonth,
  kZeroDay,
  kUnderDay,
  kZeroHour12,
  kZeroMinute,
  kZeroSecond,
  kYear2,
  kPM,
  kpm,
  kNumMonth,
  kDay,
  kHour12,
  kMinute,
  kSecond,
  kFracZeros,  // ".000": exactly that many digits
  kFracNines,  // ".999": up to that many digits, trailing zeros dropped
};

struct LayoutToken {
  Elem elem = Elem::kText;
  std::size_t size = 1;
  std::size_t digits = 0;  // of a fraction
};

LayoutToken NextLayoutToken(std::string_view rest) {
  static constexpr std::pair<std::string_view, Elem> kElems[] = {
      {"January", Elem::kLongMonth}, {"Jan", Elem::kMonth},       {"Monday", Elem::kLongWeekday},
      {"Mon", Elem::kWeekday},       {"MST", Elem::kZoneName},    {"2006", Elem::kYear},
      {"Z07:00", Elem::kZColon},     {"-07:00", Elem::kNumColon}, {"-0700", Elem::kNum},
      {"Z0700", Elem::kZNum},        {"-07", Elem::kNumShort},    {"15", Elem::kHour},
      {"01", Elem::kZeroMonth},      {"02", Elem::kZeroDay},      {"_2", Elem::kUnderDay},
      {"03", Elem::kZeroHour12},     {"04", Elem::kZeroMinute},   {"05", Elem::kZeroSecond},
      {"06", Elem::kYear2},          {"PM", Elem::kPM},           {"pm", Elem::kpm},
      {"1", Elem::kNumMonth},        {"2", Elem::kDay},           {"3", Elem::kHour12},
      {"4", Elem::kMinute},          {"5", Elem::kSecond},
  };
  for (const auto& [text, elem] : kElems)
    if (rest.starts_with(text)) return {elem, text.size()};
  if (rest.size() > 1 && (rest[0] == '.' || rest[0] == ',') && (rest[1] == '0' || rest[1] == '9')) {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] == rest[1]) ++n;
    // A fraction only when no digit follows it.
    if (n >= rest.size() || !std::isdigit(static_cast<unsigned char>(rest[n])))
      return {rest[1] == '0' ? Elem::kFracZeros : Elem::kFracNines, n, n - 1};
  }
  return {};
}

std::string Offset(std::chrono::seconds offset, bool colon, bool minutes) {
  auto s = offset.count();
  char sign = s < 0 ? '-' : '+';
  s = s < 0 ? -s : s;
  std::string out = fmt::format("{}{:02d}", sign, s / 3600);
  if (minutes) out += fmt::format("{}{:02d}", colon ? ":" : "", s / 60 % 60);
  return out;
}

std::string FormatTime(Nanos t, std::string_view layout, const Local& zone = {}) {
  using namespace std::chrono;
  Nanos local = t + zone.offset;
  auto days = floor<std::chrono::days>(local);
  year_month_day ymd(days);
  hh_mm_ss hms(local - days);
  int y = static_cast<int>(ymd.year());
  int mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
  int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int h = static_cast<int>(hms.hours().count()), mi = static_cast<int>(hms.minutes().count()),
      s = static_cast<int>(hms.seconds().count());
  auto ns = static_cast<std::int64_t>(hms.subseconds().count());
  unsigned wd = weekday(days).c_encoding();
  int h12 = h % 12 == 0 ? 12 : h % 12;
  std::string out;
  for (std::size_t i = 0; i < layout.size();) {
    LayoutToken tok = NextLayoutToken(layout.substr(i));
    switch (tok.elem) {
      case Elem::kText:
        out += layout[i];
        break;
      case Elem::kLongMonth:
        out += kMonths[mo - 1];
        break;
      case Elem::kMonth:
        out += std::string_view(kMonths[mo - 1]).substr(0, 3);
        break;
      case Elem::kLongWeekday:
        out += kDays[wd];
        break;
      case Elem::kWeekday:
        out += std::string_view(kDays[wd]).substr(0, 3);
        break;
      case Elem::kZoneName:
        out += zone.abbrev.empty() ? Offset(zone.offset, false, true) : zone.abbrev;
        break;
      case Elem::kYear:
        out += fmt::format("{:04d}", y);
        break;
      case Elem::kZColon:
        out += zone.offset.count() == 0 ? "Z" : Offset(zone.offset, true, true);
        break;
      case Elem::kNumColon:
        out += Offset(zone.offset, true, true);
        break;
      case Elem::kNum:
        out += Offset(zone.offset, false, true);
        break;
      case Elem::kZNum:
        out += zone.offset.count() == 0 ? "Z" : Offset(zone.offset, false, true);
        break;
      case Elem::kNumShort:
        out += Offset(zone.offset, false, false);
        break;
      case Elem::kHour:
        out += fmt::format("{:02d}", h);
        break;
      case Elem::kZeroMonth:
        out += fmt::format("{:02d}", mo);
        break;
      case Elem::kZeroDay:
        out += fmt::format("{:02d}", d);
        break;
      case Elem::kUnderDay:
        out += fmt::format("{:>2d}", d);
        break;
      case Elem::kZeroHour12:
        out += fmt::format("{:02d}", h12);
        break;
      case Elem::kZeroMinute:
        out += fmt::format("{:02d}", mi);
        break;
      case Elem::kZeroSecond:
        out += fmt::format("{:02d}", s);
        break;
      case Elem::kYear2:
        out += fmt::format("{:02d}", y % 100);
        break;
      case Elem::kPM:
        out += h >= 12 ? "PM" : "AM";
        break;
      case Elem::kpm:
        out += h >= 12 ? "pm" : "am";
        break;
      case Elem::kNumMonth:
        out += std::to_string(mo);
        break;
      case Elem::kDay:
        out += std::to_string(d);
        break;
      case Elem::kHour12:
        out += std::to_string(h12);
        break;
      case Elem::kMinute:
        out += std::to_string(mi);
        break;
      case Elem::kSecond:
        out += std::to_string(s);
        break;
      case Elem::kFracZeros:
      case Elem::kFracNines: {
        std::string frac =
            fmt::format("{:09d}", ns).substr(0, std::min<std::size_t>(tok.digits, 9));
        if (tok.elem == Elem::kFracNines) {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          if (!frac.empty()) out += layout[i] + frac;
        } else {
          out += layout[i] + frac;
        }
        break;
      }
    }
    i += tok.size;
  }
  return out;
}

std::string TimeText(Nanos t) { return FormatTime(t, "2006-01-02T15:04:05.999999999Z07:00"); }

// Reads `value` by `layout`. Without a zone in the value the time is UTC.
errors::Result<Nanos> ParseTime(std::string_view layout, std::string_view value) {
  const std::string whole(value);
  auto fail = [&](std::string_view rest, std::string_view elem) {
    return errors::Fail("parsing time {} as {}: cannot parse {} as {}", Quote(whole), Quote(layout),
                        Quote(rest), Quote(elem));
  };
  int y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  std::int64_t ns = 0;
  std::int64_t offset = 0;
  bool pm = false, have_pm = false;
  std::string_view v = value;
  // Reads from 1 up to `max` digits (exactly `max` when `fixed`).
  auto number = [&](int& out, std::size_t max, bool fixed) {
    std::size_t n = 0;
    while (n < v.size() && n < max && std::isdigit(static_cast<unsigned char>(v[n]))) ++n;
    if (n == 0 || (fixed && n != max)) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) out = out * 10 + (v[k] - '0');
    v.remove_prefix(n);
    return true;
  };
  auto name = [&](const char* const* table, std::size_t count, bool abbrev, int& out) {
    for (std::size_t k = 0; k < count; ++k) {
      std::string_view full = table[k];
      std::string_view want = abbrev ? full.substr(0, 3) : full;
      if (v.size() >= want.size() &&
          std::equal(want.begin(), want.end(), v.begin(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) ==
                   std::tolower(static_cast<unsigned char>(y));
          })) {
        v.remove_prefix(want.size());
        out = static_cast<int>(k);
        return true;
      }
    }
    return false;
  };
  auto zone_offset = [&](bool z_allowed, bool colon, bool minutes) {
    if (z_allowed && v.starts_with("Z")) {
      v.remove_prefix(1);
      offset = 0;
      return true;
    }
    if (v.empty() || (v[0] != '+' && v[0] != '-')) return false;
    int sign = v[0] == '-' ? -1 : 1;
    v.remove_prefix(1);
    int hh = 0, mm = 0;
    if (!number(hh, 2, true)) return false;
    if (minutes) {
      if (colon) {
        if (!v.starts_with(":")) return false;
        v.remove_prefix(1);
      }
      if (!number(mm, 2, true)) return false;
    }
    offset = sign * (hh * 3600 + mm * 60);
    return true;
  };
  auto fraction = [&](std::size_t max) {
    if (v.empty() || (v[0] != '.' && v[0] != ',')) return false;
    std::size_t n = 1;
    while (n < v.size() && std::isdigit(static_cast<unsigned char>(v[n]))) ++n;
    if (n == 1 || (max && n - 1 != max)) return false;
    std::string digits = (std::string(v.substr(1, std::min<std::size_t>(n - 1, 9))) + "000000000");
    ns = std::stoll(digits.substr(0, 9));
    v.remove_prefix(n);
    return true;
  };
  for (std::size_t i = 0; i < layout.size();) {
    LayoutToken tok = NextLayoutToken(layout.substr(i));
    std::string_view elem = layout.substr(i, tok.size);
    std::string_view before = v;
    bool ok = true;
    int ignored = 0;
    switch (tok.elem) {
      case Elem::kText:
        ok = !v.empty() && v[0] == layout[i];
        if (ok) v.remove_prefix(1);
        break;
      case Elem::kLongMonth:
      case Elem::kMonth:
        ok = name(kMonths, 12, tok.elem == Elem::kMonth, mo);
        ++mo;
        break;
      case Elem::kLongWeekday:
      case Elem::kWeekday:
        ok = name(kDays, 7, tok.elem == Elem::kWeekday, ignored);
        break;
      case Elem::kZoneName: {
        std::size_t n = 0;
        while (n < v.size() && std::isupper(static_cast<unsigned char>(v[n]))) ++n;
        ok = n >= 3;
        v.remove_prefix(n);
        break;
      }
      case Elem::kYear:
        ok = number(y, 4, true);
        break;
      case Elem::kYear2:
        ok = number(y, 2, true);
        y += y >= 69 ? 1900 : 2000;
        break;
      case Elem::kZColon:
        ok = zone_offset(true, true, true);
        break;
      case Elem::kNumColon:
        ok = zone_offset(false, true, true);
        break;
      case Elem::kNum:
        ok = zone_offset(false, false, true);
        break;
      case Elem::kZNum:
        ok = zone_offset(true, false, true);
        break;
      case Elem::kNumShort:
        ok = zone_offset(false, false, false);
        break;
      case Elem::kHour:
        ok = number(h, 2, false);
        break;
      case Elem::kZeroMonth:
        ok = number(mo, 2, true);
        break;
      case Elem::kNumMonth:
        ok = number(mo, 2, false);
        break;
      case Elem::kZeroDay:
        ok = number(d, 2, true);
        break;
      case Elem::kUnderDay:
        if (v.starts_with(" ")) v.remove_prefix(1);
        ok = number(d, 2, false);
        break;
      case Elem::kDay:
        ok = number(d, 2, false);
        break;
      case Elem::kZeroHour12:
        ok = number(h, 2, true);
        break;
      case Elem::kHour12:
        ok = number(h, 2, false);
        break;
      case Elem::kZeroMinute:
        ok = number(mi, 2, true);
        break;
      case Elem::kMinute:
        ok = number(mi, 2, false);
        break;
      case Elem::kZeroSecond:
      case Elem::kSecond:
        ok = number(s, 2, tok.elem == Elem::kZeroSecond);
        // A fraction the layout does not name is still read after the seconds.
        if (ok && NextLayoutToken(layout.substr(i + tok.size)).elem != Elem::kFracZeros &&
            NextLayoutToken(layout.substr(i + tok.size)).elem != Elem::kFracNines && v.size() > 1 &&
            v[0] == '.' && std::isdigit(static_cast<unsigned char>(v[1])))
          fraction(0);
        break;
      case Elem::kPM:
      case Elem::kpm:
        have_pm = true;
        if (v.size() >= 2 && (v.substr(0, 2) == "PM" || v.substr(0, 2) == "pm"))
          pm = true;
        else if (!(v.size() >= 2 && (v.substr(0, 2) == "AM" || v.substr(0, 2) == "am")))
          ok = false;
        if (ok) v.remove_prefix(2);
        break;
      case Elem::kFracZeros:
        ok = fraction(tok.digits);
        break;
      case Elem::kFracNines:
        // Optional: absent digits are zero.
        if (!v.empty() && (v[0] == '.' || v[0] == ',')) ok = fraction(0);
        break;
    }
    if (!ok) return fail(before, elem);
    i += tok.size;
  }
  if (!v.empty()) return errors::Fail("parsing time {}: extra text: {}", Quote(whole), Quote(v));
  if (have_pm) {
    if (h < 1 || h > 12) return errors::Fail("parsing time {}: hour out of range", Quote(whole));
    h = h % 12 + (pm ? 12 : 0);
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (mo < 1 || mo > 12) return errors::Fail("parsing time {}: month out of range", Quote(whole));
  if (!ymd.ok()) return errors::Fail("parsing time {}: day out of range", Quote(whole));
  if (h > 23 || mi > 59 || s > 59)
    return errors::Fail("parsing time {}: time out of range", Quote(whole));
  return Nanos(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s - offset) + nanoseconds(ns);
}

constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

errors::Result<Nanos> ToTime(const json& v) {
  if (v.is_number()) return Nanos(std::chrono::seconds(ToInt64(v)));
  if (v.is_string()) return ParseTime(kRFC3339Nano, v.get_ref<const std::string&>());
  return errors::Fail("cannot use {} as a time", TypeName(v));
}

errors::Result<Local> ZoneLocal(const std::string& name, Nanos at) {
  auto zone = cron::LoadLocation(name);
  if (!zone) return errors::Fail(zone.error());
  auto span = (*zone)->At(std::chrono::floor<std::chrono::seconds>(at));
  return Local{span.offset, span.abbrev};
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

Nanos Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

}  // namespace

void AddDateFunctions(FuncMap& f) {
  f["now"] = [](Args a) -> errors::Result<json> {
    ARITY(0, 0);
    return TimeText(Now());
  };
  auto in_zone = [](std::string layout_or_empty) {
    // (layout, time, zone), or (time, zone) with the layout fixed.
    return [layout_or_empty](Args a) -> errors::Result<json> {
      bool fixed = !layout_or_empty.empty();
      ARITY(fixed ? 2 : 3, fixed ? 2 : 3);
      std::string layout = fixed ? layout_or_empty : Str(a[0]);
      auto t = ToTime(a[fixed ? 0 : 1]);
      if (!t) return errors::Fail(t.error());
      auto zone = ZoneLocal(Str(a[fixed ? 1 : 2]), *t);
      if (!zone) return errors::Fail(zone.error());
      return FormatTime(*t, layout, *zone);
    };
  };
  f["date"] = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto t = ToTime(a[1]);
    if (!t) return errors::Fail(t.error());
    return FormatTime(*t, Str(a[0]));
  };
  f["htmlDate"] = [](Args a) -> errors::Result<json> {
    ARITY(1, 1);
    auto t = ToTime(a[0]);
    if (!t) return errors::Fail(t.error());
    return FormatTime(*t, "2006-01-02");
  };
  f["dateInZone"] = in_zone("");
  f["date_in_zone"] = in_zone("");
  f["htmlDateInZone"] = in_zone("2006-01-02");
  auto to_date = [](Args a) -> errors::Result<json> {
    ARITY(2, 2);
    auto t = ParseTime(Str(a[0]), Str(a[1]));
    if (!t) return errors::Fail(t.error());
    return TimeText(*t);
  };
  f["toDate"] = to_date;
  f["mustToDate"] = to_date;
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
    auto d = Now() - *t;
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
}

#undef ARITY

errors::Result<std::string> FormatTimeLayout(TimePoint t, std::string_view layout,
                                             std::string_view zone) {
  if (zone.empty()) return FormatTime(t, layout);
  auto local = ZoneLocal(std::string(zone), t);
  if (!local) return errors::Fail(local.error());
  return FormatTime(t, layout, *local);
}

errors::Result<TimePoint> ParseTimeLayout(std::string_view layout, std::string_view value) {
  return ParseTime(layout, value);
}

std::string TimeValue(TimePoint t) { return TimeText(t); }

}  // namespace vuvedu::tmpl
