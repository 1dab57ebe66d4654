// JxUtils: monotonic timers, uptime, time text, blank check and MAC from IPv6.
#include "JxUtils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

long long MonoUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long long AsUs(const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec; }

// The wall clock cannot be set in a test; instead check that the start helper reads
// CLOCK_MONOTONIC (its value lies between two monotonic readings taken around it), which is what
// makes the time-outs immune to wall-clock changes.
TEST(JxTimer, StartIsTakenOnTheMonotonicClock) {
    const long long before = MonoUs();
    timeval start{};
    jx_timer_start(&start);
    const long long after = MonoUs();
    EXPECT_GE(AsUs(start), before);
    EXPECT_LE(AsUs(start), after);

    const long long before2 = MonoUs();
    const timeval now = jx_now_mono();
    EXPECT_GE(AsUs(now), before2);
    EXPECT_LE(AsUs(now), MonoUs());
    jx_timer_start(nullptr);  // ignored
}

timeval MonoOffsetUs(long long offsetUs) {
    const long long us = AsUs(jx_now_mono()) + offsetUs;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

TEST(JxTimer, ElapsedMillisecondsAreTruncatedWithBorrow) {
    // 1.9999 s ago: 1999 ms (truncated, not rounded); a little more may pass while the test runs.
    const int elapsed = jx_timer_elapse_ms(MonoOffsetUs(-1999900));
    EXPECT_GE(elapsed, 1999);
    EXPECT_LT(elapsed, 2999);
    EXPECT_LT(jx_timer_elapse_ms(jx_now_mono()), 1000);
}

TEST(JxTimer, StartInTheFutureCountsAsExpired) {
    EXPECT_EQ(jx_timer_elapse_ms(MonoOffsetUs(1000000)), 0x7FFFFFFF);
    EXPECT_EQ(jx_timer_elapse_ms(MonoOffsetUs(300000)), 0x7FFFFFFF);
}

// A start taken with gettimeofday (seconds since 1970) lies far ahead of the monotonic clock:
// such a misuse shows up as an expired time-out at once, never as a wait without end.
TEST(JxTimer, WallClockStartShowsAsExpired) {
    timeval wall{};
    gettimeofday(&wall, nullptr);
    if (AsUs(wall) <= AsUs(jx_now_mono())) GTEST_SKIP() << "monotonic clock ahead of the epoch";
    EXPECT_EQ(jx_timer_elapse_ms(wall), 0x7FFFFFFF);
}

TEST(JxUptime, ElapseRightAfterReadingIsZero) {
    const int start = jx_get_uptime();
    EXPECT_GT(start, 0);
    EXPECT_LE(jx_uptimer_elapse(start), 1);
    EXPECT_GE(jx_uptimer_elapse(start), 0);
    EXPECT_GE(jx_uptimer_elapse(start - 10), 10);
}

TEST(MonoDeadline, FollowsTheInjectedClock) {
    station::ManualClock clock(5000);
    station::MonoDeadline deadline(clock);
    EXPECT_FALSE(deadline.Expired());  // not armed
    deadline.Start(3000);
    clock.AdvanceMs(2999);
    EXPECT_FALSE(deadline.Expired());
    EXPECT_EQ(deadline.RemainingMs(), 1);
    clock.AdvanceMs(1);
    EXPECT_TRUE(deadline.Expired());
    EXPECT_EQ(deadline.RemainingMs(), 0);
    deadline.Stop();
    EXPECT_FALSE(deadline.Expired());
}

TEST(GetLocalTimeString, FormatsLocalTime) {
    const auto child = common_test::RunInChild([] {
        setenv("TZ", "UTC", 1);
        tzset();
        const time_t t = 1600956309;  // 2020-09-24 14:05:09 UTC
        std::printf("%s|", GetLocalTimeString(&t));
        std::printf("%zu", std::strlen(GetLocalTimeString(nullptr)));
        return 0;
    });
    EXPECT_EQ(child.out, "20200924140509|14");
}

// The last seconds that a 32-bit time_t holds (2038-01-19 03:14:07 UTC, the limit of the board's
// armhf ABI): the time text and the time-outs still come out right there.
TEST(TimeNear2038, TextAndDeadlinesHoldUpToTheLimit) {
    const auto child = common_test::RunInChild([] {
        setenv("TZ", "UTC", 1);
        tzset();
        const time_t last = 2147483647;
        const time_t before = last - 61;
        std::printf("%s|", GetLocalTimeString(&before));  // one buffer: printed before the next call
        std::printf("%s", GetLocalTimeString(&last));
        return 0;
    });
    EXPECT_EQ(child.out, "20380119031306|20380119031407");
    EXPECT_EQ(jx_date_to_weekday(2038, 1, 19), 2);  // a Tuesday

    // A millisecond clock that reads the epoch time of 2038-01-19 03:14:00 (beyond 32 bits in
    // milliseconds): a deadline across the 32-bit second limit expires on time.
    station::ManualClock clock(int64_t{2147483640} * 1000);
    station::MonoDeadline deadline(clock);
    deadline.Start(10000);
    clock.AdvanceMs(9999);
    EXPECT_FALSE(deadline.Expired());
    EXPECT_EQ(deadline.RemainingMs(), 1);
    clock.AdvanceMs(1);
    EXPECT_TRUE(deadline.Expired());
}

struct BlankCase {
    const char* name;
    std::vector<unsigned char> data;
    int len;
    int expected;
};

TEST(CheckBlank, Table) {
    const BlankCase cases[] = {
        {"eight zero bytes", std::vector<unsigned char>(8, 0), 8, 1},
        {"length zero", {0xFF}, 0, 1},
        {"negative length", {0xFF}, -1, 1},
        {"only the last byte set", {0, 0, 0, 0, 0, 0, 0, 1}, 8, 0},
        {"set byte beyond the length", {0, 0, 1}, 2, 1},
    };
    for (const BlankCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_blank(c.data.data(), c.len), c.expected);
    }
}

struct MacCase {
    const char* address;
    std::vector<unsigned char> mac;
};

TEST(ExtractMacFromIPv6, Table) {
    const MacCase cases[] = {
        {"fe80::0211:22ff:fe33:4455", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"fe80::a8bb:ccff:fedd:eeff", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        // Not formed from a MAC (no FF FE): six bytes all the same, bytes 11 and 12 skipped.
        {"2001:db8::1234:5678:9abc:def0", {0x10, 0x34, 0x56, 0xbc, 0xde, 0xf0}},
    };
    for (const MacCase& c : cases) {
        SCOPED_TRACE(c.address);
        unsigned char ip[16];
        ASSERT_EQ(inet_pton(AF_INET6, c.address, ip), 1);
        unsigned char mac[6] = {};
        ExtractMacFromIPv6(ip, mac);
        EXPECT_EQ(std::vector<unsigned char>(mac, mac + 6), c.mac);
    }
}

TEST(JxHelpers, SmallConversions) {
    EXPECT_EQ(jx_date_to_weekday(2020, 9, 24), 4);  // a Thursday
    EXPECT_EQ(jx_date_to_weekday(2000, 1, 1), 6);   // a Saturday (January counts as month 13)
    EXPECT_EQ(jx_hash_bytes("", 0), 5381u);
    EXPECT_EQ(jx_hash_bytes("a", 1), 5381u * 33 + 'a');
    EXPECT_EQ(HexToInt("1aF"), 0x1AFu);
    EXPECT_EQ(HexToInt("1g"), 0u);
    EXPECT_STREQ(jx_get_file_suffix("/a.b/c.tar.gz"), "gz");
    EXPECT_STREQ(jx_get_file_suffix("/a.b/c"), "");
    const char table[] = "one\0two\0six";
    EXPECT_STREQ(GetStringByIdxRAW(1, table, 12, 4), "two");
    EXPECT_STREQ(GetStringByIdxRAW(3, table, 12, 4), "Invalid value");
    EXPECT_STREQ(GetStringByIdxRAW(-1, table, 12, 4), "Invalid value");
    char size[32];
    EXPECT_STREQ(jx_format_size(size, sizeof(size), 1536), "1.5 KB");
    EXPECT_STREQ(jx_format_size(size, sizeof(size), 512), "512 bytes");
    EXPECT_STREQ(jx_format_size(size, sizeof(size), 3ull << 30), "3.0 GB");
    char text[] = "  a b \t\n";
    EXPECT_STREQ(jx_string_trim(text), "a b");
}

}  // namespace
