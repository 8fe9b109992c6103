// Calendar conversions of program time (signed microseconds since 1970 UTC).
#include <cerrno>
#include <climits>
#include <ctime>

#include "os/os.h"

// Turns calendar dates into seconds since 1970 and moves between signed microseconds and calendar
// fields, in UTC or local time. This first function returns seconds, not days, and takes month and
// day from 1, while the two os_ converters below count both from 0. Those two check ranges around
// the C library calls and report failure through convert_error, whose false result they pass on.
int64_t os_days_from_civil(int64_t year, int month, int day, int hour, int minute, int second)
{
	int64_t days = year * 365 + day + (int64_t)(month - 1) * 31;
	if (month > 2)
		days -= (month * 4 + 23) / 10;
	else
		year -= 1;
	days += year / 4 - (3 * (year / 100 + 1)) / 4 - 719528;
	return days * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60 + second;
}

namespace {

// Program time stays within signed 64-bit microseconds.
constexpr int64_t max_seconds = INT64_MAX / 1000000 - 1;

bool convert_error(error_value e, mayfail_t mayfail)
{
	fatal_mayfail(e, mayfail, "can't convert time: %s", error_decode(e));
	return false;
}

bool too_large(mayfail_t mayfail)
{
	return convert_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INTEGER_IS_TOO_LARGE, 0), mayfail);
}

bool is_leap(int64_t year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

} // namespace

bool os_time_to_calendar(int64_t t, bool local, int *year, int *month, int *day, int *hour, int *minute, int *second, int *usec, int *yday, int *wday, int *is_dst, mayfail_t mayfail)
{
	// Division truncates toward zero, so negative times need rounding down to keep usec in
	// 0..999999: t = -1 gives seconds = -1 and usec = 999999.
	int64_t seconds = t / 1000000;
	if (t % 1000000 < 0)
		seconds--;
	time_t tt = (time_t)seconds;
	struct tm tm;
	errno = 0;
	if (!(local ? localtime_r(&tt, &tm) : gmtime_r(&tt, &tm)))
		return convert_error(error_from_errno(ERROR_CLASS_SYSTEM, errno ? errno : EOVERFLOW), mayfail);
	if (tm.tm_year > INT_MAX - 1900)
		return too_large(mayfail);
	*year = tm.tm_year + 1900;
	*month = tm.tm_mon;
	*day = tm.tm_mday - 1;
	*hour = tm.tm_hour;
	*minute = tm.tm_min;
	*second = tm.tm_sec;
	*usec = (int)(t - seconds * 1000000);
	*yday = tm.tm_yday;
	*wday = tm.tm_wday;
	*is_dst = tm.tm_isdst;
	return true;
}

bool os_calendar_to_time(bool local, int year, int month, int day, int hour, int minute, int second, int usec, int is_dst, int64_t *result, mayfail_t mayfail)
{
	static const unsigned char month_days[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
	if (year < INT_MIN + 1900 || month < 0 || month > 11 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || usec < 0 || usec > 999999)
		return too_large(mayfail);
	// The day counts from 0, so February of a leap year accepts up to 28, the 29th. Without this
	// check mktime and timegm would normalize an impossible date into the next month.
	if (day >= month_days[month] + (month == 1 && is_leap(year)))
		return too_large(mayfail);
	struct tm tm = {};
	tm.tm_year = year - 1900;
	tm.tm_mon = month;
	tm.tm_mday = day + 1;
	tm.tm_hour = hour;
	tm.tm_min = minute;
	tm.tm_sec = second;
	tm.tm_isdst = is_dst;
	errno = 0;
	time_t s = local ? mktime(&tm) : timegm(&tm);
	// -1 is also a valid second (1969-12-31 23:59:59 UTC): only errno tells them apart.
	if (s == (time_t)-1 && errno)
		return convert_error(error_from_errno(ERROR_CLASS_SYSTEM, errno), mayfail);
	// The spare second in max_seconds leaves room for adding usec without overflow.
	if ((int64_t)s > max_seconds || (int64_t)s < -max_seconds)
		return too_large(mayfail);
	*result = (int64_t)s * 1000000 + usec;
	return true;
}
