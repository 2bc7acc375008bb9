/*
 * Formats time points by Go-style layouts and parses RFC 3339 text. For output, a time is first
 * broken into calendar fields for the chosen zone, and the layout is then scanned left to right,
 * with recognized tokens replaced by fields and other characters copied. The fixed formats are
 * thin calls into that scanner. Parsing does not use layouts: it consumes the text field by field,
 * checks ranges only once the syntax is complete, and converts the result to UTC.
 */
#include "util/duration/rfc3339.h"

#include <limits>

#include <time.h>

#include <array>
#include <cstdint>
#include <string>

namespace vuvedu::duration {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

// Indexed by month - 1; the short forms are the first three letters.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// The broken-down clock face of a time in a zone.
struct Civil {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  std::int64_t nanos;
  int weekday;  // 0 = Sunday
  int yearday;  // 1..366
  int offset;   // seconds east of UTC
  std::string zone_name;
};

Civil ToCivil(Time t, Zone zone) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000'000'000;
  std::int64_t frac = ns % 1000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, corrected to second -1 with 999999999 ns.
  if (frac < 0) {
    frac += 1000'000'000;
    --secs;
  }
  Civil c{};
  c.zone_name = "UTC";
  if (zone == Zone::kLocal) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    // Only the offset and the zone name come from the C library; the calendar fields are computed
    // below. If the call fails, the values set for UTC remain.
    if (localtime_r(&tt, &tm) != nullptr) {
      c.offset = static_cast<int>(tm.tm_gmtoff);
      c.zone_name = tm.tm_zone != nullptr ? tm.tm_zone : "";
    }
  }
  std::int64_t local = secs + c.offset;
  std::int64_t day_count = local / 86400;
  std::int64_t sod = local % 86400;
  // The same borrow for days: second -1 becomes 86399 of day -1, which is 23:59:59 on 31 December
  // 1969.
  if (sod < 0) {
    sod += 86400;
    --day_count;
  }
  sys_days sd{days(day_count)};
  std::chrono::year_month_day ymd{sd};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanos = frac;
  c.weekday = static_cast<int>(std::chrono::weekday(sd).c_encoding());
  auto jan1 =
      sys_days(std::chrono::year_month_day(ymd.year(), std::chrono::January, std::chrono::day(1)));
  // The difference from 1 January is zero-based, hence the 1 added.
  c.yearday = static_cast<int>((sd - jan1).count()) + 1;
  return c;
}

void AppendInt(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  // The width is a minimum for the digits alone, without the sign: 7 at width 2 gives "07", and
  // width 0 never pads.
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// ".123" with `digits` digits, or trimmed of trailing zeros (nothing at all for zero) when
// `trim` is set.
void AppendFraction(std::string& out, std::int64_t nanos, int digits, bool trim, char point) {
  std::string frac = std::to_string(nanos);
  // Restores the leading zeros that to_string loses: 4000000 becomes "004000000". This needs nanos
  // within 0 to 999999999, or the unsigned subtraction would wrap.
  frac.insert(0, 9 - frac.size(), '0');
  // Cuts without rounding; the caller keeps `digits` at 9 or less.
  frac.resize(static_cast<std::size_t>(digits));
  if (trim) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (frac.empty()) return;
  }
  out += point;
  out += frac;
}

void AppendOffset(std::string& out, int offset, bool colon, bool hours_only, bool seconds) {
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the arithmetic uses the magnitude: -19800 gives hours 5 and
  // minutes 30, printed as "-05:30" with a colon.
  int abs = offset < 0 ? -offset : offset;
  AppendInt(out, abs / 3600, 2);
  if (hours_only) return;
  if (colon) out += ':';
  AppendInt(out, abs / 60 % 60, 2);
  if (seconds) {
    if (colon) out += ':';
    AppendInt(out, abs % 60, 2);
  }
}

bool StartsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Within the switch, `continue` means that a token was written and `i` moved past it, while
// `break` falls to the end of the loop, where the character is copied as text. Where one token
// begins another, the longer one is tested first.
std::string FormatLayout(Time t, std::string_view layout, Zone zone) {
  Civil c = ToCivil(t, zone);
  std::string out;
  out.reserve(layout.size() + 16);
  std::size_t i = 0;
  auto at = [&](std::string_view token) { return layout.substr(i, token.size()) == token; };
  while (i < layout.size()) {
    char ch = layout[i];
    switch (ch) {
      case 'J':
        if (at("January")) {
          out += kMonthNames[c.month - 1];
          i += 7;
          continue;
        }
        // The lowercase test keeps a word such as "Janitor" as text. The full name must be tried
        // earlier, since this test would reject it. A match of "Jan" guarantees that i + 3 is
        // within the layout.
        if (at("Jan") && !StartsLower(layout.substr(i + 3))) {
          out += kMonthNames[c.month - 1].substr(0, 3);
          i += 3;
          continue;
        }
        break;
      case 'M':
        if (at("Monday")) {
          out += kDayNames[c.weekday];
          i += 6;
          continue;
        }
        if (at("Mon") && !StartsLower(layout.substr(i + 3))) {
          out += kDayNames[c.weekday].substr(0, 3);
          i += 3;
          continue;
        }
        if (at("MST")) {
          // A zone without a name is shown by its numeric offset.
          if (!c.zone_name.empty()) {
            out += c.zone_name;
          } else {
            AppendOffset(out, c.offset, false, false, false);
          }
          i += 3;
          continue;
        }
        break;
      case '0':
        if (at("002")) {
          AppendInt(out, c.yearday, 3);
          i += 3;
          continue;
        }
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          switch (layout[i + 1]) {
            case '1':
              AppendInt(out, c.month, 2);
              break;
            case '2':
              AppendInt(out, c.day, 2);
              break;
            case '3':
              // The 12-hour clock has no zero: hours 0 and 12 both print as 12, and 13 prints as
              // 01.
              AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
              break;
            case '4':
              AppendInt(out, c.minute, 2);
              break;
            case '5':
              AppendInt(out, c.second, 2);
              break;
            case '6':
              AppendInt(out, c.year % 100, 2);
              break;
          }
          i += 2;
          continue;
        }
        break;
      case '1':
        // "15" must be tried before the bare "1", or the hour would come out as a month followed
        // by a minute-like digit.
        if (at("15")) {
          AppendInt(out, c.hour, 2);
          i += 2;
        } else {
          AppendInt(out, c.month, 0);
          i += 1;
        }
        continue;
      case '2':
        if (at("2006")) {
          AppendInt(out, c.year, 4);
          i += 4;
        } else {
          AppendInt(out, c.day, 0);
          i += 1;
        }
        continue;
      case '_':
        // "_2006" is excluded so that the underscore is copied and the year is matched on the next
        // turn.
        if (at("_2") && !at("_2006")) {
          if (c.day < 10) out += ' ';
          AppendInt(out, c.day, 0);
          i += 2;
          continue;
        }
        if (at("__2")) {
          std::string d = std::to_string(c.yearday);
          // A day of the year has one to three digits, so the subtraction cannot wrap.
          out.append(3 - d.size(), ' ');
          out += d;
          i += 3;
          continue;
        }
        break;
      case '3':
        AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 0);
        i += 1;
        continue;
      case '4':
        AppendInt(out, c.minute, 0);
        i += 1;
        continue;
      case '5':
        AppendInt(out, c.second, 0);
        i += 1;
        continue;
      case 'P':
        if (at("PM")) {
          out += c.hour >= 12 ? "PM" : "AM";
          i += 2;
          continue;
        }
        break;
      case 'p':
        if (at("pm")) {
          out += c.hour >= 12 ? "pm" : "am";
          i += 2;
          continue;
        }
        break;
      case '-':
      case 'Z': {
        // Longest first, as Go matches them.
        struct Form {
          std::string_view tail;
          bool colon, hours_only, seconds;
        };
        // If "0700" came before "070000", the longer form would match too early and leave "00"
        // behind.
        static constexpr Form kForms[] = {{"070000", false, false, true},
                                          {"07:00:00", true, false, true},
                                          {"0700", false, false, false},
                                          {"07:00", true, false, false},
                                          {"07", false, true, false}};
        bool matched = false;
        for (const Form& form : kForms) {
          if (layout.substr(i + 1, form.tail.size()) == form.tail) {
            // Only the forms starting with 'Z' shorten a zero offset to "Z"; those starting with
            // '-' print it as digits, such as "+0000".
            if (ch == 'Z' && c.offset == 0) {
              out += 'Z';
            } else {
              AppendOffset(out, c.offset, form.colon, form.hours_only, form.seconds);
            }
            i += 1 + form.tail.size();
            matched = true;
            break;
          }
        }
        // The flag is needed because a `continue` inside the loop over the forms would only move
        // to the next form.
        if (matched) continue;
        break;
      }
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char digit = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // A run followed by another digit is no fraction. In "02.01.2006" the zero after the
          // first point is followed by 1, so the point is copied and "01" is read as the month.
          if (!(j < layout.size() && IsDigit(layout[j]))) {
            int n = static_cast<int>(j - i - 1);
            if (n > 9) n = 9;
            // Zeros ask for a fixed width and nines for a trimmed one: with 120000000 ns, ".000"
            // gives ".120" and ".999" gives ".12".
            AppendFraction(out, c.nanos, n, digit == '9', ch);
            i = j;
            continue;
          }
        }
        break;
      default:
        break;
    }
    out += ch;
    ++i;
  }
  return out;
}

std::string FormatRFC3339(Time t) { return FormatLayout(t, kRFC3339, Zone::kUTC); }

std::string FormatRFC3339Nano(Time t) { return FormatLayout(t, kRFC3339Nano, Zone::kUTC); }

std::string FormatGoTime(Time t, Zone zone) {
  // The run of nines drops the fraction, point included, for whole seconds.
  return FormatLayout(t, "2006-01-02 15:04:05.999999999 -0700 MST", zone);
}

errors::Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  // Captures `s` by reference, so the message quotes the text still unread at the moment of
  // failure.
  auto fail = [&](std::string_view element) -> errors::Result<Time> {
    std::string value(s);
    std::string message = "parsing time \"" + std::string(text) +
                          "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"" + value +
                          "\" as \"" + std::string(element) + "\"";
    return errors::Fail(errors::Error(std::move(message)));
  };
  // Consumes input and sets the value only on success, so a failed field is quoted whole in the
  // error.
  auto number = [&](std::size_t width, int& value) {
    if (s.size() < width) return false;
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      if (!IsDigit(s[k])) return false;
      v = v * 10 + (s[k] - '0');
    }
    value = v;
    s.remove_prefix(width);
    return true;
  };
  auto literal = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year)) return fail("2006");
  if (!literal('-')) return fail("-");
  if (!number(2, month)) return fail("01");
  if (!literal('-')) return fail("-");
  if (!number(2, day)) return fail("02");
  if (!(literal('T') || literal('t'))) return fail("T");
  if (!number(2, hour)) return fail("15");
  if (!literal(':')) return fail(":");
  if (!number(2, minute)) return fail("04");
  if (!literal(':')) return fail(":");
  if (!number(2, second)) return fail("05");
  std::int64_t nanos = 0;
  if (!s.empty() && (s[0] == '.' || s[0] == ',')) {
    s.remove_prefix(1);
    std::size_t k = 0;
    std::int64_t scale = 100'000'000;
    while (k < s.size() && IsDigit(s[k])) {
      // The first digit is worth 10^8 ns, so ".5" gives 500000000. After nine digits the scale is
      // 0, and further digits are consumed but add nothing.
      if (scale > 0) nanos += (s[k] - '0') * scale;
      scale /= 10;
      ++k;
    }
    if (k == 0) return fail("Z07:00");
    s.remove_prefix(k);
  }
  int offset = 0;
  if (literal('Z') || literal('z')) {
    offset = 0;
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    std::string_view before = s;
    s.remove_prefix(1);
    int oh, om;
    // Short-circuiting ensures that both numbers are set before their ranges are compared.
    if (!number(2, oh) || !literal(':') || !number(2, om) || oh > 23 || om > 59) {
      // Puts the sign and digits back so that the error quotes the whole offset.
      s = before;
      return fail("Z07:00");
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail("Z07:00");
  }
  if (!s.empty()) {
    return errors::Fail(errors::Error("parsing time \"" + std::string(text) + "\": extra text: \"" +
                                      std::string(s) + "\""));
  }
  auto range_error = [&](std::string_view what) -> errors::Result<Time> {
    return errors::Fail(errors::Error("parsing time \"" + std::string(text) +
                                      "\": " + std::string(what) + " out of range"));
  };
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // The month is tested before ymd.ok(), which also fails for a bad month and would blame the day.
  // That call then catches dates such as 30 February.
  if (month < 1 || month > 12) return range_error("month");
  if (!ymd.ok()) return range_error("day");
  if (hour > 23) return range_error("hour");
  if (minute > 59) return range_error("minute");
  // A leap second written as 60 is rejected.
  if (second > 59) return range_error("second");
  // Subtracting the offset turns local time into UTC: 01:00:00 at +01:00 on 1 January 1970 gives
  // 3600 - 3600 = 0.
  std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit is a whole second short of the maximum, which leaves room for the nanoseconds added
  // below.
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return range_error("year");
  return Time(
      std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + nanoseconds(nanos)));
}

}  // namespace vuvedu::duration
