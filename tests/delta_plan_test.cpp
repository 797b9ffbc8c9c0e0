// The plan of an update that reuses the installed build's unchanged entries: what a request
// costs, the first requests, which entries match, which bytes are fetched and which copied, and
// that following the plan rebuilds the new build byte for byte. Pure rules as tables; the builds
// are zip pairs the tests write, the installed one read from the disk.
#include "updater/delta/delta_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/delta_runs.h"
#include "tests/support/fixtures.h"
#include "tests/support/zip_writer.h"
#include "updater/delta/installed_build.h"
#include "updater/delta/tail_read.h"
#include "updater/platform/installed_file.h"

namespace tollivane::delta {

void PrintTo(const ByteRange& range, std::ostream* out) {
  *out << "[" << range.from << ", " << range.to << ")";
}

namespace {

using testing::Descriptor;
using testing::writeZip;
using testing::ZipLayout;
using testing::ZipMember;
using testing::zipMember;

constexpr std::uint64_t kKiB = 1024;
constexpr double kMiB = 1024.0 * 1024.0;

TEST(DeltaPlanTest, ARequestCostsWhatItsRoundTripCouldHaveBrought) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinite = std::numeric_limits<double>::infinity();
  const struct {
    LinkCosts costs;
    std::uint64_t cost;
  } cases[] = {
      {{0, 0}, 64 * kKiB},                  // nothing measured yet
      {{kMiB, 0}, 64 * kKiB},               // loopback
      {{kMiB, 0.050}, 64 * kKiB},           // 52 KiB and the heads: the floor
      {{kMiB, 0.150}, 157286 + 1024},       // 1 MiB/s, 150 ms
      {{8 * kMiB, 0.150}, 1258291 + 1024},  // 8 MiB/s, 150 ms
      {{2 * kMiB, 0.050}, 104857 + 1024},   // 2 MiB/s, 50 ms
      {{nan, 0.050}, 64 * kKiB},            // no number is the least
      {{kMiB, -1}, 64 * kKiB},
      {{infinite, 0.050}, 64 * kKiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestCost(c.costs), c.cost)
        << c.costs.bytesPerSecond << " B/s, " << c.costs.roundTripSeconds << " s";
  }
}

// The tail is one bounded range from the published size: the end record behind the longest
// comment at the least, the installed build's directory and some more at best, the whole build
// when it is smaller. The directory's rest, if any, is a second bounded range.
TEST(DeltaPlanTest, TheFirstRequestsAreBoundedRangesFromThePublishedSize) {
  const struct {
    std::uint64_t size;
    std::uint64_t expectedTail;
    ByteRange tail;
  } tails[] = {
      {100'000'000, 0, {100'000'000 - kEndSearchSpan, 100'000'000}},
      {100'000'000, 8000, {100'000'000 - kEndSearchSpan, 100'000'000}},
      {100'000'000, 400'000, {100'000'000 - 454'096, 100'000'000}},
      {30'000, 400'000, {0, 30'000}},
      {0, 0, {0, 0}},
  };
  for (const auto& c : tails) {
    EXPECT_EQ(tailRead(c.size, c.expectedTail), c.tail) << c.size << ", " << c.expectedTail;
  }

  EndRecord end;
  end.directoryOffset = 1000;
  end.directorySize = 500;
  EXPECT_EQ(directoryRead(end, 1000), std::nullopt);
  EXPECT_EQ(directoryRead(end, 900), std::nullopt);
  EXPECT_EQ(directoryRead(end, 1200), (ByteRange{1000, 1200}));
  EXPECT_EQ(directoryRead(end, 2000), (ByteRange{1000, 1500}));
  end.directorySize = 0;
  EXPECT_EQ(directoryRead(end, 2000), std::nullopt);
}

// The bytes an update holds come in any order, from the network and the installed build at once,
// and a range may arrive twice: each byte counts once, and the prefix is what the digest may hash.
TEST(DeltaPlanTest, HeldBytesCountOnceWhateverTheirOrder) {
  HeldRanges held;
  const struct {
    ByteRange added;
    std::uint64_t newBytes;
    std::vector<ByteRange> runs;
    std::uint64_t prefix;
  } steps[] = {
      {{100, 200}, 100, {{100, 200}}, 0},
      {{300, 400}, 100, {{100, 200}, {300, 400}}, 0},
      {{150, 350}, 100, {{100, 400}}, 0},  // fills the gap, overlapping both
      {{400, 450}, 50, {{100, 450}}, 0},   // adjacent: one run
      {{120, 130}, 0, {{100, 450}}, 0},    // held already
      {{0, 100}, 100, {{0, 450}}, 450},    // the prefix reaches the run
      {{500, 500}, 0, {{0, 450}}, 450},    // empty
      {{460, 470}, 10, {{0, 450}, {460, 470}}, 450},
      {{0, 1000}, 540, {{0, 1000}}, 1000},  // over everything
  };
  std::uint64_t total = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.added.from);
    EXPECT_EQ(held.add(step.added), step.newBytes);
    total += step.newBytes;
    EXPECT_EQ(held.ranges(), step.runs);
    EXPECT_EQ(held.prefix(), step.prefix);
    EXPECT_EQ(held.total(), total);
  }
  HeldRanges some;
  some.add({100, 200});
  some.add({300, 400});
  EXPECT_TRUE(some.holds({100, 200}));
  EXPECT_TRUE(some.holds({150, 160}));
  EXPECT_TRUE(some.holds({500, 500}));
  EXPECT_FALSE(some.holds({150, 350}));
  EXPECT_FALSE(some.holds({99, 150}));
  EXPECT_FALSE(some.holds({350, 401}));
  EXPECT_EQ(some.runBefore(400), 300u);
  EXPECT_EQ(some.runBefore(350), 300u);
  EXPECT_EQ(some.runBefore(300), 300u);  // the byte before is not held
  EXPECT_EQ(some.runBefore(250), 250u);
  some.clear();
  EXPECT_EQ(some.total(), 0u);
  EXPECT_FALSE(some.holds({100, 101}));
}

ZipEntry entry(const std::string& name, std::uint64_t offset, std::uint64_t compressed,
               std::uint64_t roomEnd, std::uint16_t flags = 0) {
  ZipEntry e;
  e.name = name;
  e.crc32 = 0x1234;
  e.method = 8;
  e.flags = flags;
  e.compressedSize = compressed;
  e.uncompressedSize = compressed * 3;
  e.localHeaderOffset = offset;
  e.roomEnd = roomEnd;
  return e;
}

TEST(DeltaPlanTest, EntriesMatchOnNameCrcMethodAndSizesAlone) {
  CentralDirectory installed;
  installed.entries = {entry("same", 0, 100, 1000), entry("twice", 1000, 100, 2000),
                       entry("twice", 2000, 200, 3000), entry("locked", 3000, 100, 4000, 0x0001),
                       entry("empty", 4000, 0, 5000)};
  installed.entries[1].crc32 = 0x9999;
  const auto changed = [](ZipEntry e, void (*change)(ZipEntry&)) {
    change(e);
    return e;
  };
  CentralDirectory fresh;
  fresh.entries = {
      // Timestamps, extra fields, offsets and the flags that shape nothing are not compared.
      changed(entry("same", 5000, 100, 9000), [](ZipEntry& e) { e.extraLength = 28; }),
      changed(entry("same", 9000, 100, 9500), [](ZipEntry& e) { e.crc32 = 1; }),
      changed(entry("same", 9500, 100, 9900), [](ZipEntry& e) { e.method = 0; }),
      changed(entry("same", 9900, 100, 10900), [](ZipEntry& e) { e.compressedSize = 101; }),
      changed(entry("same", 10900, 100, 11900), [](ZipEntry& e) { e.uncompressedSize = 1; }),
      changed(entry("Same", 11900, 100, 12900), [](ZipEntry&) {}),
      // Of two installed entries of one name, the one with the same data.
      entry("twice", 12900, 200, 13900, 0x0808),
      entry("locked", 13900, 100, 14900, 0x0001),
      entry("locked", 14900, 100, 15900),
      entry("empty", 15900, 0, 16900),
      entry("new", 16900, 100, 17900),
  };
  const std::vector<std::optional<std::size_t>> expected = {
      0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      2, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(matchEntries(installed, fresh), expected);
}

// A new build laid out by hand: a large entry to reuse, a changed one, one to reuse with a data
// descriptor, and the directory.
CentralDirectory handMadeBuild() {
  CentralDirectory build;
  build.fileSize = 10'000'000;
  build.end.directoryOffset = 8'000'120;
  build.entries = {
      // A header of exactly its fixed part and name (33 bytes), then 4,000,000 bytes of data.
      entry("big", 0, 4'000'000, 4'000'033),
      entry("changed", 4'000'033, 1'000'000, 5'000'070),
      // A header of 38 bytes (34 and a 4-byte extra field), the data, a 12-byte descriptor.
      entry("desc", 5'000'070, 3'000'000, 8'000'120, 0x0008),
  };
  return build;
}

TEST(DeltaPlanTest, FetchesHeadersChangesAndTheDirectoryAndCopiesTheRest) {
  const CentralDirectory build = handMadeBuild();
  const std::vector<std::optional<std::uint64_t>> reusable = {1000, std::nullopt, 2000};
  const std::uint64_t end = build.fileSize;
  const LinkCosts slow{kMiB, 0.050};
  // The head is fetched to the end of the header and 64 bytes of data; the descriptor's entry is
  // copied up to where its data would end after the shortest header.
  const PendingCopy kBig{{97, 4'000'033}, 0, 0, 97, 1000, 64};
  const PendingCopy kDesc{{5'000'172, 8'000'104}, 2, 5'000'070, 5'000'172, 2000, 68};
  const auto withTo = [](PendingCopy copy, ByteRange to) {
    copy.to = to;
    return copy;
  };
  const struct {
    const char* what;
    std::vector<std::optional<std::uint64_t>> reusable;
    std::vector<ByteRange> held;
    LinkCosts costs;
    std::vector<ByteRange> fetch;
    std::vector<PendingCopy> copies;
    bool worthIt;
  } cases[] = {
      {"every head and the changes",
       reusable,
       {},
       slow,
       {{0, 97}, {4'000'033, 5'000'172}, {8'000'104, end}},
       {kBig, kDesc},
       true},
      {"what the tail brought is not fetched again",
       reusable,
       {{9'000'000, end}},
       slow,
       {{0, 97}, {4'000'033, 5'000'172}, {8'000'104, 9'000'000}},
       {kBig, kDesc},
       true},
      {"nor copied",
       reusable,
       {{7'990'000, end}},
       slow,
       {{0, 97}, {4'000'033, 5'000'172}},
       {kBig, withTo(kDesc, {5'000'172, 7'990'000})},
       true},
      {"a gap of held bytes cheaper than a request is fetched again",
       reusable,
       {{8'000'200, 8'000'300}},
       slow,
       {{0, 97}, {4'000'033, 5'000'172}, {8'000'104, end}},
       {kBig, kDesc},
       true},
      {"nothing to reuse: not worth it", {}, {}, slow, {{0, end}}, {}, false},
      {"the first entry alone: 60 % fetched in two requests",
       {1000, std::nullopt, std::nullopt},
       {},
       slow,
       {{0, 97}, {4'000'033, end}},
       {kBig},
       true},
      {"the last alone: 70 % and more with the requests",
       {std::nullopt, std::nullopt, 2000},
       {},
       slow,
       {{0, 5'000'172}, {8'000'104, end}},
       {kDesc},
       false},
      {"a round trip at 8 MiB/s that costs more than the last entry: it is fetched, and the "
       "rest is not worth two such requests",
       reusable,
       {},
       {8 * kMiB, 0.4},
       {{0, 97}, {4'000'033, end}},
       {kBig},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DeltaPlan plan = planDelta(build, c.reusable, c.held, requestCost(c.costs));
    EXPECT_EQ(plan.fetch, c.fetch);
    ASSERT_EQ(plan.copies.size(), c.copies.size());
    std::uint64_t fetched = 0;
    std::uint64_t copied = 0;
    for (const ByteRange& range : c.fetch) fetched += range.size();
    for (std::size_t i = 0; i < c.copies.size(); ++i) {
      EXPECT_EQ(plan.copies[i].to, c.copies[i].to);
      EXPECT_EQ(plan.copies[i].entry, c.copies[i].entry);
      EXPECT_EQ(plan.copies[i].headerOffset, c.copies[i].headerOffset);
      EXPECT_EQ(plan.copies[i].headEnd, c.copies[i].headEnd);
      EXPECT_EQ(plan.copies[i].installedData, c.copies[i].installedData);
      EXPECT_EQ(plan.copies[i].checkLength, c.copies[i].checkLength);
      copied += c.copies[i].to.size();
    }
    EXPECT_EQ(plan.fetchBytes, fetched);
    EXPECT_EQ(plan.copyBytes, copied);
    EXPECT_EQ(plan.worthIt, c.worthIt);
  }
}

// Small entries between changed ones cost less than the request that skipping them takes.
TEST(DeltaPlanTest, AReusableEntryTooSmallToBeWorthAGapIsFetched) {
  CentralDirectory build;
  build.fileSize = 1'000'000;
  build.end.directoryOffset = 650'093;
  build.entries = {entry("a", 0, 100'000, 100'031), entry("b", 100'031, 50'000, 150'062),
                   entry("c", 150'062, 500'000, 650'093)};
  const std::vector<std::optional<std::uint64_t>> reusable = {std::nullopt, 7, 50'007};
  const DeltaPlan plan = planDelta(build, reusable, {}, requestCost({kMiB, 0}));
  EXPECT_EQ(plan.fetch, (std::vector<ByteRange>{{0, 150'157}, {650'093, 1'000'000}}));
  ASSERT_EQ(plan.copies.size(), 1u);
  EXPECT_EQ(plan.copies[0].to, (ByteRange{150'157, 650'093}));
  EXPECT_EQ(plan.copies[0].entry, 2u);
  // Where half a megabyte goes by in a round trip, the large one is not worth it either.
  const DeltaPlan far = planDelta(build, reusable, {}, requestCost({8 * kMiB, 0.150}));
  EXPECT_EQ(far.fetch, (std::vector<ByteRange>{{0, 1'000'000}}));
  EXPECT_TRUE(far.copies.empty());
  EXPECT_FALSE(far.worthIt);
}

// A copy's source is where the header, once held, puts the data, once the data's first bytes
// have shown the same as the installed entry's; a header that contradicts the directory, or other
// first bytes, leave the copy's bytes to be fetched.
TEST(DeltaPlanTest, ACopyResolvesAgainstItsHeadAsHeld) {
  testing::Bytes bytes(11);
  std::vector<ZipMember> members = {zipMember("first.bin", bytes.noise(200'000), 0),
                                    zipMember("second.png", bytes.noise(300'000))};
  members[1].localExtra = std::string(20, 'x');
  members[1].centralExtra = std::string(4, 'y');
  std::vector<std::uint64_t> dataOffsets;
  const std::string build = writeZip(members, {}, &dataOffsets);
  EndRecord end;
  CentralDirectory directory;
  ASSERT_EQ(findEndRecord({0, build}, build.size(), end), ZipVerdict::kReadable);
  ASSERT_EQ(readCentralDirectory({0, build}, end, build.size(), directory), ZipVerdict::kReadable);
  const DeltaPlan plan = planDelta(directory, {100, 500'000}, {}, 64 * kKiB);
  ASSERT_EQ(plan.copies.size(), 2u);
  const PendingCopy& copy = plan.copies[1];
  const ZipEntry& entry = directory.entries[1];
  // The longest header its room allows is the real one: the head runs 64 bytes into the data,
  // and the copy ends where the data would end after the shortest header, 20 bytes before its
  // real end.
  const std::uint64_t data = dataOffsets[1];
  EXPECT_EQ(copy.headEnd, data + 64);
  EXPECT_EQ(copy.to, (ByteRange{data + 64, data + members[1].data.size() - 20}));
  EXPECT_EQ(copy.checkLength, 84u);
  const HeldBytes head{copy.headerOffset, std::string_view(build).substr(
                                              copy.headerOffset, copy.headEnd - copy.headerOffset)};
  const std::string sameStart = members[1].data.substr(0, 84);
  ByteRange source;
  ASSERT_EQ(resolveCopy(copy, entry, head, sameStart, source), CopyVerdict::kCopy);
  EXPECT_EQ(source, (ByteRange{500'064, 500'064 + copy.to.size()}));

  std::string otherStart = sameStart;
  otherStart[63] ^= 1;
  EXPECT_EQ(resolveCopy(copy, entry, head, otherStart, source), CopyVerdict::kFetch);
  // Only the bytes fetched are compared.
  otherStart = sameStart;
  otherStart[64] ^= 1;
  EXPECT_EQ(resolveCopy(copy, entry, head, otherStart, source), CopyVerdict::kCopy);
  EXPECT_EQ(resolveCopy(copy, entry, {head.at, head.data.substr(0, head.data.size() - 1)},
                        sameStart, source),
            CopyVerdict::kShort);
  EXPECT_EQ(resolveCopy(copy, entry, head, sameStart.substr(0, 63), source), CopyVerdict::kShort);
  std::string otherName(head.data);
  otherName[30] = 'S';
  EXPECT_EQ(resolveCopy(copy, entry, {head.at, otherName}, sameStart, source), CopyVerdict::kFetch);
  // A header 20 bytes shorter than the room leaves for it, as with a gap after the data: the data
  // begins 20 bytes earlier, the copy inside it all the same, and 84 bytes are compared.
  std::string shorter(head.data);
  shorter[28] = 0;
  const std::string shiftedStart = std::string(20, 'x') + sameStart.substr(0, 64);
  ASSERT_EQ(resolveCopy(copy, entry, {head.at, shorter}, shiftedStart, source), CopyVerdict::kCopy);
  EXPECT_EQ(source, (ByteRange{500'084, 500'084 + copy.to.size()}));
  EXPECT_EQ(resolveCopy(copy, entry, {head.at, shorter}, sameStart, source), CopyVerdict::kFetch);
}

// --- Pairs of builds -------------------------------------------------------------------------

// The entries of the test builds: large ones worth copying, small ones between them.
std::vector<ZipMember> testBuild(int level = 6, Descriptor descriptor = Descriptor::kNone) {
  testing::Bytes bytes(21);
  std::vector<ZipMember> members;
  const auto add = [&](const std::string& name, const std::string& content) {
    members.push_back(zipMember(name, content, name.back() == 'g' ? 0 : level));
    if (members.back().method != 0) members.back().descriptor = descriptor;
  };
  add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n");
  add("music/theme.ogg", bytes.noise(400'000));
  for (int i = 0; i < 4; ++i) add("game/Class" + std::to_string(i) + ".class", bytes.code(6000));
  add("sprites/atlas.png", bytes.noise(300'000));
  add("natives/libgame.so", bytes.code(250'000) + bytes.noise(250'000));
  add("sprites/atlas2.png", bytes.noise(200'000));
  for (int i = 4; i < 30; ++i) add("game/Class" + std::to_string(i) + ".class", bytes.code(9000));
  // Larger than the first request's tail, which then ends inside it.
  add("sounds/ending.ogg", bytes.noise(100'000));
  return members;
}

// Every entry's time stamp moved on, as each new build does.
std::vector<ZipMember> retimed(std::vector<ZipMember> members) {
  for (ZipMember& member : members) member.dosTime += 0x00010203;
  return members;
}

// What a pair is expected to give: which new entries are copied, each from `skipped` bytes after
// its data begins up to `trimmed` bytes before its data ends (see PendingCopy).
struct Expected {
  std::vector<std::string> copied;
  bool worthIt = true;
};

class DeltaPairTest : public ::testing::Test {
 protected:
  // Writes `installed` to the disk, plans the update to `fresh` and applies the plan. Checks that
  // the plan rebuilds `fresh` byte for byte, that exactly the entries `expected` names are copied
  // (from where their data begins, after the longest header their room allows, to where it ends
  // after the shortest), and that everything else is fetched.
  void check(const std::string& installed, const std::string& fresh,
             const std::vector<std::uint64_t>& dataOffsets, const Expected& expected,
             const LinkCosts& costs = {kMiB, 0.050}) {
    testing::writeFile(folder_ / "installed.jar", installed);
    run_ = testing::planRun(folder_ / "installed.jar", fresh, costs);
    ASSERT_EQ(run_.installed, ZipVerdict::kReadable);
    ASSERT_EQ(run_.fresh, ZipVerdict::kReadable);
    EXPECT_EQ(run_.plan.worthIt, expected.worthIt);

    std::vector<ByteRange> copies;
    std::vector<std::string> names;
    for (const PendingCopy& copy : run_.plan.copies) {
      const ZipEntry& entry = run_.directory.entries[copy.entry];
      if (names.empty() || names.back() != entry.name) names.push_back(entry.name);
      copies.push_back(copy.to);
    }
    EXPECT_EQ(names, expected.copied);
    std::vector<ByteRange> expectedCopies;
    for (std::size_t i = 0; i < run_.directory.entries.size(); ++i) {
      const ZipEntry& entry = run_.directory.entries[i];
      if (std::find(expected.copied.begin(), expected.copied.end(), entry.name) ==
          expected.copied.end()) {
        continue;
      }
      LocalHeader header;
      ASSERT_EQ(readLocalHeader({0, fresh}, entry.localHeaderOffset, header),
                ZipVerdict::kReadable);
      const std::uint64_t data = dataOffsets[i];
      const std::uint64_t room = entry.roomEnd - entry.localHeaderOffset;
      const std::uint64_t longest =
          room - entry.compressedSize - (entry.hasDataDescriptor() ? 12 : 0);
      expectedCopies.push_back({entry.localHeaderOffset + longest + kCheckedBytes,
                                data + entry.compressedSize - header.extraLength});
    }
    EXPECT_EQ(copies, subtract(expectedCopies, run_.held));
    // Everything else is fetched (or was held).
    std::vector<ByteRange> rest = subtract({{0, fresh.size()}}, expectedCopies);
    EXPECT_EQ(subtract(run_.plan.fetch, run_.held), subtract(rest, run_.held));

    const testing::Assembly assembly = testing::assemble(installed, fresh, run_);
    EXPECT_EQ(assembly.problem, "");
    EXPECT_EQ(assembly.fetchedCopies, 0u);
    EXPECT_TRUE(assembly.bytes == fresh) << "the assembled build differs from the new one";
  }

  testing::ScratchFolder folder_;
  testing::DeltaRun run_;
};

const std::vector<std::string> kLargeEntries = {"music/theme.ogg", "sprites/atlas.png",
                                                "natives/libgame.so", "sprites/atlas2.png",
                                                "sounds/ending.ogg"};

TEST_F(DeltaPairTest, EveryTimestampChanged) {
  const std::vector<ZipMember> old = testBuild();
  std::vector<std::uint64_t> offsets;
  const std::string fresh = writeZip(retimed(old), {}, &offsets);
  check(writeZip(old), fresh, offsets, {kLargeEntries});
  // Each large entry's header with the small entries around it, up to the tail that brought the
  // directory.
  EXPECT_EQ(run_.plan.fetch.size(), 5u);
}

TEST_F(DeltaPairTest, TheSameBuildAgainFetchesOnlyHeadersAndTheDirectory) {
  std::vector<std::uint64_t> offsets;
  const std::string build = writeZip(testBuild(), {}, &offsets);
  check(build, build, offsets, {kLargeEntries});
}

// Entries changed and added: everything after them moved, and is found all the same.
TEST_F(DeltaPairTest, AFewEntriesChangedOrAdded) {
  const std::vector<ZipMember> old = testBuild();
  std::vector<ZipMember> next = retimed(old);
  testing::Bytes bytes(99);
  next[1] = zipMember("music/theme.ogg", bytes.noise(410'000), 0);
  next.insert(next.begin() + 3, zipMember("game/NewClass.class", bytes.code(120'000)));
  next.insert(next.begin() + 8, zipMember("sprites/new.png", bytes.noise(100'000)));
  next[5] = zipMember(next[5].name, bytes.code(6000));
  std::vector<std::uint64_t> offsets;
  const std::string fresh = writeZip(next, {}, &offsets);
  check(writeZip(old), fresh, offsets,
        {{"sprites/atlas.png", "natives/libgame.so", "sprites/atlas2.png", "sounds/ending.ogg"}});
}

TEST_F(DeltaPairTest, DataDescriptorsWithAndWithoutSignature) {
  for (const Descriptor descriptor : {Descriptor::kSigned, Descriptor::kUnsigned}) {
    SCOPED_TRACE(descriptor == Descriptor::kSigned ? "signed" : "unsigned");
    const std::vector<ZipMember> old = testBuild(6, descriptor);
    std::vector<std::uint64_t> offsets;
    const std::string fresh = writeZip(retimed(old), {}, &offsets);
    check(writeZip(old), fresh, offsets, {kLargeEntries});
  }
  // Descriptors on one side only: the data is the same, and so is reused.
  std::vector<std::uint64_t> offsets;
  const std::string fresh = writeZip(retimed(testBuild(6, Descriptor::kSigned)), {}, &offsets);
  check(writeZip(testBuild(6, Descriptor::kNone)), fresh, offsets, {kLargeEntries});
}

TEST_F(DeltaPairTest, AnotherCompressionLevelLeavesNothingButStoredEntriesToReuse) {
  std::vector<std::uint64_t> offsets;
  const std::string fresh = writeZip(retimed(testBuild(9)), {}, &offsets);
  // The stored ones (music, sprites) are the same bytes; the deflated ones are not.
  check(writeZip(testBuild(1)), fresh, offsets,
        {{"music/theme.ogg", "sprites/atlas.png", "sprites/atlas2.png", "sounds/ending.ogg"}});

  // With every entry deflated, nothing is left.
  std::vector<ZipMember> deflated = testBuild(1);
  std::vector<ZipMember> recompressed = testBuild(9);
  testing::Bytes bytes(5);
  for (std::size_t i = 0; i < deflated.size(); ++i) {
    if (deflated[i].method == 0) {
      const std::string content = bytes.code(100'000);
      deflated[i] = zipMember(deflated[i].name, content, 1);
      recompressed[i] = zipMember(deflated[i].name, content, 9);
    }
  }
  const std::string other = writeZip(recompressed, {}, &offsets);
  check(writeZip(deflated), other, offsets, {{}, false});
  EXPECT_TRUE(run_.plan.copies.empty());
}

// Incompressible data deflated at another level can keep its size and CRC-32, and so match, while
// its stored blocks are cut elsewhere: the first bytes of the data, fetched with the head, show it,
// and the entry is fetched after all.
TEST_F(DeltaPairTest, IncompressibleDataDeflatedAtAnotherLevelIsFetchedWhenItsFirstBytesDiffer) {
  testing::Bytes bytes(8);
  std::vector<ZipMember> fast;
  std::vector<ZipMember> best;
  for (int i = 0; i < 4; ++i) {
    const std::string content = bytes.noise(300'000);
    fast.push_back(zipMember("sounds/" + std::to_string(i) + ".ogg", content, 1));
    best.push_back(zipMember("sounds/" + std::to_string(i) + ".ogg", content, 6));
    ASSERT_EQ(fast.back().data.size(), best.back().data.size());
    ASSERT_NE(fast.back().data, best.back().data);
  }
  const std::string installed = writeZip(fast);
  const std::string fresh = writeZip(retimed(best));
  testing::writeFile(folder_ / "installed.jar", installed);
  run_ = testing::planRun(folder_ / "installed.jar", fresh, {kMiB, 0.050});
  ASSERT_EQ(run_.plan.copies.size(), 4u);
  const testing::Assembly assembly = testing::assemble(installed, fresh, run_);
  EXPECT_EQ(assembly.problem, "");
  EXPECT_EQ(assembly.fetchedCopies, 4u);
  EXPECT_EQ(assembly.fetchedCopyBytes, run_.plan.copyBytes);
  EXPECT_TRUE(assembly.bytes == fresh);
}

// Info-ZIP's time stamps: longer in the local header than in the central one, and different in
// the new build from the installed one.
TEST_F(DeltaPairTest, LocalExtraFieldsUnlikeTheCentralOnes) {
  const auto stamped = [](std::vector<ZipMember> members, std::uint32_t time) {
    for (ZipMember& member : members) {
      member.localExtra = testing::localTimestampExtra(time, time + 60);
      member.centralExtra = testing::centralTimestampExtra(time);
    }
    return members;
  };
  std::vector<std::uint64_t> offsets;
  const std::string fresh = writeZip(stamped(retimed(testBuild()), 1'800'000'000), {}, &offsets);
  check(writeZip(stamped(testBuild(), 1'700'000'000)), fresh, offsets, {kLargeEntries});
  // Local extra fields on one side only.
  check(writeZip(testBuild()), fresh, offsets, {kLargeEntries});
}

// Where the target is missing, the other edition's build in the same folder may seed the update:
// another build of the same game, whose code differs and whose media and natives are the same.
TEST_F(DeltaPairTest, TheOtherEditionsBuildSeedsWhatItShares) {
  std::vector<ZipMember> otherEdition = testBuild();
  testing::Bytes bytes(77);
  for (ZipMember& member : otherEdition) {
    if (member.name.rfind("game/", 0) == 0) member = zipMember(member.name, bytes.code(9000));
  }
  otherEdition.insert(otherEdition.begin() + 1, zipMember("edge/Banner.class", bytes.code(3000)));
  std::vector<std::uint64_t> offsets;
  const std::string fresh = writeZip(retimed(testBuild()), {}, &offsets);
  check(writeZip(otherEdition), fresh, offsets, {kLargeEntries});
}

// A launcher stub before the first entry and a comment after the end record are the new build's
// own bytes, fetched.
TEST_F(DeltaPairTest, AStubAndACommentAreFetched) {
  std::vector<std::uint64_t> offsets;
  const std::string fresh =
      writeZip(retimed(testBuild()),
               {"#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n", "Tollivane edge build 127"}, &offsets);
  check(writeZip(testBuild(), {"", "Tollivane edge build 126"}), fresh, offsets, {kLargeEntries});
  EXPECT_EQ(run_.plan.fetch.front().from, 0u);
}

// A directory larger than the first request's tail takes a second bounded request.
TEST_F(DeltaPairTest, ALargerDirectoryTakesASecondRequest) {
  const std::vector<ZipMember> old = testBuild();
  std::vector<ZipMember> next = retimed(old);
  testing::Bytes bytes(3);
  for (int i = 0; i < 1500; ++i) {
    next.push_back(
        zipMember("assets/lang/strings_" + std::to_string(i) + ".properties" + std::string(20, 'x'),
                  bytes.code(40)));
  }
  std::vector<std::uint64_t> offsets;
  const std::string fresh = writeZip(next, {}, &offsets);
  check(writeZip(old), fresh, offsets, {kLargeEntries});
  EXPECT_EQ(run_.directoryRequests, 2);
}

TEST_F(DeltaPairTest, ZipsThatCannotBeReadAreDownloadedWhole) {
  const std::string good = writeZip(testBuild());
  const struct {
    const char* what;
    std::string installed;
    std::string fresh;
    ZipVerdict installedVerdict;
    ZipVerdict freshVerdict;
  } cases[] = {
      {"an empty installed file", "", good, ZipVerdict::kNotZip, ZipVerdict::kReadable},
      {"an installed file that is no zip", testing::Bytes(1).noise(300'000), good,
       ZipVerdict::kNotZip, ZipVerdict::kReadable},
      {"an installed build cut short", good.substr(0, good.size() / 2), good, ZipVerdict::kNotZip,
       ZipVerdict::kReadable},
      {"an installed build that lost its first bytes", good.substr(1000), good,
       ZipVerdict::kDamaged, ZipVerdict::kReadable},
      {"a new build in zip64", good, writeZip(testBuild(), {"", "", true}), ZipVerdict::kReadable,
       ZipVerdict::kUnsupported},
      {"a new build that is no zip", good, testing::Bytes(2).noise(200'000), ZipVerdict::kReadable,
       ZipVerdict::kNotZip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::writeFile(folder_ / "installed.jar", c.installed);
    const testing::DeltaRun run = testing::planRun(folder_ / "installed.jar", c.fresh, {});
    EXPECT_EQ(run.installed, c.installedVerdict);
    EXPECT_EQ(run.fresh, c.freshVerdict);
    EXPECT_FALSE(run.plan.worthIt);
    EXPECT_TRUE(run.plan.copies.empty());
  }
}

// An installed entry whose local header contradicts its directory is not reused; the others are.
TEST_F(DeltaPairTest, AnInstalledEntryWithABadLocalHeaderIsFetched) {
  const std::vector<ZipMember> old = testBuild();
  std::string installed = writeZip(old);
  CentralDirectory directory;
  EndRecord end;
  ASSERT_EQ(findEndRecord({0, installed}, installed.size(), end), ZipVerdict::kReadable);
  ASSERT_EQ(readCentralDirectory({0, installed}, end, installed.size(), directory),
            ZipVerdict::kReadable);
  // The atlas's local header names another file.
  installed[directory.entries[6].localHeaderOffset + 30] = 'S';
  std::vector<std::uint64_t> offsets;
  const std::string fresh = writeZip(retimed(old), {}, &offsets);
  check(installed, fresh, offsets,
        {{"music/theme.ogg", "natives/libgame.so", "sprites/atlas2.png", "sounds/ending.ogg"}});
}

// --- The installed file ------------------------------------------------------------------------

TEST(InstalledFileTest, ReadsOnlyAndSaysWhatFailed) {
  testing::ScratchFolder folder;
  const std::string build = writeZip(testBuild());
  testing::writeFile(folder / "game.jar", build);
  platform::InstalledFile file;
  ASSERT_EQ(file.open(folder / "game.jar"), 0);
  EXPECT_EQ(file.size(), build.size());
  std::string bytes(100, '\0');
  ASSERT_EQ(file.readAt(bytes.data(), bytes.size(), build.size() - 100), 0);
  EXPECT_EQ(bytes, build.substr(build.size() - 100));
  EXPECT_EQ(file.readAt(bytes.data(), bytes.size(), build.size() - 99), EIO);
  // The file may be replaced while it is read: the open one is still read whole.
  testing::writeFile(folder / "next.jar", "next");
  ASSERT_EQ(std::rename((folder / "next.jar").c_str(), (folder / "game.jar").c_str()), 0);
  ASSERT_EQ(file.readAt(bytes.data(), bytes.size(), 0), 0);
  EXPECT_EQ(bytes, build.substr(0, 100));
  file.close();
  EXPECT_FALSE(file.isOpen());

  EXPECT_EQ(file.open(folder / "missing.jar"), ENOENT);
  EXPECT_EQ(file.open(folder.path()), EISDIR);
  EXPECT_FALSE(file.isOpen());
}

TEST(InstalledFileTest, TheInstalledBuildIsLeftAsItWas) {
  testing::ScratchFolder folder;
  const std::vector<ZipMember> old = testBuild();
  const std::string installed = writeZip(old);
  testing::writeFile(folder / "game.jar", installed);
  struct stat before;
  ASSERT_EQ(stat((folder / "game.jar").c_str(), &before), 0);
  const testing::DeltaRun run =
      testing::planRun(folder / "game.jar", writeZip(retimed(old)), {kMiB, 0.05});
  EXPECT_TRUE(run.plan.worthIt);
  EXPECT_EQ(testing::readFile(folder / "game.jar"), installed);
  struct stat after;
  ASSERT_EQ(stat((folder / "game.jar").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(testing::listFolder(folder.path()), std::vector<std::string>{"game.jar"});
}

}  // namespace
}  // namespace tollivane::delta
