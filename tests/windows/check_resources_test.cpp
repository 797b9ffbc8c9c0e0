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
    listed_ = readProgramList(PROGRAM_LIST);
    ASSERT_FALSE(listed_.empty()) << "cannot read the list of programs " << PROGRAM_LIST;
    for (const ListedProgram& listed : listed_) {
      ProgramFile program{std::string(package) + "/" + listed.file, {}};
      program.bytes = readProgram(program.path);
      ASSERT_FALSE(program.bytes.empty()) << "cannot read " << program.path;
      programs_.push_back(std::move(program));
    }
    first_ = programs_.front();
  }

  // Every program of programs/programs.txt as the package holds it, and the first of them.
  std::vector<ListedProgram> listed_;
  std::vector<ProgramFile> programs_;
  ProgramFile first_;
};

TEST_F(CheckResourcesTest, PassesEveryPackagedProgram) {
  EXPECT_EQ(checkPrograms(programs_, listed_, PROGRAM_VERSION), "");
}

TEST_F(CheckResourcesTest, RefusesABrokenIconGroup) {
  // The icon group's header and its one entry: one picture, 64x64, 32 bits per pixel.
  const long group = find(first_.bytes, std::string("\0\0\1\0\1\0\x40\x40\0\0\1\0\x20\0", 14));
  ASSERT_GE(group, 0) << "no 64x64 icon group in the first program";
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
    ProgramFile copy = first_;
    copy.bytes[group + broken.offset] = broken.value;
    EXPECT_NE(checkPrograms({copy}, listed_, PROGRAM_VERSION).find(broken.complaint),
              std::string::npos)
        << checkPrograms({copy}, listed_, PROGRAM_VERSION);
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
    ProgramFile copy = first_;
    const long at = find(copy.bytes, broken.text);
    ASSERT_GE(at, 0) << "the manifest lacks " << broken.text;
    const std::string changed = broken.changed;
    std::copy(changed.begin(), changed.end(), copy.bytes.begin() + at);
    EXPECT_NE(checkPrograms({copy}, listed_, PROGRAM_VERSION).find(broken.complaint),
              std::string::npos)
        << checkPrograms({copy}, listed_, PROGRAM_VERSION);
  }
}

TEST_F(CheckResourcesTest, RefusesWrongInputs) {
  // One program under another's name carries the wrong description; under a name the list does
  // not hold it is none of ours.
  ASSERT_GE(listed_.size(), 2u) << "a program is renamed as another of the list";
  ProgramFile renamed = first_;
  renamed.path = "renamed/" + listed_.back().file;
  ProgramFile unlisted = first_;
  unlisted.path = "renamed/other-updater.exe";
  // The data directory of the resource table (the third of the optional header's directories)
  // emptied: a program without resources.
  ProgramFile bare = first_;
  const std::size_t header = bare.bytes[0x3C] | bare.bytes[0x3D] << 8;
  std::fill_n(bare.bytes.begin() + header + 24 + 112 + 8 * 2, 8, 0);
  const struct {
    std::vector<ProgramFile> programs;
    std::string version;
    const char* complaint;
  } cases[] = {
      {{first_, first_}, PROGRAM_VERSION, "same picture"},
      {{first_}, "9.8.7", "do not say 9.8.7"},
      {{renamed}, PROGRAM_VERSION, "FileDescription"},
      {{unlisted}, PROGRAM_VERSION, "not a program of ours"},
      {{bare}, PROGRAM_VERSION, "no resource table"},
  };
  for (const auto& wrong : cases) {
    SCOPED_TRACE(wrong.complaint);
    const std::string fault = checkPrograms(wrong.programs, listed_, wrong.version);
    EXPECT_NE(fault.find(wrong.complaint), std::string::npos) << fault;
  }
}

}  // namespace
}  // namespace tollivane::windows
