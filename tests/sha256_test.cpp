#include "updater/platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "tests/support/fixtures.h"
#include "updater/platform/part_file.h"

namespace tollivane {
namespace {

using ::tollivane::testing::randomBytes;
using ::tollivane::testing::ScratchFolder;

std::string sha256Of(const std::string& data) {
  platform::Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finish();
}

// The published test vectors of SHA-256.
TEST(Sha256Test, GivesTheKnownDigests) {
  EXPECT_EQ(sha256Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Of(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A download arrives in pieces of whatever size the network gives; the digest must not depend on
// where the pieces were cut.
TEST(Sha256Test, DoesNotDependOnHowTheBytesArePieced) {
  const std::string data = randomBytes(1000003, 7);
  const std::string whole = sha256Of(data);
  for (std::size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 4097, 65537, 999999}) {
    platform::Sha256 hash;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      hash.update(data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(hash.finish(), whole) << "pieces of " << piece;
  }
  platform::Sha256 withEmptyPieces;
  withEmptyPieces.update(data.data(), 0);
  withEmptyPieces.update(data.data(), data.size());
  withEmptyPieces.update(nullptr, 0);
  EXPECT_EQ(withEmptyPieces.finish(), whole);
}

TEST(Sha256Test, IsSpentOnceFinishedAndMovesWithItsState) {
  platform::Sha256 hash;
  hash.update("ab", 2);
  platform::Sha256 moved = std::move(hash);
  moved.update("c", 1);
  EXPECT_EQ(moved.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(moved.finish(), "");
  moved.update("abc", 3);
  EXPECT_EQ(moved.finish(), "");
}

// The parts of a download that arrived out of order are hashed by reading them back, in one
// stretch or in several as the finished prefix grows.
TEST(HashPartFileTest, ReadsTheDownloadBackInOneStretchOrSeveral) {
  const ScratchFolder folder;
  // Around the read block's size, so that the last block is full, short or empty.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 262144u + 17u}) {
    const std::string data = randomBytes(size, 3);
    platform::PartFile file;
    ASSERT_EQ(file.create(folder / "game.jar"), 0);
    // Written back to front, as parallel ranges may finish.
    for (std::size_t end = size; end > 0;) {
      const std::size_t start = end > 100000 ? end - 100000 : 0;
      ASSERT_EQ(file.writeAt(data.data() + start, end - start, start), 0);
      end = start;
    }
    platform::Sha256 whole;
    ASSERT_EQ(platform::hashPartFile(file, 0, size, whole), 0);
    EXPECT_EQ(whole.finish(), sha256Of(data)) << size << " bytes";
    platform::Sha256 pieces;
    ASSERT_EQ(platform::hashPartFile(file, 0, size / 3, pieces), 0);
    ASSERT_EQ(platform::hashPartFile(file, size / 3, size, pieces), 0);
    EXPECT_EQ(pieces.finish(), sha256Of(data)) << size << " bytes in two stretches";
  }
}

TEST(HashPartFileTest, FailsForAFileThatIsNotOpenOrEndsTooSoon) {
  platform::Sha256 hash;
  platform::PartFile never;
  EXPECT_NE(platform::hashPartFile(never, 0, 1, hash), 0);
  const ScratchFolder folder;
  platform::PartFile discarded;
  ASSERT_EQ(discarded.create(folder / "game.jar"), 0);
  discarded.discard();
  EXPECT_NE(platform::hashPartFile(discarded, 0, 1, hash), 0);
  platform::PartFile shorter;
  ASSERT_EQ(shorter.create(folder / "game.jar"), 0);
  ASSERT_EQ(shorter.writeAt("abc", 3, 0), 0);
  EXPECT_EQ(platform::hashPartFile(shorter, 0, 4, hash), EIO);
}

}  // namespace
}  // namespace tollivane
