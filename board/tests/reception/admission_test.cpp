#include "reception/admission.h"

#include <gtest/gtest.h>

#include <sstream>

namespace venkoip::board {
namespace {

using Clock = Admission::Clock;
using std::chrono::minutes;

const Clock::time_point t0{};

IpAddress ip(std::string_view text) { return *parse_ip(text); }

std::string outcome(std::optional<Reason> r) { return r ? std::string(reason_name(*r)) : "ok"; }

TEST(Admission, SiteCapRefusesNewSitesOnly) {
  Admission admission({.max_sites = 3, .new_sites_per_hour = 100});
  EXPECT_EQ(outcome(admission.admit_new_site(ip("192.0.2.1"), 2, t0)), "ok");
  EXPECT_EQ(outcome(admission.admit_new_site(ip("192.0.2.2"), 3, t0)), "too_many_sites");
  EXPECT_EQ(outcome(admission.admit_new_site(ip("192.0.2.2"), 2, t0)), "ok");
}

TEST(Admission, EachAddressCreatesAtMostItsShareEachHour) {
  Admission admission({.max_sites = 1000, .new_sites_per_hour = 2});
  // One table over time: sender, when, what happens.
  struct Step {
    const char* sender;
    minutes at;
    const char* outcome;
  };
  const Step steps[] = {
      {"192.0.2.1", minutes(0), "ok"},
      {"192.0.2.1", minutes(10), "ok"},
      {"192.0.2.1", minutes(20), "rate_limited"},
      {"192.0.2.2", minutes(20), "ok"},  // another address has its own share
      {"::ffff:192.0.2.1", minutes(30), "rate_limited"},  // the same sender, mapped
      {"2001:db8:1:2::1", minutes(30), "ok"},
      {"2001:db8:1:2::2", minutes(31), "ok"},
      {"2001:db8:1:2:ffff::9", minutes(32), "rate_limited"},  // the same /64
      {"2001:db8:1:3::1", minutes(32), "ok"},
      {"192.0.2.1", minutes(59), "rate_limited"},
      {"192.0.2.1", minutes(60), "ok"},  // its hour is over
      {"192.0.2.1", minutes(61), "ok"},
      {"192.0.2.1", minutes(62), "rate_limited"},
      // A site the sender created through another board counts against the same hour.
      {"192.0.2.3", minutes(62), "created elsewhere"},
      {"192.0.2.3", minutes(63), "ok"},
      {"192.0.2.3", minutes(64), "rate_limited"},
  };
  for (const Step& s : steps) {
    if (std::string_view(s.outcome) == "created elsewhere") {
      admission.count_elsewhere(ip(s.sender), t0 + s.at);
      continue;
    }
    EXPECT_EQ(outcome(admission.admit_new_site(ip(s.sender), 0, t0 + s.at)), s.outcome)
        << s.sender << " at " << s.at.count();
  }
}

TEST(Admission, AnIpv6NetworkCreatesAtMostFourTimesPerSlash56AndSixteenTimesPerSlash48) {
  Admission admission({.max_sites = 1000, .new_sites_per_hour = 1});
  int admitted = 0;
  // Eight /64s of one /56: four sites.
  for (int net = 1; net <= 8; ++net) {
    admitted += !admission.admit_new_site(ip("2001:db8:5:" + std::to_string(net) + "::1"), 0, t0);
  }
  EXPECT_EQ(admitted, 4);
  // Twenty more /56s of the same /48: twelve more, sixteen in all.
  for (int net = 1; net <= 20; ++net) {
    std::ostringstream address;
    address << "2001:db8:5:" << std::hex << (net << 8) << "::1";
    admitted += !admission.admit_new_site(ip(address.str()), 0, t0);
  }
  EXPECT_EQ(admitted, 16);
  // Another /48 has its own share; a site created elsewhere counts in every bucket.
  EXPECT_FALSE(admission.admit_new_site(ip("2001:db8:6::1"), 0, t0));
  admission.count_elsewhere(ip("2001:db8:7::1"), t0);
  EXPECT_EQ(outcome(admission.admit_new_site(ip("2001:db8:7::2"), 0, t0)), "rate_limited");
  // An hour later every window is gone.
  EXPECT_FALSE(admission.admit_new_site(ip("2001:db8:5:1::1"), 0, t0 + minutes(60)));
}

TEST(Admission, ForgetsSendersWhoseHourIsOver) {
  Admission admission({.max_sites = 100000, .new_sites_per_hour = 1});
  for (int i = 0; i < 200; ++i) {
    std::string sender = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    EXPECT_EQ(outcome(admission.admit_new_site(ip(sender), 0, t0 + std::chrono::seconds(i))),
              "ok");
  }
  EXPECT_EQ(admission.tracked_senders(), 200u);
  // An hour after the 101st opened: windows 0..100 are over, 99 remain, plus the new one.
  admission.admit_new_site(ip("192.0.2.1"), 0, t0 + std::chrono::hours(1) + std::chrono::seconds(100));
  EXPECT_EQ(admission.tracked_senders(), 100u);
}

TEST(Admission, ZeroNewSitesPerHourCreatesNone) {
  Admission admission({.max_sites = 10, .new_sites_per_hour = 0});
  EXPECT_EQ(outcome(admission.admit_new_site(ip("192.0.2.1"), 0, t0)), "rate_limited");
}

}  // namespace
}  // namespace venkoip::board
