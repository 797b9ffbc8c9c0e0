// Where a download's bytes go, on its own with a real part file and no server: written at their
// place, hashed on the way when they come in order and read back when they do not, and given up
// for good when what was written cannot be read back.
#include "updater/download/file_sink.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixtures.h"

namespace tollivane::download {
namespace {

using ::tollivane::testing::randomBytes;
using ::tollivane::testing::ScratchFolder;
using ::tollivane::testing::sha256Of;

std::string contentOf(platform::PartFile& file, std::size_t size) {
  std::string data(size + 1, '\0');
  std::size_t got = 0;
  EXPECT_EQ(file.readAt(data.data(), data.size(), 0, got), 0);
  data.resize(got);
  return data;
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(file_.create(folder_ / "desktop.jar"), 0); }

  // Writes the bytes of `data_` from `from` to `to`, as a connection would deliver them.
  void deliver(std::size_t from, std::size_t to) {
    ASSERT_EQ(sink_.write(from, data_.data() + from, to - from), 0);
  }

  const ScratchFolder folder_;
  platform::PartFile file_;
  FileSink sink_{file_};
  const std::string data_ = randomBytes(3 * 1024 * 1024 + 11, 61);
};

// Parts that arrive out of order are written where they belong; the digest follows the file's
// beginning as it grows, hashing on the way what continues it and reading back the rest.
TEST_F(FileSinkTest, WritesEachPartInPlaceAndTheDigestFollowsTheBeginning) {
  const std::size_t third = data_.size() / 3;
  sink_.digest().start();
  deliver(2 * third, data_.size());  // the last part first: not hashed yet
  EXPECT_TRUE(sink_.digest().behind(1));
  deliver(0, third);
  EXPECT_FALSE(sink_.digest().behind(third));  // hashed as it passed
  EXPECT_GT(sink_.digest().hashRate(), 0);
  deliver(third, 2 * third);
  EXPECT_TRUE(sink_.digest().behind(data_.size()));
  // Caught up in slices, as the loop leaves time for it.
  sink_.catchUp(data_.size(), 1024 * 1024);
  EXPECT_TRUE(sink_.digest().behind(data_.size()));
  sink_.catchUp(data_.size(), 1024 * 1024);
  EXPECT_FALSE(sink_.digest().behind(data_.size()));
  EXPECT_EQ(contentOf(file_, data_.size()), data_);
  EXPECT_EQ(sink_.finishDigest(data_.size()), sha256Of(data_));
  // Spent: a second digest is not known.
  EXPECT_EQ(sink_.finishDigest(data_.size()), "");
}

TEST_F(FileSinkTest, AStartFromTheBeginningEmptiesTheFileAndHashesAgainOnlyWhenAsked) {
  sink_.digest().start();
  deliver(0, 1000);
  ASSERT_EQ(sink_.restart(true), 0);
  EXPECT_EQ(contentOf(file_, 1000), "");
  deliver(0, data_.size());
  EXPECT_EQ(sink_.finishDigest(data_.size()), sha256Of(data_));

  ASSERT_EQ(sink_.restart(false), 0);
  deliver(0, data_.size());
  EXPECT_EQ(contentOf(file_, data_.size()), data_);
  EXPECT_FALSE(sink_.digest().behind(1));
  EXPECT_EQ(sink_.digest().hashRate(), 0);
  EXPECT_EQ(sink_.finishDigest(data_.size()), "");  // nothing was hashed: not known
}

// A digest that is not needed (the publisher published none) hashes nothing; one whose part file
// cannot be read back gives up for the rest of the download, a start from byte 0 included.
TEST(StreamingDigestTest, StopsWhenNotNeededAndGivesUpWhatCannotBeRead) {
  const std::string data = randomBytes(100000, 62);
  StreamingDigest stopped;
  stopped.start();
  stopped.passing(0, data.data(), 5000);
  stopped.stop();
  stopped.passing(5000, data.data() + 5000, data.size() - 5000);
  EXPECT_FALSE(stopped.behind(data.size()));

  platform::PartFile unreadable;  // never created: nothing can be read back
  StreamingDigest digest;
  digest.start();
  digest.passing(5000, data.data() + 5000, 100);  // out of order: left to be read back
  EXPECT_TRUE(digest.behind(5100));
  digest.catchUp(unreadable, 5100);
  EXPECT_FALSE(digest.behind(5100));
  digest.restart(true);
  digest.passing(0, data.data(), data.size());
  EXPECT_FALSE(digest.behind(data.size()));
  const ScratchFolder folder;
  platform::PartFile file;
  ASSERT_EQ(file.create(folder / "desktop.jar"), 0);
  ASSERT_EQ(file.writeAt(data.data(), data.size(), 0), 0);
  EXPECT_EQ(digest.finish(file, data.size()), "");
}

TEST(FileSinkFailureTest, AWriteThatFailsIsReportedAndNotHashed) {
  platform::PartFile closed;
  FileSink sink(closed);
  sink.digest().start();
  EXPECT_NE(sink.write(0, "abc", 3), 0);
  EXPECT_TRUE(sink.digest().behind(3));  // the bytes never passed
}

}  // namespace
}  // namespace tollivane::download
