/*
 * Turns cron text into one bit mask per field, with bit v set for value v, and searches the masks
 * for the next matching minute. Parse strips an optional zone prefix, splits the rest on blanks
 * and ORs the values of each comma-separated item into the field's mask. Next works span by span,
 * where a span has one zone offset: FirstLocal finds a match in wall-clock time, and Next converts
 * it back and moves on if it falls past the span. The search relies on masks that hold at least
 * one value within the field's bounds, which a successful Parse ensures.
 */
#include "platform/cron/cron.h"

#include <date/date.h>

#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "platform/cron/location.h"

namespace vuvedu::cron {
namespace {

using errors::Fail;
using errors::Result;
using errors::Status;

// `max` and `open_max` differ only for the day of week. There "1/6" selects Monday alone; an open
// end of 7 would add Sunday.
struct FieldBounds {
  int min;
  int max;                              // the largest value written explicitly
  int open_max;                         // where "*" and "a/step" end
  std::vector<std::string_view> names;  // names[i] stands for min + i
};

const FieldBounds kMinutes{0, 59, 59, {}};
const FieldBounds kHours{0, 23, 23, {}};
const FieldBounds kDaysOfMonth{1, 31, 31, {}};
const FieldBounds kMonths{
    1,
    12,
    12,
    {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}};
// 7 is accepted as a second name for Sunday and folded onto 0 after parsing.
const FieldBounds kDaysOfWeek{0, 7, 6, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}};

// Keeps empty parts, so "1,,2" gives three and empty text gives one; the result is never empty and
// callers may read element 0. The parts are views into `text`. For the last part `pos` is npos,
// and the oversized length makes substr take the rest.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Unlike Split, a run of blanks counts as one separator and no empty field is produced. The fields
// are views into `text`.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Takes the whole text or fails: "5x" stops before the end, and a number too large for int sets
// `ec`. A minus sign is accepted, so "-1" can arrive here as a step and is refused by the caller.
Result<int> ParseInt(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail("failed to parse int from {}: invalid syntax", text);
  }
  return value;
}

// Names are tried first and must match in full; entry i maps to min + i, so "jan" is 1 and "sun"
// is 0. A number is returned without a range check, which ParseItem does later.
Result<int> ParseValue(std::string_view text, const FieldBounds& bounds) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < bounds.names.size(); ++i) {
    if (lower == bounds.names[i]) return bounds.min + static_cast<int>(i);
  }
  return ParseInt(text);
}

// Adds the values of one list item ("*", "a", "a-b", each with an optional "/step").
Status ParseItem(std::string_view item, const FieldBounds& bounds, uint64_t* bits, bool* star) {
  auto range_and_step = Split(item, '/');
  if (range_and_step.size() > 2) return Fail("too many slashes: {}", item);
  auto low_and_high = Split(range_and_step[0], '-');
  if (low_and_high.size() > 2) return Fail("too many hyphens: {}", item);

  int start = 0;
  int end = 0;
  bool is_star = false;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    // A star already covers the field, so "*-5" is refused instead of dropping the "-5".
    if (low_and_high.size() == 2) return Fail("failed to parse int from {}: invalid syntax", item);
    start = bounds.min;
    end = bounds.open_max;
    is_star = true;
  } else {
    auto low = ParseValue(low_and_high[0], bounds);
    if (!low) return Fail(low.error());
    start = end = *low;
    if (low_and_high.size() == 2) {
      auto high = ParseValue(low_and_high[1], bounds);
      if (!high) return Fail(high.error());
      end = *high;
    }
  }

  // A lone value keeps `end` equal to `start`. With "5/20" in the minute field `end` becomes 59,
  // which selects 5, 25 and 45.
  int step = 1;
  if (range_and_step.size() == 2) {
    auto parsed = ParseInt(range_and_step[1]);
    if (!parsed) return Fail(parsed.error());
    step = *parsed;
    if (step <= 0) return Fail("step of range should be a positive number: {}", item);
    // "a/step" runs from a to the field's maximum.
    if (!is_star && low_and_high.size() == 1) end = bounds.open_max;
    if (step > 1) is_star = false;
  }

  // These checks must precede the loop: they keep each shift count between 0 and 59, and a
  // negative count or one of 64 or more would be undefined. They also keep `end - v` from going
  // negative.
  if (start < bounds.min) {
    return Fail("beginning of range ({}) below minimum ({}): {}", start, bounds.min, item);
  }
  if (end > bounds.max) {
    return Fail("end of range ({}) above maximum ({}): {}", end, bounds.max, item);
  }
  if (start > end) {
    return Fail("beginning of range ({}) beyond end of range ({}): {}", start, end, item);
  }
  // Stepping by comparing the room left, not by adding first: a step near the int range must
  // select the start alone, not wrap around.
  for (int v = start;; v += step) {
    *bits |= uint64_t{1} << v;
    if (end - v < step) break;
  }
  // Set but never cleared, so one star item marks the whole list, as in "*,5".
  if (is_star) *star = true;
  return {};
}

// Items are ORed into one mask, so their order and duplicates make no difference. The first bad
// item stops the field and leaves earlier bits set; Parse then returns the error and not the
// schedule.
Status ParseField(std::string_view field, const FieldBounds& bounds, uint64_t* bits,
                  bool* star = nullptr) {
  bool ignored = false;
  for (std::string_view item : Split(field, ',')) {
    if (auto st = ParseItem(item, bounds, bits, star ? star : &ignored); !st) return st;
  }
  return {};
}

// The lowest set bit of `mask` in [from, max], or -1.
int NextBit(uint64_t mask, int from, int max) {
  // Callers may pass one past the range, such as month 13. Returning here also keeps the shift
  // below 64.
  if (from > max) return -1;
  uint64_t rest = mask & (~uint64_t{0} << from);
  if (rest == 0) return -1;
  int bit = std::countr_zero(rest);
  return bit <= max ? bit : -1;
}

bool Has(uint64_t mask, unsigned bit) { return (mask >> bit) & 1; }

}  // namespace

Result<Schedule> Parse(std::string_view text) {
  // Trimming comes first, so blank-only text counts as empty and a leading blank cannot hide the
  // zone prefix.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  if (text.empty()) return Fail("empty spec string");

  Schedule schedule;
  schedule.zone_ = UTC();
  if (text.starts_with("TZ=") || text.starts_with("CRON_TZ=")) {
    size_t eq = text.find('=');
    // In "TZ=UTC 0 ..." the name lies between "=" and the first space. With no space the rest is
    // the name and no text remains, so a known zone then fails the field count with 0 found.
    size_t space = text.find(' ');
    std::string_view name = text.substr(
        eq + 1, space == std::string_view::npos ? std::string_view::npos : space - eq - 1);
    auto zone = LoadLocation(name);
    if (!zone) return Fail("provided bad location {}: {}", name, zone.error().message());
    schedule.zone_ = *zone;
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  auto fields = Fields(text);
  // Tested before the count, so "@hourly" gets its own message and not one about a single field.
  if (!fields.empty() && fields[0].starts_with("@")) {
    return Fail("descriptors are not accepted: {}", text);
  }
  if (fields.size() != 5) {
    return Fail("expected exactly 5 fields, found {}: {}", fields.size(), text);
  }
  if (auto st = ParseField(fields[0], kMinutes, &schedule.minutes_); !st) return Fail(st.error());
  if (auto st = ParseField(fields[1], kHours, &schedule.hours_); !st) return Fail(st.error());
  if (auto st = ParseField(fields[2], kDaysOfMonth, &schedule.days_of_month_,
                           &schedule.day_of_month_star_);
      !st) {
    return Fail(st.error());
  }
  if (auto st = ParseField(fields[3], kMonths, &schedule.months_); !st) return Fail(st.error());
  if (auto st =
          ParseField(fields[4], kDaysOfWeek, &schedule.days_of_week_, &schedule.day_of_week_star_);
      !st) {
    return Fail(st.error());
  }
  // Moves bit 7 to bit 0: "5-7" sets 5, 6 and 7 and ends as 0, 5 and 6. DayMatches looks Sunday up
  // as 0 only.
  if (Has(schedule.days_of_week_, 7)) {
    schedule.days_of_week_ = (schedule.days_of_week_ & ~(uint64_t{1} << 7)) | 1;
  }
  return schedule;
}

// Needs a date that exists; FirstLocal checks the length of the month before calling.
bool Schedule::DayMatches(int year, unsigned month, unsigned day) const {
  date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  bool dom = Has(days_of_month_, day);
  bool dow = Has(days_of_week_, date::weekday(date::sys_days(ymd)).c_encoding());
  // A star field has a bit for each of its values, so "and" leaves the decision to the other
  // field. With both restricted, "13 * FRI" matches Friday, February 6.
  if (day_of_month_star_ || day_of_week_star_) return dom && dow;
  return dom || dow;
}

// Settles month, day, hour and minute in that order and starts over after a carry. Moving a larger
// field forward resets the smaller ones to their lowest value; otherwise early times on the new
// day would be missed.
std::optional<date::local_seconds> Schedule::FirstLocal(date::local_seconds from,
                                                        date::local_seconds limit) const {
  using std::chrono::hours;
  using std::chrono::minutes;
  auto start = date::ceil<minutes>(from);
  auto start_day = date::floor<date::days>(start);
  date::year_month_day ymd{start_day};
  int year = static_cast<int>(ymd.year());
  unsigned month = static_cast<unsigned>(ymd.month());
  unsigned day = static_cast<unsigned>(ymd.day());
  auto time_of_day = std::chrono::duration_cast<minutes>(start - start_day).count();
  int hour = static_cast<int>(time_of_day / 60);
  int minute = static_cast<int>(time_of_day % 60);

  // May push `day` past the end of the month; the length check on the next pass carries it into
  // the month and year.
  auto next_day = [&] {
    ++day;
    hour = 0;
    minute = 0;
  };
  while (true) {
    // Ends the search for dates that never come, such as February 30, which would otherwise loop
    // forever. The exact limit is applied once a minute is found.
    if (date::local_days{date::year{year} / date::month{month} / date::day{1}} > limit) break;
    if (!Has(months_, month)) {
      int next = NextBit(months_, static_cast<int>(month) + 1, 12);
      // No later month is selected this year, so the search wraps to the first one of the next
      // year. This relies on `months_` having a bit set.
      if (next < 0) {
        ++year;
        next = NextBit(months_, 1, 12);
      }
      month = static_cast<unsigned>(next);
      day = 1;
      hour = 0;
      minute = 0;
      continue;
    }
    unsigned last_day = static_cast<unsigned>(date::year_month_day_last{
        date::year{year},
        date::month_day_last{date::month{month}}}.day());
    if (day > last_day) {
      if (++month > 12) {
        month = 1;
        ++year;
      }
      day = 1;
      hour = 0;
      minute = 0;
      continue;
    }
    if (!DayMatches(year, month, day)) {
      next_day();
      continue;
    }
    int h = NextBit(hours_, hour, 23);
    if (h < 0) {
      next_day();
      continue;
    }
    // In a later hour the minutes start again from 0; in the current hour they continue from where
    // the search stands.
    if (h != hour) {
      hour = h;
      minute = 0;
    }
    int m = NextBit(minutes_, minute, 59);
    // The hour has no selected minute left. The next hour need not be a selected one, since the
    // following pass looks it up again.
    if (m < 0) {
      minute = 0;
      if (++hour > 23) next_day();
      continue;
    }
    auto found = date::local_days{date::year{year} / date::month{month} / date::day{day}} +
                 hours(hour) + minutes(m);
    if (found >= limit) break;
    return found;
  }
  return std::nullopt;
}

std::optional<Schedule::Time> Schedule::Next(Time after) const {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Zone* zone = zone_ ? zone_ : UTC();

  // Seconds rather than the clock's own nanoseconds, so that zone offsets and the search's end
  // cannot overflow even for instants at the edge of the clock's range.
  const date::sys_seconds begin = date::floor<seconds>(after);
  // date::years is an average length, so five are about 1826.2 days against up to 1827 on the
  // calendar. The two extra days cover that and the zone offset, which this sum leaves out.
  const date::local_seconds limit =
      date::local_seconds{begin.time_since_epoch()} + date::years(5) + date::days(2);
  // The zone's offset is constant over each span between two clock changes; a span's local
  // times are searched for a match, and a match that falls past the span's end belongs to the
  // next span's offset and is searched for again there. So a repeated hour is seen in both of
  // its spans, and a skipped hour in neither.
  date::sys_seconds span_start = begin;
  // The first candidate is the next whole minute, which makes the result strictly later than
  // `after`: 10:00:00 starts at 10:01, and 09:59:59 at 10:00.
  date::local_seconds from = date::local_seconds{
      (date::floor<minutes>(begin + zone->At(begin).offset) + minutes(1)).time_since_epoch()};
  while (true) {
    Span info = zone->At(span_start);
    auto local = FirstLocal(from, limit);
    if (!local) return std::nullopt;
    date::sys_seconds found{(*local - info.offset).time_since_epoch()};
    // For 02:30 in Berlin on March 29, 2026, offset +1 gives 01:30 UTC, but the span ends at 01:00
    // UTC. The next span opens at 03:00 local time, so the match is 02:30 on March 30.
    if (found < info.end) {
      // Compared in seconds before the conversion to Time, which would overflow beyond the clock's
      // maximum.
      if (found > date::floor<seconds>(Time::max())) return std::nullopt;
      return Time(found);
    }
    // No minute is added here, because the first instant of the new span has not been tried yet.
    // After clocks go back, `from` is an earlier wall-clock time than the span just left had
    // reached.
    span_start = info.end;
    from = date::local_seconds{(info.end + zone->At(info.end).offset).time_since_epoch()};
  }
}

}  // namespace vuvedu::cron
