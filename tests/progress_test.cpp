// Stored as UTF-8 and compiled with -fexec-charset=CP1251, like the program's own texts: every
// expected line below is the Windows-1251 bytes the player's console receives, one byte a column.
#include "updater/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace tollivane {
namespace {

using namespace std::chrono;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kTwelvePointThree = 12 * kMiB + 3 * kMiB / 10;

// A bar `width` columns wide with `filled` of its cells done.
std::string bar(std::size_t width, std::size_t filled) {
  std::string text = "[" + std::string(filled, '=');
  if (filled > 0 && filled < width - 2) text.back() = '>';
  return text + std::string(width - 2 - filled, ' ') + "]";
}

TEST(FormatProgressTest, FitsTheWindowGivingUpPartsInOrder) {
  const ProgressFigures midway{kTwelvePointThree, 80 * kMiB, 1.5 * kMiB, 41.2};
  const ProgressFigures unsized{3 * kMiB, 0, 1.0 * kMiB, 10};
  const ProgressFigures bigUnsized{1234 * kMiB + kMiB / 2, 0, 12.3 * kMiB, -1};
  const ProgressFigures starting{0, 80 * kMiB, -1, -1};
  const ProgressFigures complete{80 * kMiB, 80 * kMiB, 2.0 * kMiB, -1};
  const ProgressFigures long_{kMiB, 4000 * kMiB, 0.5 * kMiB, 7997.5};
  const std::string midwayNumbers = "  12,3 из 80,0 МБ  15%  1,5 МБ/с  осталось 0:42";
  const struct {
    ProgressFigures figures;
    int columns;
    std::string line;
  } cases[] = {
      // Everything, the bar taking the rest of the window but its last column.
      {midway, 80, bar(32, 4) + midwayNumbers},
      {midway, 200, bar(152, 23) + midwayNumbers},
      {midway, 0, bar(32, 4) + midwayNumbers},  // width unknown: 80 columns
      // The bar at its least is still too wide: the speed goes, then the sizes.
      {midway, 40, bar(19, 2) + "  15%  осталось 0:42"},
      // Then the bar itself; the percent and the time left remain.
      {midway, 20, "15%  осталось 0:42"},
      {midway, 4, "15%"},
      {midway, 3, "15"},  // a window narrower than the percent cuts it
      {midway, 1, ""},
      // Without a total: no bar, percent or time left; the received size stays.
      {unsized, 80, "3,0 МБ  1,0 МБ/с"},
      {unsized, 20, "3,0 МБ  1,0 МБ/с"},
      {bigUnsized, 20, "1234,5 МБ"},
      {bigUnsized, 21, "1234,5 МБ  12,3 МБ/с"},
      // 0 % with no speed measured yet, and 100 % when there is nothing left to wait for.
      {starting, 80, bar(59, 0) + "  0,0 из 80,0 МБ  0%"},
      {complete, 80, bar(46, 44) + "  80,0 из 80,0 МБ  100%  2,0 МБ/с"},
      {complete, 40, bar(16, 14) + "  80,0 из 80,0 МБ  100%"},
      // Past an hour the time left shows the hours.
      {long_, 80, bar(29, 0) + "  1,0 из 4000,0 МБ  0%  0,5 МБ/с  осталось 2:13:18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = formatProgress(c.figures, c.columns);
    EXPECT_EQ(line, c.line);
    EXPECT_LE(line.size(), static_cast<std::size_t>(c.columns > 0 ? c.columns - 1 : 79));
  }
}

TEST(FormatDurationTest, ShowsMinutesAndSecondsThenHours) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "0:00"},     {9, "0:09"},       {65, "1:05"},
               {3599, "59:59"}, {3600, "1:00:00"}, {36061, "10:01:01"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

// A ProgressLine on a string stream, with the clock and the window's width in the test's hands.
class ProgressLineTest : public ::testing::Test {
 protected:
  // Reports `received` of `total` every 10 ms for `duration`, growing by `bytesPerSecond`.
  // Returns the lines drawn meanwhile.
  std::vector<std::string> receive(std::uint64_t& received, std::uint64_t total,
                                   double bytesPerSecond, milliseconds duration) {
    const std::size_t before = out_.str().size();
    for (auto elapsed = milliseconds(0); elapsed < duration; elapsed += milliseconds(10)) {
      now_ += milliseconds(10);
      received += static_cast<std::uint64_t>(bytesPerSecond / 100);
      line_.onProgress(received, total);
    }
    return linesIn(out_.str().substr(before));
  }

  // What each redraw in `drawn` wrote after its carriage return, blanks included.
  static std::vector<std::string> writesIn(const std::string& drawn) {
    std::vector<std::string> writes;
    for (std::size_t at = drawn.find('\r'); at != std::string::npos;) {
      const std::size_t end = drawn.find('\r', at + 1);
      writes.push_back(drawn.substr(at + 1, end == std::string::npos ? end : end - at - 1));
      at = end;
    }
    return writes;
  }

  // The lines in `drawn`, each without its carriage return and the blanks that erase the rest.
  static std::vector<std::string> linesIn(const std::string& drawn) {
    std::vector<std::string> lines;
    for (std::string write : writesIn(drawn)) {
      write.erase(write.find_last_not_of(' ') + 1);
      lines.push_back(write);
    }
    return lines;
  }

  static bool showsTimeLeft(const std::string& line) {
    return line.find("осталось") != std::string::npos;
  }

  // The speed a line shows, in megabytes a second; negative when it shows none.
  static double speedIn(const std::string& line) {
    const std::size_t unit = line.find(" МБ/с");
    if (unit == std::string::npos) return -1;
    std::string number = line.substr(line.rfind(' ', unit - 1) + 1);
    number.resize(unit - (line.size() - number.size()));
    number[number.find(',')] = '.';
    return std::stod(number);
  }

  steady_clock::time_point now_{};
  int columns_ = 200;
  std::ostringstream out_;
  ProgressLine line_{out_, [this] { return columns_; }, [this] { return now_; }, milliseconds(100)};
};

TEST_F(ProgressLineTest, RedrawsAtMostOncePerIntervalAndErasesItself) {
  line_.onProgress(0, 1000);  // nothing has arrived yet: nothing to show
  EXPECT_EQ(out_.str(), "");
  int draws = 0;
  for (int chunk = 1; chunk <= 1000; ++chunk) {  // 1000 chunks over one second
    now_ += milliseconds(1);
    const std::size_t before = out_.str().size();
    line_.onProgress(chunk, 1000);
    if (out_.str().size() != before) ++draws;
  }
  EXPECT_GE(draws, 9);
  EXPECT_LE(draws, 11);
  EXPECT_EQ(out_.str().front(), '\r');

  const std::size_t width = linesIn(out_.str()).back().size();
  out_.str("");
  line_.onFinished();
  EXPECT_EQ(out_.str(), "\r" + std::string(width, ' ') + "\r");
  out_.str("");
  line_.onFinished();  // already erased
  EXPECT_EQ(out_.str(), "");

  // A notice printed between the erasing and the next report: the line comes back at once.
  now_ += milliseconds(1);
  line_.onProgress(1000, 1000);
  EXPECT_EQ(linesIn(out_.str()).size(), 1u);
}

TEST_F(ProgressLineTest, TimeLeftWaitsForASpeedWorthTrusting) {
  std::uint64_t received = 0;
  const std::vector<std::string> early = receive(received, 10 * kMiB, kMiB, milliseconds(900));
  ASSERT_FALSE(early.empty());
  for (const std::string& line : early) EXPECT_FALSE(showsTimeLeft(line)) << line;

  const std::vector<std::string> later = receive(received, 10 * kMiB, kMiB, milliseconds(300));
  ASSERT_FALSE(later.empty());
  EXPECT_TRUE(showsTimeLeft(later.back())) << later.back();
  EXPECT_NE(later.back().find("[="), std::string::npos) << later.back();
}

TEST_F(ProgressLineTest, SpeedFollowsTheLastFewSecondsNotTheWholeRun) {
  std::uint64_t received = 0;
  receive(received, 30 * kMiB, kMiB, seconds(5));
  const std::vector<std::string> lines = receive(received, 30 * kMiB, 3 * kMiB, seconds(4));

  // The average since the start would be 1,9 MB/s, with 0:08 left.
  EXPECT_NE(lines.back().find("  3,0 МБ/с  осталось 0:05"), std::string::npos) << lines.back();
}

TEST_F(ProgressLineTest, ADownloadStartingOverIsMeasuredAfresh) {
  std::uint64_t received = 0;
  receive(received, 100 * kMiB, 2 * kMiB, seconds(3));

  received = 0;  // the file changed on the server: from byte 0 again, at half the speed
  const std::vector<std::string> restarted = receive(received, 100 * kMiB, kMiB, seconds(2));

  ASSERT_GE(restarted.size(), 15u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(showsTimeLeft(restarted[i])) << restarted[i];
  EXPECT_NE(restarted.back().find("  1,0 МБ/с  осталось 1:39"), std::string::npos)
      << restarted.back();
  for (const std::string& line : restarted) EXPECT_LT(speedIn(line), 2.1) << line;
}

TEST_F(ProgressLineTest, ReadsTheWidthOnEveryRedraw) {
  std::uint64_t received = 0;
  for (const int columns : {80, 40, 120, 0}) {
    columns_ = columns;
    const std::vector<std::string> lines = receive(received, 100 * kMiB, kMiB, seconds(2));
    ASSERT_FALSE(lines.empty());
    const std::size_t room = columns > 0 ? columns - 1 : 79;
    // Every line fits the width the window had when it was drawn.
    for (const std::string& line : lines) EXPECT_LE(line.size(), room) << columns;
    EXPECT_EQ(lines.back().size(), room) << lines.back();  // the bar fills what is left
  }
}

// Consoles differ in what escape sequences they take (a dumb terminal none, the Windows console
// some or none) and in whether a write that reaches the last column wraps: the line is redrawn
// with a carriage return and blanks alone, always short of the last column.
TEST_F(ProgressLineTest, RedrawsInPlaceWithBlanksAndNeverReachesTheLastColumn) {
  columns_ = 40;
  std::uint64_t received = 0;
  receive(received, 100 * kMiB, kMiB, seconds(2));
  const std::size_t longest = linesIn(out_.str()).back().size();
  ASSERT_EQ(longest, 39u);
  line_.onProgress(received, 0);  // a shorter line: the size is no longer known
  columns_ = 30;                  // and the window narrower
  now_ += seconds(1);
  line_.onProgress(received + 1, 0);
  line_.onAwaitingDigest();
  line_.onFinished();

  const std::string drawn = out_.str();
  EXPECT_EQ(drawn.find('\033'), std::string::npos);
  const std::vector<std::string> writes = writesIn(drawn);
  for (const std::string& write : writes) EXPECT_LE(write.size(), 39u) << write;
  // The shorter line is padded over what the longer one left, within the narrower window.
  const std::vector<std::string> lines = linesIn(drawn);
  ASSERT_GE(writes.size(), 4u);
  const std::string& shorter = writes[writes.size() - 4];
  EXPECT_LT(lines[lines.size() - 4].size(), shorter.size());
  EXPECT_EQ(shorter.size(), 29u);
  EXPECT_EQ(lines[lines.size() - 3], "Проверка по опубликованной ко");
  EXPECT_EQ(writes.back(), "");  // the erasing ends where the line began
  EXPECT_EQ(writes[writes.size() - 2], std::string(29, ' '));
}

TEST_F(ProgressLineTest, SummarySaysHowMuchAndHowLong) {
  EXPECT_EQ(line_.summary(), "");
  line_.onProgress(0, 0);
  EXPECT_EQ(line_.summary(), "") << "nothing received yet";

  std::uint64_t received = 0;
  const std::uint64_t total = 120 * kMiB + 4 * kMiB / 10;
  receive(received, total, static_cast<double>(total) / 65, seconds(65));
  line_.onProgress(total, total);
  line_.onFinished();

  EXPECT_EQ(line_.summary(), "Загружено 120,4 МБ за 1:05 (1,9 МБ/с)");
}

}  // namespace
}  // namespace tollivane
