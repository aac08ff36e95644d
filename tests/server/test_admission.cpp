#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/net/admission.hpp"

namespace {

using namespace wurlix::server;
using namespace std::chrono_literals;

// Admits `count` connections from `ip` at `now`; how many got in.
int admit_many(Admission& admission, const std::string& ip, int count, Clock::time_point now) {
  int in = 0;
  for (int i = 0; i < count; ++i) in += admission.admit(ip, now) == Refusal::none;
  return in;
}

// What a new connection meets, step by step: each row fills a limit and
// names the refusal the next connection gets.
struct LimitCase {
  const char* label;
  AdmissionLimits limits;
  Refusal next;
};

class AdmissionLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AdmissionLimitTest, RefusesTheFirstConnectionOverTheLimit) {
  const LimitCase& c = GetParam();
  Admission admission(c.limits);
  const Clock::time_point now{};
  const int room = std::min({c.limits.max_connections, c.limits.max_per_address, c.limits.max_new_per_address});
  EXPECT_EQ(admit_many(admission, "10.0.0.1", room, now), room);
  EXPECT_EQ(admission.admit("10.0.0.1", now), c.next);
  EXPECT_EQ(admission.held(), room);
  EXPECT_EQ(admission.held_by("10.0.0.1"), room);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AdmissionLimitTest,
    ::testing::Values(LimitCase{"total", {3, 8, 20}, Refusal::server_full},
                      LimitCase{"per_address", {64, 2, 20}, Refusal::over_per_address},
                      LimitCase{"rate", {64, 100, 5}, Refusal::over_rate}),
    [](const auto& info) { return std::string(info.param.label); });

// A place is held until its descriptor is closed, whatever came between.
TEST(Admission, APlaceComesBackOnlyWithItsRelease) {
  Admission admission({2, 2, 100});
  const Clock::time_point now{};
  ASSERT_EQ(admit_many(admission, "10.0.0.1", 2, now), 2);
  EXPECT_EQ(admission.admit("10.0.0.2", now), Refusal::server_full);
  admission.release("10.0.0.1");
  EXPECT_EQ(admission.admit("10.0.0.2", now), Refusal::none);
  EXPECT_EQ(admission.held_by("10.0.0.1"), 1);
  EXPECT_EQ(admission.held_by("10.0.0.2"), 1);
  // A release of an address that holds nothing changes nothing.
  admission.release("10.0.0.9");
  EXPECT_EQ(admission.held(), 2);
}

// The rate counts every connection that passes it, refused later or not, over
// a sliding window; another address has a rate of its own.
TEST(Admission, RateSlidesWithItsWindowAndIsPerAddress) {
  Admission admission({64, 1, 3});
  const Clock::time_point start{};
  EXPECT_EQ(admission.admit("10.0.0.1", start), Refusal::none);
  EXPECT_EQ(admission.admit("10.0.0.1", start + 1s), Refusal::over_per_address);  // counts for the rate too
  EXPECT_EQ(admission.admit("10.0.0.1", start + 2s), Refusal::over_per_address);
  EXPECT_EQ(admission.admit("10.0.0.1", start + 3s), Refusal::over_rate);
  EXPECT_EQ(admission.admit("10.0.0.2", start + 3s), Refusal::none);
  admission.release("10.0.0.1");
  EXPECT_EQ(admission.admit("10.0.0.1", start + kNewConnectionWindow - 1ms), Refusal::over_rate);
  // The first of the three leaves the window, and its place is free.
  EXPECT_EQ(admission.admit("10.0.0.1", start + kNewConnectionWindow), Refusal::none);
  EXPECT_EQ(admission.admit("10.0.0.1", start + kNewConnectionWindow), Refusal::over_rate);
}

// Many quiet addresses are forgotten once the window is past: new addresses
// sweep them out as the records grow, while an address still in its window
// keeps its record through the sweep, and its rate with it.
TEST(Admission, ManyAddressesKeepNoOldRateRecords) {
  Admission admission({100000, 1, 1});
  const Clock::time_point start{};
  constexpr int kOld = 5000, kNew = 10000;
  for (int i = 0; i < kOld; ++i) ASSERT_EQ(admission.admit("old" + std::to_string(i), start), Refusal::none);
  for (int i = 0; i < kOld; ++i) admission.release("old" + std::to_string(i));
  ASSERT_EQ(admission.admit("live", start + kNewConnectionWindow / 2), Refusal::none);
  admission.release("live");
  // A sweep comes due once the records have doubled since the last one: the
  // new addresses see to that, whenever the sweeps before fell.
  const Clock::time_point later = start + kNewConnectionWindow;
  for (int i = 0; i < kNew; ++i) ASSERT_EQ(admission.admit("new" + std::to_string(i), later), Refusal::none);
  EXPECT_EQ(admission.rate_records(), static_cast<std::size_t>(kNew + 1));  // the new ones and "live"
  EXPECT_EQ(admission.admit("live", later), Refusal::over_rate);
  // What is forgotten does not come back as a refusal.
  EXPECT_EQ(admission.admit("old0", later), Refusal::none);
  EXPECT_EQ(admission.admit("old0", later), Refusal::over_rate);
}

// The first refusal of an address is logged alone; the rest become one line
// per address with the count of each reason, and then the count starts over.
TEST(Admission, RefusalsAfterTheFirstAreSummedPerAddress) {
  Admission admission({64, 8, 20});
  EXPECT_TRUE(admission.note_refusal("10.0.0.7", Refusal::over_per_address));
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(admission.note_refusal("10.0.0.7", Refusal::over_rate));
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(admission.note_refusal("10.0.0.7", Refusal::over_per_address));
  EXPECT_TRUE(admission.note_refusal("10.0.0.8", Refusal::server_full));
  EXPECT_TRUE(admission.summary_pending());
  const std::vector<std::string> lines = admission.summaries();
  EXPECT_EQ(lines, std::vector<std::string>{"refused 311 more connections from 10.0.0.7 in the last second: 300 over "
                                            "the rate (--max-new-per-address 20 in 10 s), 11 over --max-per-address 8"});
  EXPECT_FALSE(admission.summary_pending());
  EXPECT_TRUE(admission.summaries().empty());
  EXPECT_TRUE(admission.note_refusal("10.0.0.7", Refusal::server_full));
}

// Refusals met after admission (a name line) are summed beside admission's,
// each under its own words in the order first met; an address refused since
// the last summary is known as such until it.
TEST(Admission, OtherRefusalsAreSummedByTheirReason) {
  Admission admission({64, 8, 20});
  EXPECT_FALSE(admission.refused_lately("10.0.0.7"));
  admission.note_logged_refusal("10.0.0.7");
  EXPECT_TRUE(admission.refused_lately("10.0.0.7"));
  EXPECT_FALSE(admission.refused_lately("10.0.0.8"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(admission.note_refusal("10.0.0.7", "name refused: zu lang"));
  EXPECT_FALSE(admission.note_refusal("10.0.0.7", Refusal::over_rate));
  EXPECT_FALSE(admission.note_refusal("10.0.0.7", "name refused: Steuerzeichen"));
  EXPECT_FALSE(admission.note_refusal("10.0.0.7", "name refused: zu lang"));
  EXPECT_EQ(admission.summaries(),
            std::vector<std::string>{"refused 7 more connections from 10.0.0.7 in the last second: 5 name refused: zu "
                                     "lang, 1 over the rate (--max-new-per-address 20 in 10 s), 1 name refused: "
                                     "Steuerzeichen"});
  EXPECT_FALSE(admission.refused_lately("10.0.0.7"));
  EXPECT_TRUE(admission.note_refusal("10.0.0.7", "name refused: zu lang"));
}

}  // namespace
