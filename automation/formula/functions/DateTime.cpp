// Dates and times: serial numbers counted in days from the workbook's epoch.
#include <algorithm>
#include <set>

#include "automation/formula/functions/Library.h"

namespace vexa::formula::detail {
namespace {

// The Gregorian rule, so 1900 is no leap year here (it divides by 100 but not by 400), though the
// 1900 date system counts a 29 February 1900. A caller that needs that day adds it itself, as
// days360Fn does.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Val dateFn(Call& c) {
  Val e;
  double x, y, z;
  if (!c.num(0, x, e) || !c.num(1, y, e) || !c.num(2, z, e)) return e;
  int yy = clampInt(std::floor(x));
  // The limits are tested on the doubles, before month and day are narrowed to int. Month and day
  // may lie far outside a calendar's range, below zero too; only the year must be 0 to 9999.
  if (yy < 0 || yy > 9999 || std::fabs(y) > 120000 || std::fabs(z) > 3.0e6) return errNum();
  double sv = serialFromDate(yy, clampInt(std::floor(y)), clampInt(std::floor(z)), c.cx.date1904());
  // A negative serial stands for a date before the epoch, which has no number.
  if (sv < 0) return errNum();
  return Val::num(sv);
}

Val timeFn(Call& c) {
  Val e;
  double x, y, z;
  if (!c.num(0, x, e) || !c.num(1, y, e) || !c.num(2, z, e)) return e;
  // Each part loses its fraction before the sum, so 1.9 hours count as 1. Parts may overflow or be
  // negative as long as the total is not: 1 hour and -30 minutes make 1800 seconds.
  double secs = std::floor(x) * 3600 + std::floor(y) * 60 + std::floor(z);
  if (secs < 0) return errNum();
  // Whole days drop out: 25 hours are 90000 seconds, which leave 3600, or 1/24 of a day.
  return Val::num(std::fmod(secs, 86400) / 86400);
}

// The template argument of datePart, so that one body gives the table three separate functions.
enum class Part { Day, Month, Year };

template <Part P>
Val datePart(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  int yy, mm, dd;
  if (!dateFromSerial(x, c.cx.date1904(), yy, mm, dd)) return errNum();
  if (P == Part::Day) return Val::num(dd);
  // A month of 0 from dateFromSerial is reported as January; day and year pass through as they
  // come.
  if (P == Part::Month) return Val::num(mm == 0 ? 1 : mm);
  return Val::num(yy);
}

// 0 = Sunday. The 1900 system counts its 29 February 1900 as a day and
// the weeks run on through it: serial 1 is a Sunday.
int weekdayOf(double serial, bool date1904) {
  // 1462 days lie between the two epochs, so a 1904 serial becomes a 1900 one first. Serial 0 of
  // the 1904 system, 1 January 1904, gives (1462 + 6) % 7 = 5, a Friday.
  long long s = clampLong(std::floor(serial)) + (date1904 ? 1462 : 0);
  return static_cast<int>((s + 6) % 7);
}

Val weekdayFn(Call& c) {
  Val e;
  double x, type = 1;
  if (!c.num(0, x, e) || !c.optNum(1, type, e)) return e;
  int yy, mm, dd;
  if (!dateFromSerial(x, c.cx.date1904(), yy, mm, dd)) return errNum();
  // Every numbering below derives from w, 0 for Sunday. A Sunday is 1 under type 1, 7 under type 2
  // and 6 under type 3; a Monday is 2, 1 and 0.
  const int w = weekdayOf(x, c.cx.date1904());
  switch (clampInt(type)) {
    case 1: return Val::num(w + 1);
    case 2: return Val::num((w + 6) % 7 + 1);
    case 3: return Val::num((w + 6) % 7);
    default: return errNum();
  }
}

enum class Clock { Hour, Minute, Second };

template <Clock P>
Val timePart(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  if (x < 0) return errNum();
  double frac = x - std::floor(x);
  // Rounded to the nearest second, since most times have no exact binary fraction and cutting off
  // could show a second too few. 0.75 gives 64800 seconds, hence 18:00:00.
  long secs = std::lround(frac * 86400);
  // A time within half a second of midnight rounds up to a full day and must read 0:00:00, not
  // hour 24.
  if (secs >= 86400) secs -= 86400;
  return Val::num(P == Clock::Hour ? secs / 3600 : P == Clock::Minute ? secs / 60 % 60 : secs % 60);
}

Val nowFn(Call& c) { return Val::num(nowSerial(c.cx.date1904())); }
// The floor cuts off the time of day, leaving the serial of the date alone.
Val todayFn(Call& c) { return Val::num(std::floor(nowSerial(c.cx.date1904()))); }

template <bool Date>
Val fromText(Call& c) {
  Val e;
  std::string s;
  if (!c.text(0, s, e)) return e;
  DateTimeText dt;
  // The text must hold the part asked for: a bare time is no value for DATEVALUE, nor a bare date
  // for TIMEVALUE.
  if (!readDateTime(s, c.loc(), dt) || !(Date ? dt.hasDate : dt.hasTime)) return errV();
  if constexpr (Date) {
    // The parsed date counts in the 1900 system, so a 1904 workbook takes off the distance between
    // the epochs. A date before the workbook's epoch turns negative and is refused.
    const double serial = c.cx.date1904() ? dt.date - kDays1900To1904 : dt.date;
    return serial < 0 ? errV() : Val::num(serial);
  }
  return Val::num(dt.time - std::floor(dt.time));
}

Val days360Fn(Call& c) {
  Val e;
  double x, y;
  bool european = false;
  if (!c.num(0, x, e) || !c.num(1, y, e)) return e;
  if (c.has(2) && !c.boolean(2, european, e)) return e;
  int y1, m1, d1, y2, m2, d2;
  if (!dateFromSerial(x, c.cx.date1904(), y1, m1, d1) || !dateFromSerial(y, c.cx.date1904(), y2, m2, d2))
    return errNum();
  // 29 February 1900 counts as a month end, because the 1900 system has that day although leapYear
  // denies it.
  auto lastOfFeb = [&](int yy, int mm, int dd) {
    return mm == 2 && dd == (leapYear(yy) || yy == 1900 ? 29 : 28);
  };
  if (european) {
    if (d1 == 31) d1 = 30;
    if (d2 == 31) d2 = 30;
  } else {
    // Kept before d1 changes, as the two tests after it both need the original start day.
    bool febEnd1 = lastOfFeb(y1, m1, d1);
    if (febEnd1 && lastOfFeb(y2, m2, d2)) d2 = 30;
    if (d1 == 31 || febEnd1) d1 = 30;
    // Must follow the change of d1, because a 31st at the end shrinks only when the start is by
    // now the 30th. 31 January to 31 March gives 60 days, while 15 January to 31 March keeps its
    // 31 and gives 76.
    if (d2 == 31 && d1 == 30) d2 = 30;
  }
  // Not made absolute: an end before the start gives a negative count.
  return Val::num((y2 - y1) * 360.0 + (m2 - m1) * 30.0 + (d2 - d1));
}

// EDATE and EOMONTH: months on from a date.
template <bool EndOfMonth>
Val monthsOn(Call& c) {
  Val e;
  double x, y;
  if (!c.num(0, x, e) || !c.num(1, y, e)) return e;
  int yy, mm, dd;
  if (x < 0 || !dateFromSerial(x, c.cx.date1904(), yy, mm, dd)) return errNum();
  const int months = clampInt(std::trunc(y));
  const bool d4 = c.cx.date1904();
  double r;
  if (EndOfMonth) {
    // The day before the first of the following month, so no table of month lengths is needed.
    r = serialFromDate(yy, mm + months + 1, 1, d4) - 1;
  } else {
    double first = serialFromDate(yy, mm + months, 1, d4), next = serialFromDate(yy, mm + months + 1, 1, d4);
    // Keeps the day of the month but stops at the month's end. From 31 January 2023 one month on,
    // first + 30 would be 3 March, and next - 1 caps it at 28 February.
    r = std::min(first + dd - 1, next - 1);
  }
  if (r < 0) return errNum();
  return Val::num(r);
}

// WEEKNUM: the week of the year, weeks starting on the given day; type 21
// counts ISO weeks.
Val weekNumFn(Call& c) {
  Val e;
  double x, type = 1;
  if (!c.num(0, x, e) || !c.optNum(1, type, e)) return e;
  int yy, mm, dd;
  const bool d4 = c.cx.date1904();
  if (x < 0 || !dateFromSerial(x, d4, yy, mm, dd)) return errNum();
  const int t = clampInt(type);
  const double day = std::floor(x);
  if (t == 21) {
    // ISO: the week holding the year's first Thursday is week 1.
    const int mondayBased = (weekdayOf(day, d4) + 6) % 7;
    // The Thursday of the Monday-to-Sunday week decides which year the week belongs to. Friday 1
    // January 2021 has its Thursday on 31 December 2020, 365 days after 1 January 2020, and
    // floor(365 / 7) + 1 = 53.
    const double thursday = day - mondayBased + 3;
    int ty, tm, td;
    if (!dateFromSerial(thursday, d4, ty, tm, td)) return errNum();
    return Val::num(std::floor((thursday - serialFromDate(ty, 1, 1, d4)) / 7) + 1);
  }
  // The day weeks start on, 0 = Sunday. Types other than the application's
  // count from Sunday, as its analysis functions did for the 97-2003 files.
  int start = 0;
  // Types 12 to 16 become 2 to 6, Tuesday to Saturday.
  if (t == 2 || t == 11) start = 1;
  else if (t >= 12 && t <= 16) start = t - 10;
  const double jan1 = serialFromDate(yy, 1, 1, d4);
  // The days of week 1 that fall before 1 January. If the year opens on a Wednesday and weeks
  // start on Sunday, the offset is 3: Saturday the 4th gives (3 + 3) / 7, still week 1, and Sunday
  // the 5th gives 7 / 7, week 2.
  const int offset = (weekdayOf(jan1, d4) - start + 7) % 7;
  return Val::num(std::floor((day - jan1 + offset) / 7) + 1);
}

Val daysFn(Call& c) {
  Val e;
  double end, start;
  if (!c.num(0, end, e) || !c.num(1, start, e)) return e;
  // Each side is floored by itself, so times of day do not matter: 2.1 less 1.9 is one day.
  return Val::num(std::floor(end) - std::floor(start));
}

Val isoWeekNumFn(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  const bool d4 = c.cx.date1904();
  int yy, mm, dd;
  if (x < 0 || !dateFromSerial(x, d4, yy, mm, dd)) return errNum();
  const double day = std::floor(x);
  // The same Thursday rule as type 21 of weekNumFn; a change to one belongs in the other.
  const double thursday = day - (weekdayOf(day, d4) + 6) % 7 + 3;
  int ty, tm, td;
  if (!dateFromSerial(thursday, d4, ty, tm, td)) return errNum();
  return Val::num(std::floor((thursday - serialFromDate(ty, 1, 1, d4)) / 7) + 1);
}

// Holidays of NETWORKDAYS and WORKDAY: numbers of a reference, an array or
// one value.
bool holidays(Call& c, size_t i, std::set<double>& out, Val& err) {
  if (!c.has(i)) return true;
  Aggregate ag;
  collect(c.cx, c.a[i], ag);
  if (ag.failed) { err = ag.error; return false; }
  // Floored to match the whole days workingDay looks up. The set also drops repeats, which
  // networkDaysFn needs because it takes off one day per entry.
  for (double d : ag.nums) out.insert(std::floor(d));
  return true;
}

// Expects a whole serial: one with a time of day would miss its entry in `off`.
bool workingDay(double day, bool d4, const std::set<double>& off) {
  const int w = weekdayOf(day, d4);
  return w != 0 && w != 6 && !off.count(day);
}

Val networkDaysFn(Call& c) {
  Val e;
  double a, b;
  if (!c.num(0, a, e) || !c.num(1, b, e)) return e;
  std::set<double> off;
  if (!holidays(c, 2, off, e)) return e;
  a = std::floor(a), b = std::floor(b);
  if (a < 0 || b < 0) return errNum();
  const bool d4 = c.cx.date1904();
  // The count runs from the earlier day to the later, both included, and reversed arguments only
  // flip its sign.
  const double sign = a <= b ? 1 : -1;
  if (a > b) std::swap(a, b);
  // Whole weeks at once, the rest day by day.
  const double weeks = std::floor((b - a + 1) / 7);
  double count = weeks * 5;
  // At most six days remain. Holidays are left out here on purpose, with an empty set, and come
  // off once below. Monday to the Tuesday of the next week is 9 days: 5 for the week plus 2.
  for (double d = a + weeks * 7; d <= b; ++d) count += workingDay(d, d4, {}) ? 1 : 0;
  // A holiday on a weekend was never counted, so it must not be subtracted.
  for (double h : off)
    if (h >= a && h <= b && workingDay(h, d4, {})) --count;
  return Val::num(sign * count);
}

Val workdayFn(Call& c) {
  Val e;
  double start, days;
  if (!c.num(0, start, e) || !c.num(1, days, e)) return e;
  std::set<double> off;
  if (!holidays(c, 2, off, e)) return e;
  start = std::floor(start), days = std::trunc(days);
  if (start < 0) return errNum();
  // Bounds the loop below, which walks one calendar day at a time.
  if (std::fabs(days) > 1e6) return errNum();
  const bool d4 = c.cx.date1904();
  const double step = days < 0 ? -1 : 1;
  double d = start;
  for (double left = std::fabs(days); left > 0;) {
    // Stepping comes before testing, so the start day itself never counts: one day on from a
    // Friday is Monday. With 0 days the loop does not run and the start returns as it is, even on
    // a weekend.
    d += step;
    if (workingDay(d, d4, off)) --left;
  }
  if (d < 0) return errNum();
  return Val::num(d);
}

// YEARFRAC under its five day-count bases.
Val yearFracFn(Call& c) {
  Val e;
  double a, b, basis = 0;
  if (!c.num(0, a, e) || !c.num(1, b, e) || !c.optNum(2, basis, e)) return e;
  const int bs = clampInt(std::trunc(basis));
  if (bs < 0 || bs > 4 || a < 0 || b < 0) return errNum();
  a = std::floor(a), b = std::floor(b);
  // Swapped rather than signed, so the order of the dates does not change the fraction.
  if (a > b) std::swap(a, b);
  const bool d4 = c.cx.date1904();
  int y1, m1, d1, y2, m2, d2;
  if (!dateFromSerial(a, d4, y1, m1, d1) || !dateFromSerial(b, d4, y2, m2, d2)) return errNum();
  switch (bs) {
    case 0: {  // US 30/360
      // One branch at most applies, unlike the successive steps of days360Fn. From 28 February to
      // 31 March 2023 only d1 becomes 30, giving 31 days, where days360Fn gives 30.
      if (d1 == 31 && d2 == 31) d1 = 30, d2 = 30;
      else if (d1 == 31) d1 = 30;
      else if (d1 == 30 && d2 == 31) d2 = 30;
      else if (m1 == 2 && m2 == 2 && d1 == (leapYear(y1) ? 29 : 28) && d2 == (leapYear(y2) ? 29 : 28)) d1 = 30, d2 = 30;
      else if (m1 == 2 && d1 == (leapYear(y1) ? 29 : 28)) d1 = 30;
      return Val::num(((y2 - y1) * 360.0 + (m2 - m1) * 30.0 + (d2 - d1)) / 360);
    }
    case 1: {  // actual/actual
      if (a == b) return Val::num(0);
      // True up to and including the anniversary: 15 March 2023 to 15 March 2024 still counts as
      // within a year.
      const bool withinAYear = y1 == y2 || (y2 == y1 + 1 && (m1 > m2 || (m1 == m2 && d1 >= d2)));
      double yearLength;
      if (withinAYear) {
        bool leap = false;
        if (y1 == y2) leap = leapYear(y1);
        else {
          // A 29 February between the dates makes the year 366 days.
          const double feb29a = leapYear(y1) ? serialFromDate(y1, 2, 29, d4) : -1;
          // -1 marks a year without the day; a is never negative, so it cannot fall in the range.
          const double feb29b = leapYear(y2) ? serialFromDate(y2, 2, 29, d4) : -1;
          leap = (feb29a >= a && feb29a <= b) || (feb29b >= a && feb29b <= b);
        }
        yearLength = leap ? 366 : 365;
      } else {
        double total = 0;
        for (int y = y1; y <= y2; ++y) total += leapYear(y) ? 366 : 365;
        // Longer spans use the mean length of all calendar years touched: 2020 to 2022 gives (366
        // + 365 + 365) / 3.
        yearLength = total / (y2 - y1 + 1);
      }
      return Val::num((b - a) / yearLength);
    }
    case 2: return Val::num((b - a) / 360);
    case 3: return Val::num((b - a) / 365);
    default: {  // European 30/360
      if (d1 == 31) d1 = 30;
      if (d2 == 31) d2 = 30;
      return Val::num(((y2 - y1) * 360.0 + (m2 - m1) * 30.0 + (d2 - d1)) / 360);
    }
  }
}

// DATEDIF: whole years, months or days between two dates, or what is left
// of them.
Val dateDifFn(Call& c) {
  Val e;
  double a, b;
  std::string unit;
  if (!c.num(0, a, e) || !c.num(1, b, e) || !c.text(2, unit, e)) return e;
  a = std::floor(a), b = std::floor(b);
  if (a > b || a < 0) return errNum();
  const bool d4 = c.cx.date1904();
  int y1, m1, d1, y2, m2, d2;
  if (!dateFromSerial(a, d4, y1, m1, d1) || !dateFromSerial(b, d4, y2, m2, d2)) return errNum();
  for (char& ch : unit) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A month counts once its day is reached: 31 January to 28 February is 1 - 1 = 0 months. With a
  // <= b the result is never negative, so the division and remainder below are plain.
  int months = (y2 - y1) * 12 + (m2 - m1) - (d2 < d1 ? 1 : 0);
  if (unit == "D") return Val::num(b - a);
  if (unit == "M") return Val::num(months);
  if (unit == "Y") return Val::num(months / 12);
  if (unit == "YM") return Val::num(months % 12);
  if (unit == "MD") {
    if (d2 >= d1) return Val::num(d2 - d1);
    // Days from the same day of the month before.
    return Val::num(b - serialFromDate(y2, m2 - 1, d1, d4));
  }
  if (unit == "YD") {
    // Counts from the last anniversary of the start. For 1 October 2022 to 1 March 2023 the
    // anniversary in 2023 lies ahead, so the one in 2022 is used: 151 days.
    double from = serialFromDate(y2, m1, d1, d4);
    if (from > b) from = serialFromDate(y2 - 1, m1, d1, d4);
    return Val::num(b - from);
  }
  return errNum();
}

constexpr std::uint8_t E = kElementwise;
constexpr Family D = Family::DateTime;

// NETWORKDAYS and WORKDAY lack the elementwise flag of their neighbours: their holiday argument is
// collected whole. NOW and TODAY are volatile because they read the clock. A row with a null
// function carries a text instead.
const FunctionInfo kRows[] = {
    {65, "DATE", 3, 3, D, E, dateFn, nullptr},
    {66, "TIME", 3, 3, D, E, timeFn, nullptr},
    {67, "DAY", 1, 1, D, E, datePart<Part::Day>, nullptr},
    {68, "MONTH", 1, 1, D, E, datePart<Part::Month>, nullptr},
    {69, "YEAR", 1, 1, D, E, datePart<Part::Year>, nullptr},
    {70, "WEEKDAY", 1, 2, D, E, weekdayFn, nullptr},
    {71, "HOUR", 1, 1, D, E, timePart<Clock::Hour>, nullptr},
    {72, "MINUTE", 1, 1, D, E, timePart<Clock::Minute>, nullptr},
    {73, "SECOND", 1, 1, D, E, timePart<Clock::Second>, nullptr},
    {74, "NOW", 0, 0, D, kVolatile, nowFn, nullptr},
    {140, "DATEVALUE", 1, 1, D, E, fromText<true>, nullptr},
    {141, "TIMEVALUE", 1, 1, D, E, fromText<false>, nullptr},
    {220, "DAYS360", 2, 3, D, E, days360Fn, nullptr},
    {221, "TODAY", 0, 0, D, kVolatile, todayFn, nullptr},
    {351, "DATEDIF", 3, 3, D, E, dateDifFn, nullptr},
    {352, "DATESTRING", 1, 1, D, E, nullptr, "японское летосчисление"},
    {kByNameOnly, "DAYS", 2, 2, D, E, daysFn, nullptr},
    {kByNameOnly, "EDATE", 2, 2, D, E, monthsOn<false>, nullptr},
    {kByNameOnly, "ISOWEEKNUM", 1, 1, D, E, isoWeekNumFn, nullptr},
    {kByNameOnly, "EOMONTH", 2, 2, D, E, monthsOn<true>, nullptr},
    {kByNameOnly, "NETWORKDAYS", 2, 3, D, 0, networkDaysFn, nullptr},
    {kByNameOnly, "WEEKNUM", 1, 2, D, E, weekNumFn, nullptr},
    {kByNameOnly, "WORKDAY", 2, 3, D, 0, workdayFn, nullptr},
    {kByNameOnly, "YEARFRAC", 2, 3, D, E, yearFracFn, nullptr},
};

}  // namespace

// A view of the static table, valid for the whole run; nothing is copied.
std::span<const FunctionInfo> dateTimeFunctions() { return kRows; }

}  // namespace vexa::formula::detail
