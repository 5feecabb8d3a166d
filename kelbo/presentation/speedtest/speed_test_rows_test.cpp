// What the results table and the status line show for a state, in English.
#include "kelbo/presentation/speedtest/speed_test_rows.h"

#include <gtest/gtest.h>

namespace kelbo::app {
namespace {

using P = SpeedTestPhase;

std::vector<std::string> values(const SpeedTestState& s) {
  auto en = lookupAppLocalizations(Locale("en"));
  std::vector<std::string> out;
  for (const auto& row : speedTestRows(s, **en)) out.push_back(row.value);
  return out;
}

const GeoInfo kOsaka{"198.51.100.20", "Japan", "JP", "Osaka"};

TEST(SpeedTestRowsTest, ValuesByPhase) {
  SpeedTestState running{P::download, kOsaka, 12.5, std::nullopt, 24.49, 7.5, 0};
  EXPECT_EQ(values(running),
            (std::vector<std::string>{"Automatic", "Osaka", "198.51.100.20", "13 Mbps", "- Mbps",
                                      "24 ms", "8 ms", "0%"}));
  // After a failure the measured values stay, the endpoint rows do not.
  SpeedTestState failed = running;
  failed.phase = P::error;
  EXPECT_EQ(values(failed),
            (std::vector<std::string>{"-", "-", "-", "13 Mbps", "- Mbps", "24 ms", "8 ms", "0%"}));
  // Without a location even a running test shows dashes there.
  SpeedTestState noGeo{P::latency};
  EXPECT_EQ(values(noGeo),
            (std::vector<std::string>{"-", "-", "-", "- Mbps", "- Mbps", "- ms", "- ms", "-%"}));
}

TEST(SpeedTestRowsTest, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(roundedOrDash(2.5), "3");
  EXPECT_EQ(roundedOrDash(0.49), "0");
  EXPECT_EQ(roundedOrDash(std::nullopt), "-");
  EXPECT_EQ(roundedOrDash(std::numeric_limits<double>::infinity()), "-");
}

TEST(SpeedTestRowsTest, StatusLine) {
  auto en = lookupAppLocalizations(Locale("en"));
  EXPECT_EQ(speedTestStatus(P::idle, **en), "");
  EXPECT_EQ(speedTestStatus(P::error, **en), "Test failed. Click to retry");
  EXPECT_EQ(speedTestStatus(P::complete, **en), "Speed Test Complete");
}

}  // namespace
}  // namespace kelbo::app
