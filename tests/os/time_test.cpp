/*
 * Checks the conversion between microsecond program time and calendar fields, and the clocks that
 * supply such times. Dates go to a time and back in UTC, impossible dates must be refused with an
 * error, and a few cases run in a chosen time zone. The zone is process-wide state taken from TZ,
 * so a scoped object sets it and puts the old one back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "os/os.h"
#include "os2/os2.h"
#include "tests/os/os_env.h"

namespace {

// Switches the process to another time zone for its lifetime. The old value is copied because
// setenv may invalidate the pointer from getenv, and had tells an unset TZ from an empty one.
// tzset makes the C library read the variable again after each change.
struct Zone {
	std::string saved;
	bool had;
	explicit Zone(const char *tz)
	{
		const char *s = getenv("TZ");
		had = s;
		saved = s ? s : "";
		setenv("TZ", tz, 1);
		tzset();
	}
	~Zone()
	{
		had ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
		tzset();
	}
};

// Month and day count from 0: 15 July is month 6, day 14.
struct Date {
	int year, month, day, hour, minute, second, usec;
};

struct Fields {
	int year, month, day, hour, minute, second, usec, yday, wday, dst;
};

// A failed conversion is reported with its time, but the caller still gets the fields and goes on.
Fields to_calendar(int64_t t, bool local)
{
	Fields f{};
	EXPECT_TRUE(os_time_to_calendar(t, local, &f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second, &f.usec, &f.yday, &f.wday, &f.dst, nullptr)) << t;
	return f;
}

TEST(Calendar, RoundTrips)
{
	// year, month 0..11, day from 0, time; the expected program time where it is known.
	const struct {
		Date d;
		int64_t seconds;
		// False where no expected time is given; such a date is still checked by the round trip,
		// the weekday and the file-time rule.
		bool known;
		// Counted from Sunday as 0, so 1970-01-01, a Thursday, is 4.
		int wday;
	} cases[] = {
		{ { 1970, 0, 0, 0, 0, 0, 0 }, 0, true, 4 },
		{ { 1970, 0, 0, 0, 0, 1, 5 }, 1, true, 4 },
		{ { 1969, 11, 30, 23, 59, 59, 999999 }, -1, true, 3 },
		{ { 2000, 2, 0, 0, 0, 0, 0 }, 11017LL * 86400, true, 3 },
		{ { 2000, 1, 28, 12, 0, 0, 0 }, 951825600, true, 2 },
		{ { 2024, 1, 28, 23, 59, 59, 0 }, 1709251199, true, 4 },
		{ { 2038, 0, 18, 3, 14, 8, 0 }, 2147483648LL, true, 2 },
		{ { 2106, 1, 6, 6, 28, 16, 0 }, 4294967296LL, true, 0 },
		{ { 2400, 1, 28, 0, 0, 0, 0 }, 0, false, 2 },
		{ { 9999, 11, 30, 23, 59, 59, 999999 }, 253402300799LL, true, 5 },
		{ { 1900, 0, 0, 0, 0, 0, 0 }, -2208988800LL, true, 1 },
		{ { 1600, 1, 28, 0, 0, 0, 0 }, 0, false, 2 },
		{ { 1, 0, 0, 0, 0, 0, 0 }, -62135596800LL, true, 1 },
	};
	// The last microsecond of 1969 shows the negative side: -1 * 1000000 + 999999 gives t = -1.
	// Division truncates that to 0, so the file-time check subtracts 1 for the negative remainder
	// and arrives at second -1.
	for (const auto &c : cases) {
		int64_t t;
		ASSERT_TRUE(os_calendar_to_time(false, c.d.year, c.d.month, c.d.day, c.d.hour, c.d.minute, c.d.second, c.d.usec, 0, &t, nullptr)) << c.d.year;
		if (c.known) {
			EXPECT_EQ(t, c.seconds * 1000000 + c.d.usec) << c.d.year;
		}
		// The days-from-civil rule of file times agrees.
		EXPECT_EQ(os_days_from_civil(c.d.year, c.d.month + 1, c.d.day + 1, c.d.hour, c.d.minute, c.d.second), t / 1000000 - (t % 1000000 < 0)) << c.d.year;
		Fields f = to_calendar(t, false);
		EXPECT_EQ(f.year, c.d.year);
		EXPECT_EQ(f.month, c.d.month);
		EXPECT_EQ(f.day, c.d.day);
		EXPECT_EQ(f.hour, c.d.hour);
		EXPECT_EQ(f.minute, c.d.minute);
		EXPECT_EQ(f.second, c.d.second);
		EXPECT_EQ(f.usec, c.d.usec);
		EXPECT_EQ(f.wday, c.wday) << c.d.year;
		EXPECT_EQ(f.dst, 0);
	}
}

TEST(Calendar, InvalidFieldsAreRejected)
{
	// 29 February in three years that are not leap years, 31 April, then months, days and times
	// just outside their ranges. The year 300000 is a valid date, but its microseconds exceed 64
	// signed bits.
	const Date bad[] = {
		{ 1999, 1, 28, 0, 0, 0, 0 }, { 1900, 1, 28, 0, 0, 0, 0 }, { 2100, 1, 28, 0, 0, 0, 0 },
		{ 2001, 3, 30, 0, 0, 0, 0 }, { 2001, 12, 0, 0, 0, 0, 0 }, { 2001, -1, 0, 0, 0, 0, 0 },
		{ 2001, 0, -1, 0, 0, 0, 0 }, { 2001, 0, 0, 24, 0, 0, 0 }, { 2001, 0, 0, 0, 60, 0, 0 },
		{ 2001, 0, 0, 0, 0, 60, 0 }, { 2001, 0, 0, 0, 0, 0, 1000000 }, { 2001, 0, 0, 0, 0, 0, -1 },
		{ 300000, 0, 0, 0, 0, 0, 0 },
	};
	for (const Date &d : bad) {
		int64_t t;
		error_value e;
		EXPECT_FALSE(os_calendar_to_time(false, d.year, d.month, d.day, d.hour, d.minute, d.second, d.usec, 0, &t, &e)) << d.year << "-" << d.month << "-" << d.day;
		EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
		EXPECT_EQ(e.error_type, ERROR_TYPE_INTEGER_IS_TOO_LARGE);
	}
	int64_t t;
	// The counterpart to 1900 and 2100 above: 2000 is divisible by 400, so it has a 29 February.
	EXPECT_TRUE(os_calendar_to_time(false, 2000, 1, 28, 0, 0, 0, 0, 0, &t, nullptr));
}

TEST(Calendar, LocalTimeWithDaylightSaving)
{
	// The rule is spelled out in full, so no installed zone data is needed: one hour east of UTC,
	// summer time from the last Sunday of March to the last Sunday of October.
	Zone z("CET-1CEST,M3.5.0,M10.5.0/3");
	int64_t t;
	ASSERT_TRUE(os_calendar_to_time(true, 2030, 6, 14, 12, 0, 0, 0, 1, &t, nullptr));
	EXPECT_EQ(t, 1910340000LL * 1000000); // 2030-07-15 12:00 CEST is 10:00 UTC
	Fields f = to_calendar(t, true);
	EXPECT_EQ(f.hour, 12);
	EXPECT_EQ(f.dst, 1);
	f = to_calendar(t, false);
	EXPECT_EQ(f.hour, 10);
	ASSERT_TRUE(os_calendar_to_time(true, 1950, 0, 0, 0, 0, 0, 0, 0, &t, nullptr));
	// Midnight in a zone one hour ahead falls an hour earlier in UTC, hence the 3600 seconds taken
	// off.
	EXPECT_EQ(t, (-631152000LL - 3600) * 1000000);
	f = to_calendar(t, true);
	EXPECT_EQ(f.year, 1950);
	EXPECT_EQ(f.dst, 0);
}

TEST(Clock, RealTimeIsUtcAllYear)
{
	// Daylight saving all year: the standard offset alone would be an hour off.
	for (const char *tz : { "EST5EDT,0/0,J365/25", "UTC0", "XXX-13:45" }) {
		Zone z(tz);
		time_t before = time(nullptr);
		int64_t t = os_time_real();
		time_t after = time(nullptr);
		EXPECT_GE(t, (int64_t)before * 1000000) << tz;
		// time() drops the fraction, so the real clock may be up to one second past it.
		EXPECT_LT(t, ((int64_t)after + 1) * 1000000) << tz;
		DATETIME dt;
		ASSERT_EQ(DosGetDateTime(&dt), NO_ERROR);
		// The C library's timezone is the standard offset in seconds west of UTC, without daylight
		// saving: 300 minutes for EST5EDT, -825 for XXX-13:45.
		EXPECT_EQ(dt.timezone, timezone / 60);
	}
}

TEST(Clock, MonotonicNeverGoesBack)
{
	int64_t last = os_time_monotonic();
	for (int i = 0; i < 10000; i++) {
		int64_t now = os_time_monotonic();
		ASSERT_GE(now, last);
		last = now;
	}
	timespec ts = { 0, 20000000 };
	nanosleep(&ts, nullptr);
	// last was read before the sleep of 20 ms, so at least 20000 us must have passed.
	EXPECT_GE(os_time_monotonic() - last, 20000);
	int64_t tai;
	error_value e;
	EXPECT_FALSE(os_time_tai(&tai, &e));
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
}

}
