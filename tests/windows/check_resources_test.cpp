// The check of the Windows programs' resources must see the faults it is there for: copies of the
// packaged programs with one field of the icon group, one word of the manifest or one header
// changed, and wrong inputs. Reads the package named by TOLLIVANE_WINDOWS_PACKAGE (the folder
// dist/windows that scripts/windows/build.sh makes); skips without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/windows/resource_check.h"

namespace tollivane::windows {
namespace {

Bytes readProgram(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Where `pattern` first stands in `bytes`, or -1.
long find(const Bytes& bytes, const std::string& pattern) {
  const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
  return at == bytes.end() ? -1 : static_cast<long>(at - bytes.begin());
}

class CheckResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* package = std::getenv("TOLLIVANE_WINDOWS_PACKAGE");
    if (package == nullptr) GTEST_SKIP() << "TOLLIVANE_WINDOWS_PACKAGE names no Windows package";
    release_ = {std::string(package) + "/release-updater.exe", {}};
    edge_ = {std::string(package) + "/edge-updater.exe", {}};
    release_.bytes = readProgram(release_.path);
    edge_.bytes = readProgram(edge_.path);
    ASSERT_FALSE(release_.bytes.empty()) << "cannot read " << release_.path;
    ASSERT_FALSE(edge_.bytes.empty()) << "cannot read " << edge_.path;
  }

  ProgramFile release_, edge_;
};

TEST_F(CheckResourcesTest, PassesBothPackagedPrograms) {
  EXPECT_EQ(checkPrograms({release_, edge_}, PROGRAM_VERSION), "");
}

TEST_F(CheckResourcesTest, RefusesABrokenIconGroup) {
  // The icon group's header and its one entry: one picture, 64x64, 32 bits per pixel.
  const long group = find(release_.bytes, std::string("\0\0\1\0\1\0\x40\x40\0\0\1\0\x20\0", 14));
  ASSERT_GE(group, 0) << "no 64x64 icon group in the release program";
  const struct {
    int offset;
    std::uint8_t value;
    const char* complaint;
  } cases[] = {
      {4, 0x02, "holds 2 pictures"},
      {6, 0x20, "32x64"},
      {12, 0x18, "at 24 bits per pixel"},
  };
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.complaint);
    ProgramFile copy = release_;
    copy.bytes[group + broken.offset] = broken.value;
    EXPECT_NE(checkPrograms({copy}, PROGRAM_VERSION).find(broken.complaint), std::string::npos)
        << checkPrograms({copy}, PROGRAM_VERSION);
  }
}

TEST_F(CheckResourcesTest, RefusesABrokenManifest) {
  const struct {
    const char* text;
    const char* changed;
    const char* complaint;
  } cases[] = {
      {"level=\"asInvoker\"", "level=\"asInvokeX\"", "does not ask to run asInvoker"},
      {"{35138b9a-", "{35138b9b-", "does not list Windows 7"},
      {"{8e0f7a12-", "{8e0f7a13-", "does not list Windows 10 and 11"},
      {">true</longPathAware>", ">fals</longPathAware>", "is not longPathAware"},
  };
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.complaint);
    ProgramFile copy = release_;
    const long at = find(copy.bytes, broken.text);
    ASSERT_GE(at, 0) << "the manifest lacks " << broken.text;
    const std::string changed = broken.changed;
    std::copy(changed.begin(), changed.end(), copy.bytes.begin() + at);
    EXPECT_NE(checkPrograms({copy}, PROGRAM_VERSION).find(broken.complaint), std::string::npos)
        << checkPrograms({copy}, PROGRAM_VERSION);
  }
}

TEST_F(CheckResourcesTest, RefusesWrongInputs) {
  // One program under the other's name carries the wrong description.
  ProgramFile renamed = release_;
  renamed.path = "renamed/edge-updater.exe";
  // The data directory of the resource table (the third of the optional header's directories)
  // emptied: a program without resources.
  ProgramFile bare = release_;
  const std::size_t header = bare.bytes[0x3C] | bare.bytes[0x3D] << 8;
  std::fill_n(bare.bytes.begin() + header + 24 + 112 + 8 * 2, 8, 0);
  const struct {
    std::vector<ProgramFile> programs;
    std::string version;
    const char* complaint;
  } cases[] = {
      {{release_, release_}, PROGRAM_VERSION, "same picture"},
      {{release_}, "9.8.7", "do not say 9.8.7"},
      {{renamed}, PROGRAM_VERSION, "FileDescription"},
      {{bare}, PROGRAM_VERSION, "no resource table"},
  };
  for (const auto& wrong : cases) {
    SCOPED_TRACE(wrong.complaint);
    const std::string fault = checkPrograms(wrong.programs, wrong.version);
    EXPECT_NE(fault.find(wrong.complaint), std::string::npos) << fault;
  }
}

}  // namespace
}  // namespace tollivane::windows
