#include "updater/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tollivane {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(FormatProgressTest, ShowsSizesPercentAndSpeed) {
  // The unit texts are Windows-1251: " из ", " МБ", " МБ/с".
  const std::string of = " \xE8\xE7 ";
  const std::string mb = " \xCC\xC1";
  const struct {
    std::uint64_t received, total;
    double speed;
    std::string line;
  } cases[] = {
      {12 * kMiB + 3 * kMiB / 10, 80 * kMiB, 1.5 * kMiB,
       "12,3" + of + "80,0" + mb + "  15%  1,5" + mb + "/\xF1"},
      {0, 80 * kMiB, 0, "0,0" + of + "80,0" + mb + "  0%  0,0" + mb + "/\xF1"},
      {80 * kMiB, 80 * kMiB, 2 * kMiB, "80,0" + of + "80,0" + mb + "  100%  2,0" + mb + "/\xF1"},
      {3 * kMiB, 0, kMiB, "3,0" + mb + "  1,0" + mb + "/\xF1"},  // size not announced
  };
  for (const auto& c : cases) EXPECT_EQ(formatProgress(c.received, c.total, c.speed), c.line);
}

TEST(ProgressLineTest, RedrawsAtMostOncePerIntervalAndErasesItself) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  std::ostringstream out;
  ProgressLine line(
      out, [&now] { return now; }, milliseconds(100));

  line.onProgress(0, 1000);  // nothing has arrived yet: nothing to show
  EXPECT_EQ(out.str(), "");
  int draws = 0;
  for (int chunk = 1; chunk <= 1000; ++chunk) {  // 1000 chunks over one second
    now += milliseconds(1);
    const std::size_t before = out.str().size();
    line.onProgress(chunk, 1000);
    if (out.str().size() != before) ++draws;
  }
  EXPECT_GE(draws, 9);
  EXPECT_LE(draws, 11);
  EXPECT_EQ(out.str().front(), '\r');

  out.str("");
  line.onFinished();
  EXPECT_EQ(out.str(), "\r\033[K");
  out.str("");
  line.onFinished();  // already erased
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tollivane
