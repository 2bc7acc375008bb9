/*
 * Formats, parses and moves points in time using layouts written as a reference time, such as
 * "2006-01-02 15:04:05". A GoTime holds seconds and nanoseconds since 1970 together with the
 * offset, abbreviation and location name valid at that instant; an empty location marks a fixed
 * offset. NextChunk splits a layout into literal text and elements, and TimeText and ParseTime
 * both walk a layout through it, in opposite directions. Civil dates are computed here, while zone
 * rules come from the cron library. Whatever moves a time has to look its offset up again, since
 * the offset may change on the way.
 */
#include "platform/template/times.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "platform/cron/location.h"
#include "platform/template/numbers.h"
#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::tmpl {

namespace {

// Indexed by month - 1. The first three letters serve as the short form, both in writing and in
// parsing.
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
// Index 0 is Sunday, which matches the weekday that CivilOf computes.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian, any year).
std::int64_t DaysFromCivil(std::int64_t year, int m, int d) {
  // Wide enough for any year an int64 holds; the result wraps around as the clock's would.
  __int128 y = static_cast<__int128>(year) - (m <= 2);
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year. An era is 400 years, after which the calendar repeats;
  // subtracting 399 first rounds negative years down.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  // With March as month 0, (153 * mp + 2) / 5 is the number of days before month mp: 0, 31, 61, 92
  // and so on. January is month 10 and starts at day 306.
  const __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // For 1970-01-01 the shifted year is 1969, so era is 4, yoe 369 and doy 306. Then doe is 134685
  // + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 = 719468, which the last line takes off to
  // give day 0.
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(static_cast<unsigned __int128>(era * 146097 + doe - 719468));
}

// Reverses DaysFromCivil with the same March years and eras. The shift by 719468 is done in int64,
// so z must leave room for it; CivilOf passes seconds divided by 86400, which does.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For day 0 doe is 135080, and (135080 - 92 + 3
  // - 0) / 365 gives 369, the year 1969 of the March count.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year that follows their March year.
  y += m <= 2;
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Uses month as an index, so it has to be 1 to 12.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Rounds down where C++ division rounds toward zero: -1 over 1000000000 gives -1, not 0. This
// keeps the nanoseconds that remain from being negative for times before 1970.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The zone's offset and abbreviation at `sec`.
void ZoneAt(const cron::Zone* zone, std::int64_t sec, std::int32_t& offset, std::string& abbrev) {
  auto span = zone->At(cron::Seconds(std::chrono::seconds(sec)));
  offset = static_cast<std::int32_t>(span.offset.count());
  abbrev = span.abbrev;
}

// Sets the offset and the abbreviation from the zone at sec. The location is stored as a name
// only, and AddDuration and FromWall load the zone again by that name, so it has to belong to the
// zone passed here.
GoTime InLoaded(std::int64_t sec, std::int32_t nsec, const cron::Zone* zone,
                std::string location) {
  GoTime t;
  t.sec = sec;
  t.nsec = nsec;
  t.location = std::move(location);
  ZoneAt(zone, sec, t.offset, t.zone);
  return t;
}

// Falls back to UTC when the system's local zone cannot be loaded.
const cron::Zone* LocalZone() {
  auto zone = cron::LoadLocation("Local");
  return zone ? *zone : cron::UTC();
}

}  // namespace

// A time with a fixed offset has no location and answers with its abbreviation, which may be
// empty. "Local" is replaced by the name of the zone it stands for.
std::string LocationName(const GoTime& t) {
  if (t.location.empty()) return t.zone;
  if (t.location == "Local") return LocalZone()->name();
  return t.location;
}

namespace {

// The elements of a layout.
enum class Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  // The ISO8601 elements are written with a Z in the layout and print "Z" for offset 0; the Num
  // elements that follow print digits for that offset as well.
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  // The 0 form prints a fixed number of digits, the 9 form drops trailing zeros and may print
  // nothing.
  kFracSecond0,
  kFracSecond9,
};

// The default value means that no element was found, and pos may then not be used as an index.
struct Chunk {
  std::size_t pos = std::string_view::npos;  // where the element starts
  std::size_t len = 0;
  Std std = Std::kNone;
  int digits = 0;  // of a fraction
  char sep = '.';  // of a fraction
};

// Keeps ordinary words from being read as elements: "Mon" in "Month" or "Jan" in "Janet" is
// followed by a lower case letter and stays literal text.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// The first element of `layout` at or after `from`.
Chunk NextChunk(std::string_view layout, std::size_t from) {
  // substr stops at the end of the layout, so a comparison near the end fails without reading past
  // it.
  auto at = [&](std::size_t i, std::string_view s) { return layout.substr(i, s.size()) == s; };
  for (std::size_t i = from; i < layout.size(); ++i) {
    auto make = [&](std::size_t len, Std std) {
      Chunk c;
      c.pos = i;
      c.len = len;
      c.std = std;
      return c;
    };
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          // The long name is tried first, since the short one is its prefix. The same holds for
          // the other elements that begin alike.
          if (at(i, "January")) return make(7, Std::kLongMonth);
          if (!StartsWithLower(layout.substr(i + 3))) return make(3, Std::kMonth);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return make(6, Std::kLongWeekDay);
          if (!StartsWithLower(layout.substr(i + 3))) return make(3, Std::kWeekDay);
        }
        if (at(i, "MST")) return make(3, Std::kTZ);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kZero[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                          Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          // The digit picks the element: "01" is the month, "02" the day, "03" the hour of twelve,
          // "04" the minute, "05" the second and "06" the year.
          return make(2, kZero[layout[i + 1] - '1']);
        }
        if (at(i, "002")) return make(3, Std::kZeroYearDay);
        break;
      case '1':
        if (at(i, "15")) return make(2, Std::kHour);
        // Any other 1 is the month, even inside a longer number: "10" in a layout is the month
        // followed by a literal 0.
        return make(1, Std::kNumMonth);
      case '2':
        if (at(i, "2006")) return make(4, Std::kLongYear);
        return make(1, Std::kDay);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal "_" and the year.
          if (at(i, "_2006")) {
            Chunk c = make(4, Std::kLongYear);
            // Moves the start past the underscore, so that the caller treats it as literal text
            // before the year.
            c.pos = i + 1;
            return c;
          }
          return make(2, Std::kUnderDay);
        }
        if (at(i, "__2")) return make(3, Std::kUnderYearDay);
        break;
      case '3':
        return make(1, Std::kHour12);
      case '4':
        return make(1, Std::kMinute);
      case '5':
        return make(1, Std::kSecond);
      case 'P':
        if (at(i, "PM")) return make(2, Std::kPM);
        break;
      case 'p':
        if (at(i, "pm")) return make(2, Std::kpm);
        break;
      case '-':
        // Longer forms come before their own prefixes. If "-07" were tested first, "-0700" would
        // be read as an hour followed by a literal "00".
        if (at(i, "-070000")) return make(7, Std::kNumSecondsTz);
        if (at(i, "-07:00:00")) return make(9, Std::kNumColonSecondsTZ);
        if (at(i, "-0700")) return make(5, Std::kNumTZ);
        if (at(i, "-07:00")) return make(6, Std::kNumColonTZ);
        if (at(i, "-07")) return make(3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (at(i, "Z070000")) return make(7, Std::kISO8601SecondsTZ);
        if (at(i, "Z07:00:00")) return make(9, Std::kISO8601ColonSecondsTZ);
        if (at(i, "Z0700")) return make(5, Std::kISO8601TZ);
        if (at(i, "Z07:00")) return make(6, Std::kISO8601ColonTZ);
        if (at(i, "Z07")) return make(3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A fraction only when no digit follows it.
          if (!(j < layout.size() && layout[j] >= '0' && layout[j] <= '9')) {
            // The length includes the separator, while digits leaves it out: ".000" has length 4
            // and 3 digits. In ".05" a different digit follows the zero, so it is no fraction and
            // the "05" is found later as the second.
            Chunk c = make(j - i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            c.digits = static_cast<int>(j - (i + 1));
            c.sep = layout[i];
            return c;
          }
        }
        break;
    }
  }
  return Chunk();
}

// The width counts digits only and the sign goes in front, so Pad(-5, 4) gives "-0005". Longer
// numbers are not cut.
std::string Pad(std::int64_t v, int width, char fill = '0') {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), fill);
  return v < 0 ? "-" + s : s;
}

// The sign is written once and the parts after it are absolute: 5400 seconds are 90 minutes,
// giving "+01", then "30", with a colon between them if asked for.
void AppendOffset(std::string& out, std::int32_t offset, bool colon, bool minutes, bool seconds) {
  std::int32_t z = offset / 60;  // minutes
  if (z < 0) {
    out += '-';
    z = -z;
  } else {
    out += '+';
  }
  out += Pad(z / 60, 2);
  if (minutes) {
    if (colon) out += ':';
    out += Pad(z % 60, 2);
  }
  if (seconds) {
    if (colon) out += ':';
    std::int32_t s = offset < 0 ? -offset : offset;
    out += Pad(s % 60, 2);
  }
}

}  // namespace

// Shifts the instant by its offset and then reads it as if it were UTC, which gives the wall clock
// of the zone.
Civil CivilOf(const GoTime& t) {
  std::int64_t local = WrapAdd(t.sec, t.offset);
  // The remainder is made non-negative, so times before 1970 fall on the right day: for local = -1
  // it is 86399, which is 23:59:59, and the line below gives day -1.
  std::int64_t secs = ((local % 86400) + 86400) % 86400;
  // Done in 128 bits because subtracting secs could leave the int64 range close to its lower end.
  std::int64_t days = static_cast<std::int64_t>((static_cast<__int128>(local) - secs) / 86400);
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  std::int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

// Each round copies the literal text up to the next element and then writes that element. Text
// after the last element is copied as it stands, so a layout without elements is returned
// unchanged.
std::string TimeText(const GoTime& t, std::string_view layout) {
  Civil c = CivilOf(t);
  std::string out;
  std::size_t i = 0;
  while (i < layout.size()) {
    Chunk ch = NextChunk(layout, i);
    if (ch.std == Std::kNone) {
      out.append(layout.substr(i));
      break;
    }
    out.append(layout.substr(i, ch.pos - i));
    i = ch.pos + ch.len;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.std) {
      case Std::kNone:
        break;
      case Std::kLongMonth:
        out += kMonthNames[c.month - 1];
        break;
      case Std::kMonth:
        out += std::string_view(kMonthNames[c.month - 1]).substr(0, 3);
        break;
      case Std::kNumMonth:
        out += std::to_string(c.month);
        break;
      case Std::kZeroMonth:
        out += Pad(c.month, 2);
        break;
      case Std::kLongWeekDay:
        out += kDayNames[c.weekday];
        break;
      case Std::kWeekDay:
        out += std::string_view(kDayNames[c.weekday]).substr(0, 3);
        break;
      case Std::kDay:
        out += std::to_string(c.day);
        break;
      case Std::kUnderDay:
        out += Pad(c.day, 2, ' ');
        break;
      case Std::kZeroDay:
        out += Pad(c.day, 2);
        break;
      case Std::kUnderYearDay:
        out += Pad(c.yday, 3, ' ');
        break;
      case Std::kZeroYearDay:
        out += Pad(c.yday, 3);
        break;
      case Std::kHour:
        out += Pad(c.hour, 2);
        break;
      case Std::kHour12:
        out += std::to_string(h12);
        break;
      case Std::kZeroHour12:
        out += Pad(h12, 2);
        break;
      case Std::kMinute:
        out += std::to_string(c.minute);
        break;
      case Std::kZeroMinute:
        out += Pad(c.minute, 2);
        break;
      case Std::kSecond:
        out += std::to_string(c.second);
        break;
      case Std::kZeroSecond:
        out += Pad(c.second, 2);
        break;
      case Std::kLongYear:
        out += Pad(c.year, 4);
        break;
      case Std::kYear: {
        std::int64_t y = c.year % 100;
        out += Pad(y < 0 ? -y : y, 2);
        break;
      }
      case Std::kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Std::kTZ:
        if (!t.zone.empty()) {
          out += t.zone;
        } else {
          // No name: the offset, minutes only when they are not zero.
          std::int32_t z = t.offset / 60;
          out += z < 0 ? '-' : '+';
          if (z < 0) z = -z;
          out += Pad(z / 60, 2);
          out += Pad(z % 60, 2);
        }
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonSecondsTZ:
        // Offset 0 prints as "Z" and is done; any other offset goes on to the numeric form below,
        // so the two families share one way of writing digits.
        if (t.offset == 0) {
          out += 'Z';
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ: {
        bool colon = ch.std == Std::kISO8601ColonTZ || ch.std == Std::kNumColonTZ ||
                     ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ;
        bool short_form = ch.std == Std::kNumShortTZ || ch.std == Std::kISO8601ShortTZ;
        bool seconds = ch.std == Std::kISO8601SecondsTZ || ch.std == Std::kNumSecondsTz ||
                       ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ;
        AppendOffset(out, t.offset, colon, !short_form, seconds);
        break;
      }
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        // Digits are cut off, not rounded. With nsec = 120000000, ".000" prints ".120" and ".999"
        // prints ".12".
        std::string frac = fmt::format("{:09d}", t.nsec).substr(0, ch.digits > 9 ? 9 : ch.digits);
        if (ch.std == Std::kFracSecond9) {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          // With no digits left the separator is dropped as well, so a whole second prints no
          // fraction.
          if (frac.empty()) break;
        }
        out += ch.sep;
        out += frac;
        break;
      }
    }
  }
  return out;
}

std::string TimeString(const GoTime& t) {
  std::string s = TimeText(t, "2006-01-02 15:04:05.999999999 -0700 MST");
  if (t.monotonic) {
    std::int64_t m = t.mono_ns;
    std::string sign = m < 0 ? "-" : "+";
    // Negates in unsigned arithmetic, because the lowest int64 has no positive counterpart. A
    // reading of 1500000000 prints as " m=+1.500000000".
    std::uint64_t u = m < 0 ? 0 - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
    s += fmt::format(" m={}{}.{:09d}", sign, u / 1000000000, u % 1000000000);
  }
  return s;
}

// Works in two stages. The loop walks layout and value side by side, eating the value from the
// front and collecting fields. After it the fields are checked together and turned into an
// instant. An offset in the value decides that instant, a zone name comes next, and location
// supplies the rules when the value has neither.
errors::Result<GoTime> ParseTime(std::string_view layout, std::string_view value,
                                 std::string_view location) {
  // Kept for error messages, since v shrinks as the value is read.
  const std::string whole(value);
  std::string_view v = value;
  auto fail = [&](std::string_view rest, std::string_view elem) -> errors::Result<GoTime> {
    return errors::Fail("parsing time {} as {}: cannot parse {} as {}", gofmt::Quote(whole),
                        gofmt::Quote(layout), gofmt::Quote(rest), gofmt::Quote(elem));
  };
  std::int64_t year = 0;
  // -1 means that the value did not give the field. Month and day then become 1 at the end, and a
  // day of the year is compared only with fields that were given.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0;
  std::int64_t nsec = 0;
  bool pm_set = false, pm = false;
  bool have_offset = false;
  std::int32_t offset = 0;
  std::string zone_name;
  bool have_zone_name = false;

  // Takes as many digits as it finds, up to max. With fewer than min it fails and leaves both v
  // and out unchanged.
  auto digits = [&](int& out, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (n < v.size() && n < max && v[n] >= '0' && v[n] <= '9') ++n;
    if (n < min) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) out = out * 10 + (v[k] - '0');
    v.remove_prefix(n);
    return true;
  };
  // Matches without regard to case and returns the index from 0, so months need 1 added. With
  // abbrev only the first three letters of a name are compared and taken.
  auto lookup = [&](const char* const* names, int count, bool abbrev, int& out) {
    for (int k = 0; k < count; ++k) {
      std::string_view name = names[k];
      if (abbrev) name = name.substr(0, 3);
      if (v.size() >= name.size()) {
        bool same = true;
        for (std::size_t j = 0; j < name.size() && same; ++j)
          same = std::tolower(static_cast<unsigned char>(v[j])) ==
                 std::tolower(static_cast<unsigned char>(name[j]));
        if (same) {
          v.remove_prefix(name.size());
          out = k;
          return true;
        }
      }
    }
    return false;
  };

  std::size_t i = 0;
  // Set when a field was read well but its number is out of range. It is tested after the switch
  // and reported ahead of a failed match.
  std::string_view range_error;
  for (;;) {
    Chunk ch = NextChunk(layout, i);
    std::string_view prefix = layout.substr(i, (ch.std == Std::kNone ? layout.size() : ch.pos) - i);
    // The literal text before the element must come next.
    {
      std::string_view p = prefix;
      while (!p.empty()) {
        if (p[0] == ' ') {
          // Runs of blanks match runs of blanks.
          if (!v.empty() && v[0] != ' ') return fail(v, prefix);
          while (!p.empty() && p[0] == ' ') p.remove_prefix(1);
          while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
          continue;
        }
        if (v.empty() || v[0] != p[0]) return fail(v, prefix);
        p.remove_prefix(1);
        v.remove_prefix(1);
      }
    }
    // The layout is used up, so the value must be as well; what remains is reported as extra text.
    if (ch.std == Std::kNone) {
      if (!v.empty())
        return errors::Fail("parsing time {}: extra text: {}", gofmt::Quote(whole),
                            gofmt::Quote(v));
      break;
    }
    std::string_view elem = layout.substr(ch.pos, ch.len);
    // Remembers where the element began, because part of it may be consumed before the mismatch
    // shows.
    std::string_view before = v;
    i = ch.pos + ch.len;
    bool ok = true;
    int n = 0;
    switch (ch.std) {
      case Std::kNone:
        break;
      case Std::kYear:
        ok = v.size() >= 2 && digits(n, 2, 2);
        // Two digits cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        year = n >= 69 ? 1900 + n : 2000 + n;
        break;
      case Std::kLongYear:
        ok = v.size() >= 4 && digits(n, 4, 4);
        year = n;
        break;
      case Std::kMonth:
      case Std::kLongMonth:
        ok = lookup(kMonthNames, 12, ch.std == Std::kMonth, n);
        month = n + 1;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = digits(n, ch.std == Std::kZeroMonth ? 2 : 1, 2);
        if (ok && (n <= 0 || n > 12)) range_error = "month";
        month = n;
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay:
        // The name has to be a valid weekday, but it is not kept and has no influence on the date.
        ok = lookup(kDayNames, 7, ch.std == Std::kWeekDay, n);
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (ch.std == Std::kUnderDay && !v.empty() && v[0] == ' ') v.remove_prefix(1);
        // The range is checked only after the loop, since it depends on month and year, which may
        // come later in the layout.
        ok = digits(n, ch.std == Std::kZeroDay ? 2 : 1, 2);
        day = n;
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        if (ch.std == Std::kUnderYearDay)
          for (int k = 0; k < 2 && !v.empty() && v[0] == ' '; ++k) v.remove_prefix(1);
        ok = digits(n, ch.std == Std::kZeroYearDay ? 3 : 1, 3);
        if (ok && (n < 1 || n > 366)) range_error = "day-of-year";
        yday = n;
        break;
      case Std::kHour:
        ok = digits(n, 1, 2);
        if (ok && n > 23) range_error = "hour";
        hour = n;
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = digits(n, ch.std == Std::kZeroHour12 ? 2 : 1, 2);
        if (ok && n > 12) range_error = "hour";
        hour = n;
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = digits(n, ch.std == Std::kZeroMinute ? 2 : 1, 2);
        if (ok && n > 59) range_error = "minute";
        minute = n;
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = digits(n, ch.std == Std::kZeroSecond ? 2 : 1, 2);
        if (ok && n > 59) range_error = "second";
        second = n;
        // A fraction the layout does not name is still read after the seconds.
        Chunk next = NextChunk(layout, i);
        bool named = next.pos == i &&
                     (next.std == Std::kFracSecond0 || next.std == Std::kFracSecond9);
        if (ok && !named && v.size() >= 2 && (v[0] == '.' || v[0] == ',') && v[1] >= '0' &&
            v[1] <= '9') {
          std::size_t k = 1;
          while (k < v.size() && v[k] >= '0' && v[k] <= '9') ++k;
          // Nine digits are kept and further ones are skipped. The padding turns ".5" into
          // 500000000 nanoseconds.
          std::string frac(v.substr(1, std::min<std::size_t>(k - 1, 9)));
          frac.resize(9, '0');
          nsec = std::atoll(frac.c_str());
          v.remove_prefix(k);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm:
        if (v.size() < 2) {
          ok = false;
          break;
        }
        if (v.substr(0, 2) == "PM" || (ch.std == Std::kpm && v.substr(0, 2) == "pm")) {
          pm = true;
        } else if (!(v.substr(0, 2) == "AM" || (ch.std == Std::kpm && v.substr(0, 2) == "am"))) {
          ok = false;
        }
        pm_set = ok;
        if (ok) v.remove_prefix(2);
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonSecondsTZ:
        if (!v.empty() && v[0] == 'Z') {
          v.remove_prefix(1);
          // Sets the name along with offset 0, so that the result becomes UTC itself and not a
          // nameless zone of offset 0.
          have_offset = true;
          offset = 0;
          zone_name = "UTC";
          have_zone_name = true;
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumSecondsTz:
      case Std::kNumColonSecondsTZ: {
        bool colon = ch.std == Std::kISO8601ColonTZ || ch.std == Std::kNumColonTZ ||
                     ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ;
        bool short_form = ch.std == Std::kNumShortTZ || ch.std == Std::kISO8601ShortTZ;
        bool with_seconds = ch.std == Std::kISO8601SecondsTZ || ch.std == Std::kNumSecondsTz ||
                            ch.std == Std::kISO8601ColonSecondsTZ ||
                            ch.std == Std::kNumColonSecondsTZ;
        if (v.empty() || (v[0] != '+' && v[0] != '-')) {
          ok = false;
          break;
        }
        int sign = v[0] == '-' ? -1 : 1;
        v.remove_prefix(1);
        int hh = 0, mm = 0, ss = 0;
        ok = v.size() >= 2 && digits(hh, 2, 2);
        if (ok && !short_form) {
          if (colon) {
            ok = !v.empty() && v[0] == ':';
            if (ok) v.remove_prefix(1);
          }
          ok = ok && v.size() >= 2 && digits(mm, 2, 2);
        }
        if (ok && with_seconds) {
          if (colon) {
            ok = !v.empty() && v[0] == ':';
            if (ok) v.remove_prefix(1);
          }
          ok = ok && v.size() >= 2 && digits(ss, 2, 2);
        }
        if (ok && (hh > 24 || mm > 60 || ss > 60)) range_error = "time zone offset";
        have_offset = true;
        // The sign applies to the whole sum: "-05:30" gives -(18000 + 1800) = -19800.
        offset = sign * (hh * 3600 + mm * 60 + ss);
        break;
      }
      case Std::kTZ: {
        if (v.size() >= 3 && v.substr(0, 3) == "UTC") {
          v.remove_prefix(3);
          zone_name = "UTC";
          have_zone_name = true;
          break;
        }
        std::size_t k = 0;
        while (k < v.size() && v[k] >= 'A' && v[k] <= 'Z') ++k;
        // Three to five capital letters, or four ending in T ("ChST" aside).
        if (k < 3 || k > 5) {
          ok = false;
          break;
        }
        zone_name = std::string(v.substr(0, k));
        have_zone_name = true;
        v.remove_prefix(k);
        break;
      }
      case Std::kFracSecond0: {
        // This form wants exactly the layout's number of digits and its separator, a point or a
        // comma.
        std::size_t need = static_cast<std::size_t>(ch.digits) + 1;
        if (v.size() < need || v[0] != ch.sep) {
          ok = false;
          break;
        }
        for (std::size_t k = 1; k < need && ok; ++k) ok = v[k] >= '0' && v[k] <= '9';
        if (!ok) break;
        std::string frac(v.substr(1, std::min<std::size_t>(need - 1, 9)));
        frac.resize(9, '0');
        nsec = std::atoll(frac.c_str());
        v.remove_prefix(need);
        break;
      }
      case Std::kFracSecond9: {
        // A missing fraction is no error in this form: the value stays where it is and the
        // nanoseconds keep what they had.
        if (v.size() < 2 || (v[0] != '.' && v[0] != ',') || v[1] < '0' || v[1] > '9') break;
        std::size_t k = 1;
        while (k < v.size() && k < 10 && v[k] >= '0' && v[k] <= '9') ++k;
        std::string frac(v.substr(1, k - 1));
        frac.resize(9, '0');
        nsec = std::atoll(frac.c_str());
        v.remove_prefix(k);
        break;
      }
    }
    if (!range_error.empty())
      return errors::Fail("parsing time {}: {} out of range", gofmt::Quote(whole), range_error);
    if (!ok) return fail(before, elem);
  }
  // Applied after the loop, as the marker may stand before or after the hour. 12 AM becomes 0, 12
  // PM stays 12 and 1 PM becomes 13.
  if (pm_set) {
    if (pm && hour < 12) hour += 12;
    if (!pm && hour == 12) hour = 0;
  }
  if (yday >= 0) {
    int m = 0, d = 0;
    if (IsLeap(year) || yday <= 365) {
      int left = yday;
      // Takes off whole months until the rest fits into one. Day 60 leaves 29 after January, which
      // is February 29 in a leap year; in other years another 28 go off and it is March 1.
      for (m = 1; m <= 12 && left > DaysIn(m, year); ++m) left -= DaysIn(m, year);
      d = left;
    }
    // m is still 0 when day 366 was asked of a year without it. A month or day that was also given
    // has to agree with the computed one.
    if (m < 1 || m > 12 || (month >= 0 && month != m) || (day >= 0 && day != d))
      return errors::Fail("parsing time {}: day-of-year out of range", gofmt::Quote(whole));
    month = m;
    day = d;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (day < 1 || day > DaysIn(month, year))
    return errors::Fail("parsing time {}: day out of range", gofmt::Quote(whole));
  // The wall clock as seconds, counted as if it were UTC. The real instant is this minus the
  // offset that gets chosen below.
  std::int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  auto nsec32 = static_cast<std::int32_t>(nsec);

  const cron::Zone* loc = cron::UTC();
  std::string loc_name = "UTC";
  if (location == "Local") {
    loc = LocalZone();
    loc_name = "Local";
  } else if (!location.empty() && location != "UTC") {
    // A name that cannot be loaded is not an error here; the UTC default set above stays.
    auto z = cron::LoadLocation(location);
    if (z) {
      loc = *z;
      loc_name = std::string(location);
    }
  }
  if (have_zone_name && zone_name == "UTC" && (!have_offset || offset == 0))
    return InLoaded(local - offset, nsec32, cron::UTC(), "UTC");
  if (have_offset) {
    std::int64_t sec = local - offset;
    GoTime t = InLoaded(sec, nsec32, loc, loc_name);
    // The offset of the location at that instant: the time is in that location.
    if (t.offset == offset && (!have_zone_name || t.zone == zone_name)) return t;
    // The offset does not belong to the location at that instant, so the time keeps it as a fixed
    // zone. The empty location tells AddDuration and FromWall not to look up any rules.
    GoTime fixed;
    fixed.sec = sec;
    fixed.nsec = nsec32;
    fixed.offset = offset;
    fixed.zone = have_zone_name ? zone_name : "";
    fixed.location = "";
    return fixed;
  }
  if (have_zone_name) {
    // A zone abbreviation: the location's own when it uses that name near that time, else a
    // zone of that name and offset 0.
    GoTime guess = InLoaded(local, nsec32, loc, loc_name);
    // The first lookup treats the wall time as UTC, only to get an offset near it; this one uses
    // that offset. At +2 hours, 12:00 becomes 10:00 UTC.
    GoTime t = InLoaded(local - guess.offset, nsec32, loc, loc_name);
    if (t.zone == zone_name) return t;
    GoTime named;
    named.sec = local;
    named.nsec = nsec32;
    named.offset = 0;
    named.zone = zone_name;
    named.location = "";
    return named;
  }
  // No zone in the value: a wall time of the location.
  GoTime guess = InLoaded(local, nsec32, loc, loc_name);
  GoTime t = InLoaded(local - guess.offset, nsec32, loc, loc_name);
  // The two lookups fell on different sides of a clock change. Say the offset goes from -5 to -4
  // hours at 07:00 UTC and the value is 03:30: the guess is -5, giving 08:30 UTC, where -4 holds,
  // so the second try gives 07:30 UTC. For 02:30, which the change skips, no offset fits itself
  // and the first result stays.
  if (t.offset != guess.offset) {
    GoTime other = InLoaded(local - t.offset, nsec32, loc, loc_name);
    if (other.offset == t.offset) t = other;
  }
  return t;
}

// The instant stays the same and only its presentation changes, so the monotonic reading is
// carried over. An unknown name is an error, and an empty one is labelled UTC.
errors::Result<GoTime> InZone(const GoTime& t, std::string_view name) {
  std::string loc_name = name.empty() ? "UTC" : std::string(name);
  auto zone = cron::LoadLocation(name);
  if (!zone) return errors::Fail(zone.error());
  GoTime out = InLoaded(t.sec, t.nsec, *zone, loc_name);
  out.monotonic = t.monotonic;
  out.mono_ns = t.mono_ns;
  return out;
}

GoTime LocalTime(std::int64_t sec, std::int32_t nsec) {
  return InLoaded(sec, nsec, LocalZone(), "Local");
}

GoTime NowTime() {
  // Fixed at the first call; monotonic readings count from here and have no meaning outside this
  // process.
  static const auto kStart = std::chrono::steady_clock::now();
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  // The floor keeps nanoseconds within 0 to 999999999 even for a clock set before 1970: -1 ns
  // becomes second -1 and 999999999.
  GoTime t = LocalTime(FloorDiv(ns, 1000000000),
                       static_cast<std::int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
  t.monotonic = true;
  // One is added so that the reading is above zero even when the first call finds no time passed.
  t.mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - kStart)
                  .count() +
              1;
  return t;
}

GoTime AddDuration(const GoTime& t, std::int64_t ns) {
  std::int64_t sec = WrapAdd(t.sec, FloorDiv(ns, 1000000000));
  // Splits a negative duration into a floored second and a positive rest: 0.5 s plus -0.7 s takes
  // off one second and adds 300000000, which gives -1 s and 800000000 ns. Both parts are below one
  // second, so a single carry is enough.
  std::int64_t nsec = t.nsec + (((ns % 1000000000) + 1000000000) % 1000000000);
  if (nsec >= 1000000000) {
    sec = WrapAdd(sec, 1);
    nsec -= 1000000000;
  }
  GoTime out = t;
  out.sec = sec;
  out.nsec = static_cast<std::int32_t>(nsec);
  // The monotonic reading moves by the same amount, so that differences between such times stay
  // consistent.
  if (t.monotonic) out.mono_ns = WrapAdd(t.mono_ns, ns);
  // The zone's offset may change across the move.
  if (!t.location.empty()) {
    const cron::Zone* zone = cron::UTC();
    if (t.location == "Local") {
      zone = LocalZone();
    } else if (auto z = cron::LoadLocation(t.location); z) {
      zone = *z;
    }
    ZoneAt(zone, sec, out.offset, out.zone);
  }
  return out;
}

// Turns a wall clock reading, in seconds as if it were UTC, into the instant at which the zone of
// zone_of shows it. With a fixed offset this is one subtraction, and the monotonic reading is
// dropped because the new time was not read from a clock.
GoTime FromWall(const GoTime& zone_of, std::int64_t local_sec, std::int32_t nsec) {
  if (zone_of.location.empty()) {
    GoTime t = zone_of;
    t.sec = WrapSub(local_sec, zone_of.offset);
    t.nsec = nsec;
    t.monotonic = false;
    return t;
  }
  const cron::Zone* zone = cron::UTC();
  if (zone_of.location == "Local") {
    zone = LocalZone();
  } else if (auto z = cron::LoadLocation(zone_of.location); z) {
    zone = *z;
  }
  GoTime guess = InLoaded(local_sec, nsec, zone, zone_of.location);
  GoTime t = InLoaded(WrapSub(local_sec, guess.offset), nsec, zone, zone_of.location);
  // Handles readings near a clock change as ParseTime does: the second offset is tried and kept
  // only if it holds at the instant it leads to.
  if (t.offset != guess.offset) {
    GoTime other = InLoaded(WrapSub(local_sec, t.offset), nsec, zone, zone_of.location);
    if (other.offset == t.offset) t = other;
  }
  return t;
}

// Accepts months and days outside their usual range and carries them over. Month 14 gives m0 = 13,
// which is one year on and February; month 0 gives December of the year before. The day is added
// as a plain distance from the first, so day 0 is the last day of the previous month.
std::int64_t DaysOfDate(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t m0 = WrapSub(month, 1);
  std::int64_t years = FloorDiv(m0, 12);
  year = WrapAdd(year, years);
  m0 = ((m0 % 12) + 12) % 12;
  return WrapAdd(DaysFromCivil(year, static_cast<int>(m0 + 1), 1), WrapSub(day, 1));
}

std::string DurationString(std::int64_t d) {
  return duration::FormatDuration(std::chrono::nanoseconds(d));
}

// Hands the parser's error on unchanged.
errors::Result<std::int64_t> ParseDurationText(std::string_view text) {
  auto d = duration::ParseDuration(text);
  if (!d) return std::unexpected(d.error());
  return d->count();
}

// A number outside 1 to 12 gives a marked text such as "%!Month(13)" and does not reach the table.
std::string MonthName(int month) {
  if (month >= 1 && month <= 12) return kMonthNames[month - 1];
  return "%!Month(" + std::to_string(month) + ")";
}

// Counts from 0 for Sunday to 6 for Saturday; other numbers are answered in the same marked form.
std::string WeekdayName(int weekday) {
  if (weekday >= 0 && weekday <= 6) return kDayNames[weekday];
  return "%!Weekday(" + std::to_string(weekday) + ")";
}

}  // namespace vuvedu::tmpl
