#include "reception/sender_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace venkoip::board {
namespace {

using Clock = SenderRate::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const Clock::time_point t0{};

IpAddress ip(std::string_view text) { return *parse_ip(text); }

// How many reports `sender` gets through at `now`, trying up to `tries` times.
int admitted(SenderRate& rate, std::string_view sender, Clock::time_point now, int tries) {
  int count = 0;
  for (int i = 0; i < tries; ++i) count += rate.admit(ip(sender), now) ? 1 : 0;
  return count;
}

TEST(SenderRate, AnIdleSenderHasTenSecondsWorthThenTheRate) {
  for (std::uint32_t per_second : {1u, 3u, 7u, 100u, 1000u}) {
    SenderRate rate({.per_second = per_second});
    const int burst = static_cast<int>(10 * per_second);
    const nanoseconds cost = nanoseconds(std::chrono::seconds(1)) / per_second;
    EXPECT_EQ(admitted(rate, "192.0.2.1", t0, burst + 5), burst) << per_second;
    // The next report fits once one report's time has refilled (exactly, where a second
    // divides evenly; otherwise within a nanosecond per report owed).
    if (cost * per_second != std::chrono::seconds(1)) continue;
    EXPECT_FALSE(rate.admit(ip("192.0.2.1"), t0 + cost - nanoseconds(1))) << per_second;
    EXPECT_TRUE(rate.admit(ip("192.0.2.1"), t0 + cost)) << per_second;
    EXPECT_FALSE(rate.admit(ip("192.0.2.1"), t0 + cost)) << per_second;
  }
}

TEST(SenderRate, EachIpv4AddressHasItsOwnBucket) {
  SenderRate rate({.per_second = 2});
  struct Step {
    const char* label;
    const char* sender;
    milliseconds at;
    int tries;
    int admitted;
  };
  const Step steps[] = {
      {"the burst", "192.0.2.1", milliseconds(0), 25, 20},
      {"another address", "192.0.2.2", milliseconds(0), 1, 1},
      {"the same sender, mapped", "::ffff:192.0.2.1", milliseconds(0), 1, 0},
      {"before the first refill", "192.0.2.1", milliseconds(499), 1, 0},
      {"one refilled", "192.0.2.1", milliseconds(500), 2, 1},
      {"two more seconds, four more", "192.0.2.1", milliseconds(2500), 10, 4},
      {"ten seconds idle: a whole burst", "192.0.2.1", milliseconds(12500), 25, 20},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(admitted(rate, s.sender, t0 + s.at, s.tries), s.admitted) << s.label;
  }
}

TEST(SenderRate, Ipv6IsCountedPer64Per56AndPer48AtOnce) {
  // One report per second per /64: a burst of 10 per /64, 40 per /56, 160 per /48.
  SenderRate rate({.per_second = 1});
  struct Step {
    const char* label;
    const char* sender;
    int tries;
    int admitted;
  };
  const Step steps[] = {
      {"a /64's burst", "2001:db8:0:1::1", 12, 10},
      {"another host of the same /64", "2001:db8:0:1:ffff::9", 1, 0},
      {"a second /64 of the /56", "2001:db8:0:2::1", 10, 10},
      {"a third", "2001:db8:0:3::1", 10, 10},
      // Refusals above counted nothing in the /56, so the fourth /64 gets its whole burst.
      {"a fourth, filling the /56", "2001:db8:0:4::1", 12, 10},
      {"a fifth /64 finds its /56 empty", "2001:db8:0:5::1", 1, 0},
      {"the next /56 of the same /48", "2001:db8:0:100::1", 10, 10},
      {"another network", "2001:db8:1::1", 10, 10},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(admitted(rate, s.sender, t0, s.tries), s.admitted) << s.label;
  }
  // Fill the /48 2001:db8:0::/48 (160): 50 so far, 110 more from /64s of other /56s.
  int filled = 50;
  for (int net = 2; filled < 160; ++net) {
    for (int sub = 0; sub < 4 && filled < 160; ++sub) {
      std::string sender = "2001:db8:0:" + std::to_string(net) + "0" + std::to_string(sub) + "::1";
      filled += admitted(rate, sender, t0, 10);
    }
  }
  EXPECT_EQ(filled, 160);
  EXPECT_EQ(admitted(rate, "2001:db8:0:ff00::1", t0, 1), 0) << "the /48 is empty";
  EXPECT_EQ(admitted(rate, "2001:db8:2::1", t0, 1), 1) << "another /48";
  // The /48 refills sixteen times as fast as a /64: one report each 62.5 ms.
  EXPECT_EQ(admitted(rate, "2001:db8:0:ff00::1", t0 + milliseconds(63), 2), 1);
}

TEST(SenderRate, FullBucketsAreForgotten) {
  SenderRate rate({.per_second = 1});
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(rate.admit(ip("10.0.0." + std::to_string(i)), t0));
  }
  ASSERT_TRUE(rate.admit(ip("2001:db8::1"), t0));
  EXPECT_EQ(rate.tracked_buckets(), 103u);
  // One report refills in a second (the /56 and /48 buckets sooner).
  EXPECT_TRUE(rate.admit(ip("10.1.0.1"), t0 + milliseconds(999)));
  EXPECT_EQ(rate.tracked_buckets(), 102u);
  EXPECT_TRUE(rate.admit(ip("10.1.0.2"), t0 + milliseconds(1000)));
  EXPECT_EQ(rate.tracked_buckets(), 2u);
}

TEST(SenderRate, AtTheCapTheBucketNearestToFullMakesRoom) {
  SenderRate rate({.per_second = 1, .max_buckets = 3});
  EXPECT_EQ(admitted(rate, "192.0.2.1", t0, 5), 5);  // owes 5 s
  EXPECT_EQ(admitted(rate, "192.0.2.2", t0, 1), 1);  // owes 1 s: the nearest to full
  EXPECT_EQ(admitted(rate, "192.0.2.3", t0, 3), 3);  // owes 3 s
  EXPECT_EQ(admitted(rate, "192.0.2.4", t0, 1), 1);
  EXPECT_EQ(rate.tracked_buckets(), 3u);
  // The heavy senders keep what they owe; the light one starts again with a whole burst.
  EXPECT_EQ(admitted(rate, "192.0.2.1", t0, 10), 5);
  EXPECT_EQ(admitted(rate, "192.0.2.3", t0, 10), 7);
  EXPECT_EQ(admitted(rate, "192.0.2.2", t0, 12), 10);
  EXPECT_EQ(rate.tracked_buckets(), 3u);
}

TEST(SenderRate, ZeroMeansNoLimit) {
  SenderRate rate({.per_second = 0});
  EXPECT_EQ(admitted(rate, "192.0.2.1", t0, 10000), 10000);
  EXPECT_EQ(admitted(rate, "2001:db8::1", t0, 10000), 10000);
  EXPECT_EQ(rate.tracked_buckets(), 0u);
}

}  // namespace
}  // namespace venkoip::board
