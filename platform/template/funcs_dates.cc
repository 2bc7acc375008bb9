// Date and duration functions.
//
// Times are time values with a zone (GoTime); a function that takes "a date" also takes Unix
// seconds as an int or int64, and any other value as now. Layouts are the reference-time
// layouts of the template language ("2006-01-02T15:04:05Z07:00"); the machine's own zone is
// "Local", other zones come from the system's time-zone files.
#include <chrono>

#include "platform/template/dates.h"
#include "platform/template/library.h"
#include "platform/template/numbers.h"
#include "platform/template/times.h"

namespace vuvedu::tmpl {

namespace datefn {

constexpr Param A = Param::kAny, S = Param::kString, T = Param::kTime;

// The time a date argument stands for.
GoTime DateOf(const Value& v) {
  switch (v.type()) {
    case Type::kTime:
      return v.time();
    case Type::kInt:
    case Type::kInt64:
      return LocalTime(v.AsInt());
    // There is no error path: a date held as text also counts as now, so it has to go through
    // toDate first.
    default:
      return NowTime();
  }
}

// The zero time: January 1, year 1, 00:00:00 UTC.
GoTime ZeroTime() {
  GoTime t;
  // Seconds from year 1 back from the Unix epoch: 719162 days of 86400 seconds.
  t.sec = -62135596800;
  t.location = "UTC";
  return t;
}

// Callers get no error for a zone: a misspelled name prints the time in UTC.
std::string InZoneText(const GoTime& t, std::string_view layout, std::string_view zone) {
  auto local = InZone(t, zone);
  // An unknown zone falls back to UTC, as the library does.
  if (!local) local = InZone(t, "UTC");
  return TimeText(*local, layout);
}

std::int64_t Since(const GoTime& t) {
  GoTime now = NowTime();
  // The difference is taken in 128 bits because 64-bit nanoseconds span only about 292 years. The
  // zero time lies some 2000 years back, so it gives INT64_MAX instead of overflowing. A time in
  // the future gives a negative result.
  __int128 d = (static_cast<__int128>(now.sec) - t.sec) * 1000000000 + (now.nsec - t.nsec);
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace datefn

// Each body reads its arguments by position, in the order of the kinds listed beside its name, so
// the two have to change together.
void AddDateFunctions(FuncMap& f) {
  using namespace datefn;
  AddNative(f, "now", {}, [](Args) -> Result { return Value::Time(NowTime()); });
  AddNative(f, "date", {S, A}, [](Args a) -> Result {
    return Value::String(InZoneText(DateOf(a[1]), a[0].AsString(), "Local"));
  });
  auto in_zone = [](Args a) -> Result {
    return Value::String(InZoneText(DateOf(a[1]), a[0].AsString(), a[2].AsString()));
  };
  AddNative(f, "dateInZone", {S, A, S}, in_zone);
  AddNative(f, "date_in_zone", {S, A, S}, in_zone);
  AddNative(f, "htmlDate", {A}, [](Args a) -> Result {
    return Value::String(InZoneText(DateOf(a[0]), "2006-01-02", "Local"));
  });
  AddNative(f, "htmlDateInZone", {A, S}, [](Args a) -> Result {
    return Value::String(InZoneText(DateOf(a[0]), "2006-01-02", a[1].AsString()));
  });
  // Text that does not parse gives the zero time, where mustToDate reports the error. Both read
  // text without a zone as local time.
  AddNative(f, "toDate", {S, S}, [](Args a) -> Result {
    auto t = ParseTime(a[0].AsString(), a[1].AsString(), "Local");
    return Value::Time(t ? *t : ZeroTime());
  });
  AddNative(f, "mustToDate", {S, S}, [](Args a) -> Result {
    auto t = ParseTime(a[0].AsString(), a[1].AsString(), "Local");
    if (!t) return errors::Fail(t.error());
    return Value::Time(*t);
  });
  AddNative(f, "unixEpoch", {T},
            [](Args a) -> Result { return Value::String(std::to_string(a[0].time().sec)); });
  // Builds the body for both variants; must is captured by value because the returned lambda
  // outlives this call. The duration comes first so that a time can be piped in, as in now |
  // dateModify "-1h". Without must, a bad duration returns the time unchanged.
  auto modify = [](bool must) {
    return [must](Args a) -> Result {
      auto d = ParseDurationText(a[0].AsString());
      if (!d) {
        if (must) return errors::Fail(d.error());
        return a[1];
      }
      return Value::Time(AddDuration(a[1].time(), *d));
    };
  };
  AddNative(f, "dateModify", {S, T}, modify(false));
  AddNative(f, "date_modify", {S, T}, modify(false));
  AddNative(f, "mustDateModify", {S, T}, modify(true));
  AddNative(f, "must_date_modify", {S, T}, modify(true));
  AddNative(f, "ago", {A}, [](Args a) -> Result {
    return Value::String(DurationString(RoundDuration(Since(DateOf(a[0])), 1000000000, true)));
  });
  // Reads a string or an int64 as whole seconds; a string that does not parse counts as 0.
  AddNative(f, "duration", {A}, [](Args a) -> Result {
    std::int64_t n = 0;
    if (a[0].type() == Type::kString) {
      auto r = ParseInteger(a[0].AsString(), 10);
      n = r.ok ? r.value : 0;
    } else if (a[0].type() == Type::kInt64) {
      n = a[0].AsInt();
    }
    return Value::String(DurationString(WrapMul(n, 1000000000)));
  });
  // A string is read as duration text, an int64 or duration as nanoseconds, and a time as the span
  // from it until now. Text that does not parse gives "0s".
  AddNative(f, "durationRound", {A}, [](Args a) -> Result {
    std::int64_t d = 0;
    switch (a[0].type()) {
      case Type::kString:
        if (auto p = ParseDurationText(a[0].AsString())) d = *p;
        break;
      case Type::kInt64:
      case Type::kDuration:
        d = a[0].AsInt();
        break;
      case Type::kTime:
        d = Since(a[0].time());
        break;
      default:
        break;
    }
    // Takes the magnitude, so -2h prints as "2h". Negating as unsigned keeps INT64_MIN defined,
    // where a signed negation would overflow.
    std::uint64_t u = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
    constexpr std::uint64_t kSec = 1'000'000'000, kMin = 60 * kSec, kHour = 60 * kMin,
                            kDay = 24 * kHour, kMonth = 30 * kDay, kYear = 365 * kDay;
    std::string out = "0s";
    // Picks the largest unit that the span exceeds and drops the remainder: 90 minutes print as
    // "1h". The comparison is strict, so exactly one hour prints as "60m". A month counts as 30
    // days and a year as 365.
    if (u > kYear) {
      out = fmt::format("{}y", u / kYear);
    } else if (u > kMonth) {
      out = fmt::format("{}mo", u / kMonth);
    } else if (u > kDay) {
      out = fmt::format("{}d", u / kDay);
    } else if (u > kHour) {
      out = fmt::format("{}h", u / kHour);
    } else if (u > kMin) {
      out = fmt::format("{}m", u / kMin);
    } else if (u > kSec) {
      out = fmt::format("{}s", u / kSec);
    }
    return Value::String(std::move(out));
  });
}

// The public time helpers of dates.h, on the same layouts.
namespace {

GoTime FromPoint(TimePoint t) {
  auto ns = t.time_since_epoch().count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t nsec = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. One
  // nanosecond before the epoch gives 0 and -1, which becomes second -1 and nanosecond 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  GoTime g;
  g.sec = sec;
  g.nsec = static_cast<std::int32_t>(nsec);
  g.location = "UTC";
  return g;
}

}  // namespace

// An empty zone means UTC. Unlike the template functions above, an unknown zone is an error here.
errors::Result<std::string> FormatTimeLayout(TimePoint t, std::string_view layout,
                                             std::string_view zone) {
  GoTime g = FromPoint(t);
  if (zone.empty()) return TimeText(g, layout);
  auto local = InZone(g, zone);
  if (!local) return errors::Fail(local.error());
  return TimeText(*local, layout);
}

// Text without a zone is read as UTC, where toDate takes it as local time.
errors::Result<TimePoint> ParseTimeLayout(std::string_view layout, std::string_view value) {
  auto g = ParseTime(layout, value, "UTC");
  if (!g) return errors::Fail(g.error());
  return TimePoint(std::chrono::seconds(g->sec) + std::chrono::nanoseconds(g->nsec));
}

std::string TimeValue(TimePoint t) {
  // The nines drop trailing zeros of the fraction, and the zone prints as Z because FromPoint sets
  // UTC.
  return TimeText(FromPoint(t), "2006-01-02T15:04:05.999999999Z07:00");
}

}  // namespace vuvedu::tmpl
