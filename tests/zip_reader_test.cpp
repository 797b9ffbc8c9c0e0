// The zip reader on archives the tests write, whole, cut short and damaged: every offset, length
// and count it reads is outside input, so a damaged archive must be refused, never followed.
#include "updater/delta/zip_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/zip_writer.h"

namespace tollivane::delta {
namespace {

using testing::Descriptor;
using testing::writeZip;
using testing::ZipLayout;
using testing::ZipMember;
using testing::zipMember;

// Reads the directory of `archive`, held whole.
ZipVerdict readWhole(const std::string& archive, CentralDirectory& directory) {
  EndRecord end;
  const ZipVerdict found = findEndRecord({0, archive}, archive.size(), end);
  if (found != ZipVerdict::kReadable) return found;
  return readCentralDirectory({0, archive}, end, archive.size(), directory);
}

ZipVerdict verdictOf(const std::string& archive) {
  CentralDirectory directory;
  return readWhole(archive, directory);
}

void put16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  put16(bytes, at, value & 0xFFFF);
  put16(bytes, at + 2, value >> 16);
}

// A field of an archive to change: where, how wide in bits, and to what.
struct Field {
  std::size_t at;
  int width;
  std::uint32_t value;
};

std::string withField(std::string bytes, const Field& field) {
  if (field.width == 8) bytes[field.at] = static_cast<char>(field.value);
  if (field.width == 16) put16(bytes, field.at, field.value);
  if (field.width == 32) put32(bytes, field.at, field.value);
  return bytes;
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Members of every kind the reader meets: stored and deflated, with and without data
// descriptors, with local extra fields unlike the central ones.
std::vector<ZipMember> mixedMembers() {
  testing::Bytes bytes(7);
  std::vector<ZipMember> members;
  members.push_back(zipMember("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"));
  members.push_back(zipMember("stored.bin", bytes.noise(3000), 0));
  members.push_back(zipMember("signed.class", bytes.code(5000)));
  members.back().descriptor = Descriptor::kSigned;
  members.push_back(zipMember("unsigned.class", bytes.code(4000), 9));
  members.back().descriptor = Descriptor::kUnsigned;
  members.push_back(zipMember("extras.png", bytes.noise(2000), 1));
  members.back().localExtra = testing::localTimestampExtra(1700000000, 1700000100);
  members.back().centralExtra = testing::centralTimestampExtra(1700000000);
  members.push_back(zipMember("empty.txt", ""));
  return members;
}

TEST(ZipReaderTest, ReadsWhatTheWriterWrote) {
  const std::vector<ZipMember> members = mixedMembers();
  std::vector<std::uint64_t> dataOffsets;
  const std::string archive =
      writeZip(members, {"#!/bin/sh\nexec java -jar \"$0\"\n", "built by the tests"}, &dataOffsets);
  CentralDirectory directory;
  ASSERT_EQ(readWhole(archive, directory), ZipVerdict::kReadable);
  EXPECT_EQ(directory.fileSize, archive.size());
  EXPECT_EQ(directory.end.commentLength, 18u);
  EXPECT_EQ(directory.end.offset, archive.size() - 22 - 18);
  ASSERT_EQ(directory.entries.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ZipEntry& entry = directory.entries[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, members[i].name);
    EXPECT_EQ(entry.crc32, members[i].crc32);
    EXPECT_EQ(entry.method, members[i].method);
    EXPECT_EQ(entry.compressedSize, members[i].data.size());
    EXPECT_EQ(entry.uncompressedSize, members[i].uncompressedSize);
    EXPECT_EQ(entry.hasDataDescriptor(), members[i].descriptor != Descriptor::kNone);
    EXPECT_EQ(entry.extraLength, members[i].centralExtra.size());
    EXPECT_EQ(entry.roomEnd, i + 1 < members.size() ? directory.entries[i + 1].localHeaderOffset
                                                    : directory.end.directoryOffset);
    // The data is where the local header, not the central one, says.
    std::uint64_t dataStart = 0;
    ASSERT_EQ(findData(entry, {0, archive}, dataStart), ZipVerdict::kReadable);
    EXPECT_EQ(dataStart, dataOffsets[i]);
    EXPECT_EQ(archive.substr(dataStart, entry.compressedSize), members[i].data);
  }
}

// The directory may list the entries in another order than the file holds them.
TEST(ZipReaderTest, EntriesComeInTheFilesOrderWhateverTheDirectorysOrder) {
  const std::string archive = writeZip(mixedMembers());
  CentralDirectory directory;
  ASSERT_EQ(readWhole(archive, directory), ZipVerdict::kReadable);
  // Swap the first two central headers.
  const std::uint64_t first = directory.end.directoryOffset;
  const std::uint64_t firstLength = 46 + directory.entries[0].name.size();
  const std::uint64_t secondLength = 46 + directory.entries[1].name.size();
  std::string swapped = archive;
  swapped.replace(
      first, firstLength + secondLength,
      archive.substr(first + firstLength, secondLength) + archive.substr(first, firstLength));
  CentralDirectory reordered;
  ASSERT_EQ(readWhole(swapped, reordered), ZipVerdict::kReadable);
  ASSERT_EQ(reordered.entries.size(), directory.entries.size());
  for (std::size_t i = 0; i < directory.entries.size(); ++i) {
    EXPECT_EQ(reordered.entries[i].name, directory.entries[i].name);
    EXPECT_EQ(reordered.entries[i].roomEnd, directory.entries[i].roomEnd);
  }
}

TEST(ZipReaderTest, FindsTheEndRecordBehindAnyComment) {
  const std::vector<ZipMember> members = {zipMember("a.txt", "alpha")};
  // A signature inside a comment is no record unless its comment ends where the file does.
  std::string fakeRecord(22, '\0');
  put32(fakeRecord, 0, 0x06054b50);
  std::string fakeAtTheEnd = std::string(40, 'x') + fakeRecord;
  const struct {
    const char* what;
    std::string comment;
    ZipVerdict verdict;
  } cases[] = {
      {"no comment", "", ZipVerdict::kReadable},
      {"a short one", "release 104.6", ZipVerdict::kReadable},
      {"the longest", std::string(65535, 'c'), ZipVerdict::kReadable},
      {"a signature inside", "PK\x05\x06 and more", ZipVerdict::kReadable},
      {"a fake record inside", fakeRecord + "tail", ZipVerdict::kReadable},
      // Nearest the end, but its directory does not end where it begins.
      {"a fake record ending the file", fakeAtTheEnd, ZipVerdict::kReadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = writeZip(members, {"", c.comment});
    CentralDirectory directory;
    EXPECT_EQ(readWhole(archive, directory), c.verdict);
    if (c.verdict == ZipVerdict::kReadable) {
      ASSERT_EQ(directory.entries.size(), 1u);
      EXPECT_EQ(directory.entries[0].name, "a.txt");
      EXPECT_EQ(directory.end.commentLength, c.comment.size());
    }
  }
}

// The record is searched for in the tail the caller holds: too short a tail asks for more, a
// long enough one that holds none is no zip.
TEST(ZipReaderTest, TheSearchAsksForMoreOnlyWhileTheRecordCouldBeFurtherBack) {
  const std::string longComment = writeZip({zipMember("a", "a")}, {"", std::string(60000, 'c')});
  const std::string noZip = testing::Bytes(3).noise(200000);
  const struct {
    const char* what;
    const std::string& file;
    std::uint64_t tailLength;
    ZipVerdict verdict;
  } cases[] = {
      {"the record, its comment and the locator's place", longComment, 60042,
       ZipVerdict::kReadable},
      {"the locator's place cut", longComment, 60041, ZipVerdict::kShort},
      {"the comment cut", longComment, 60021, ZipVerdict::kShort},
      {"no record in the span", noZip, kEndSearchSpan, ZipVerdict::kNotZip},
      {"no record in the span, the locator's place aside", noZip,
       kEndSearchSpan - kZip64LocatorSize, ZipVerdict::kNotZip},
      {"no record yet", noZip, kEndSearchSpan - kZip64LocatorSize - 1, ZipVerdict::kShort},
      {"no record in the whole file", noZip, noZip.size(), ZipVerdict::kNotZip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t from = c.file.size() - c.tailLength;
    EndRecord end;
    EXPECT_EQ(findEndRecord({from, std::string_view(c.file).substr(from)}, c.file.size(), end),
              c.verdict);
  }
  // A tail that does not reach the file's end is no tail.
  EndRecord end;
  EXPECT_EQ(
      findEndRecord({0, std::string_view(longComment).substr(0, 100)}, longComment.size(), end),
      ZipVerdict::kShort);
}

TEST(ZipReaderTest, WhatIsNoZipIsSaidToBe) {
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"shorter than a record", std::string(21, '\0')},
      {"text", "Tollivane\n"},
      {"noise", testing::Bytes(5).noise(100000)},
      {"a zip's local header alone", writeZip({zipMember("a", "a")}).substr(0, 40)},
      // Whatever follows the end record must be its comment.
      {"a zip with bytes after it", writeZip({zipMember("a", "a")}) + "appended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdictOf(c.file), ZipVerdict::kNotZip);
  }
}

TEST(ZipReaderTest, Zip64AndSpannedArchivesAreNotTaken) {
  const std::vector<ZipMember> members = mixedMembers();
  const std::string zip64 = writeZip(members, {"", "", true});
  EXPECT_EQ(verdictOf(zip64), ZipVerdict::kUnsupported);
  // A zip64 locator before an end record whose own numbers are not at their markers: the zip64
  // record's numbers are the ones that count, and they are not read.
  CentralDirectory plain;
  ASSERT_EQ(readWhole(writeZip(members), plain), ZipVerdict::kReadable);
  const std::size_t end = zip64.size() - 22;
  std::string unmarked = withField(zip64, {end + 8, 16, plain.end.entryCount});
  unmarked = withField(unmarked, {end + 10, 16, plain.end.entryCount});
  unmarked =
      withField(unmarked, {end + 12, 32, static_cast<std::uint32_t>(plain.end.directorySize)});
  unmarked =
      withField(unmarked, {end + 16, 32, static_cast<std::uint32_t>(plain.end.directoryOffset)});
  EXPECT_EQ(verdictOf(unmarked), ZipVerdict::kUnsupported);

  const std::string archive = writeZip(members);
  CentralDirectory directory;
  ASSERT_EQ(readWhole(archive, directory), ZipVerdict::kReadable);
  const std::size_t record = directory.end.offset;
  const std::size_t central = directory.end.directoryOffset;
  const struct {
    const char* what;
    Field field;
  } cases[] = {
      {"record: this disk's number", {record + 4, 16, 1}},
      {"record: the directory's disk", {record + 6, 16, 1}},
      {"record: entries on this disk at the marker", {record + 8, 16, 0xFFFF}},
      {"record: entries at the marker", {record + 10, 16, 0xFFFF}},
      {"record: directory size at the marker", {record + 12, 32, 0xFFFFFFFF}},
      {"record: directory offset at the marker", {record + 16, 32, 0xFFFFFFFF}},
      {"entry: compressed size at the marker", {central + 20, 32, 0xFFFFFFFF}},
      {"entry: uncompressed size at the marker", {central + 24, 32, 0xFFFFFFFF}},
      {"entry: on another disk", {central + 34, 16, 1}},
      {"entry: local header offset at the marker", {central + 42, 32, 0xFFFFFFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdictOf(withField(archive, c.field)), ZipVerdict::kUnsupported);
  }
}

// Numbers that contradict the file or one another, each alone.
TEST(ZipReaderTest, ContradictionsAreRefused) {
  const std::string archive = writeZip(mixedMembers());
  CentralDirectory directory;
  ASSERT_EQ(readWhole(archive, directory), ZipVerdict::kReadable);
  const std::size_t record = directory.end.offset;
  const std::size_t central = directory.end.directoryOffset;
  const std::uint32_t size = static_cast<std::uint32_t>(directory.end.directorySize);
  const std::uint32_t count = directory.end.entryCount;
  const std::size_t second = central + 46 + directory.entries[0].name.size();
  const std::uint32_t secondOffset = get32(archive, second + 42);
  const struct {
    const char* what;
    Field field;
  } cases[] = {
      {"directory begins a byte later", {record + 16, 32, static_cast<std::uint32_t>(central + 1)}},
      {"directory begins a byte earlier",
       {record + 16, 32, static_cast<std::uint32_t>(central - 1)}},
      {"directory runs into the record", {record + 12, 32, size + 1}},
      {"directory ends a byte early", {record + 12, 32, size - 1}},
      {"directory past the file", {record + 16, 32, 0x7FFFFFFF}},
      {"one entry more", {record + 8, 16, count + 1}},
      {"one entry more, on both counts", {record + 10, 16, count + 1}},
      {"one entry less, on both counts", {record + 10, 16, count - 1}},
      {"a wrong central signature", {second, 32, 0x02014b51}},
      {"a name running past the directory", {second + 28, 16, 0xFFFF}},
      {"an extra field running past the directory", {second + 30, 16, 0x8000}},
      {"a comment running past the directory", {second + 32, 16, 0x8000}},
      {"two entries at one offset", {second + 42, 32, 0}},
      {"a local header past the directory",
       {second + 42, 32, static_cast<std::uint32_t>(central + 10)}},
      {"a local header at the directory", {second + 42, 32, static_cast<std::uint32_t>(central)}},
      {"data running into the next header",
       {second + 20, 32, static_cast<std::uint32_t>(directory.entries[1].roomEnd - secondOffset)}},
      {"a name longer than written", {second + 28, 16, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string changed = withField(archive, c.field);
    // Both counts move together where the case says so.
    if (c.field.at == record + 10) changed = withField(changed, {record + 8, 16, c.field.value});
    EXPECT_EQ(verdictOf(changed), ZipVerdict::kDamaged);
  }
}

// A file cut short at any point is refused, and so is one that lost its first bytes: the
// numbers no longer fit.
TEST(ZipReaderTest, AnArchiveCutShortAnywhereIsRefused) {
  const std::string archive = writeZip(mixedMembers(), {"", "comment"});
  ASSERT_EQ(verdictOf(archive), ZipVerdict::kReadable);
  for (std::size_t length = 0; length < archive.size(); ++length) {
    const ZipVerdict cut = verdictOf(archive.substr(0, length));
    EXPECT_TRUE(cut == ZipVerdict::kNotZip || cut == ZipVerdict::kDamaged) << "cut at " << length;
    const ZipVerdict headless = verdictOf(archive.substr(archive.size() - length));
    EXPECT_NE(headless, ZipVerdict::kReadable) << "first " << archive.size() - length << " lost";
  }
}

// Any byte of the directory and end record changed to any value: the reader never reads outside
// what it holds (the sanitizer build shows it), and whatever it still accepts keeps its promises.
TEST(ZipReaderTest, NoDamageToTheDirectoryIsFollowedOutOfBounds) {
  const std::string archive = writeZip(mixedMembers(), {"", "x"});
  CentralDirectory intact;
  ASSERT_EQ(readWhole(archive, intact), ZipVerdict::kReadable);
  for (std::size_t at = intact.end.directoryOffset; at < archive.size(); ++at) {
    for (const int value : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, archive[at] ^ 0x10}) {
      std::string damaged = archive;
      damaged[at] = static_cast<char>(value);
      CentralDirectory directory;
      if (readWhole(damaged, directory) != ZipVerdict::kReadable) continue;
      std::uint64_t previousEnd = 0;
      for (const ZipEntry& entry : directory.entries) {
        SCOPED_TRACE(::testing::Message() << "byte " << at << " set to " << value);
        EXPECT_GE(entry.localHeaderOffset, previousEnd);
        EXPECT_LE(entry.roomEnd, directory.end.directoryOffset);
        EXPECT_GE(entry.roomEnd - entry.localHeaderOffset,
                  entry.shortestHeader() + entry.compressedSize);
        previousEnd = entry.roomEnd;
        std::uint64_t dataStart = 0;
        if (findData(entry, {0, damaged}, dataStart) == ZipVerdict::kReadable) {
          EXPECT_LE(dataStart + entry.compressedSize, entry.roomEnd);
        }
      }
    }
  }
}

TEST(ZipReaderTest, LocalHeadersAreReadOnlyWhenHeldAndTrueToTheDirectory) {
  const std::vector<ZipMember> members = mixedMembers();
  const std::string archive = writeZip(members);
  CentralDirectory directory;
  ASSERT_EQ(readWhole(archive, directory), ZipVerdict::kReadable);
  // "extras.png": a local extra field of 13 bytes where the central one has 9.
  const ZipEntry& extras = directory.entries[4];
  const std::uint64_t at = extras.localHeaderOffset;
  const std::uint64_t length = 30 + extras.name.size() + 13;

  LocalHeader header;
  EXPECT_EQ(readLocalHeader({at, std::string_view(archive).substr(at, 29)}, at, header),
            ZipVerdict::kShort);
  EXPECT_EQ(header.length, 0u);
  EXPECT_EQ(readLocalHeader({at, std::string_view(archive).substr(at, length - 1)}, at, header),
            ZipVerdict::kShort);
  EXPECT_EQ(header.length, length);
  ASSERT_EQ(readLocalHeader({at, std::string_view(archive).substr(at, length)}, at, header),
            ZipVerdict::kReadable);
  EXPECT_EQ(header.name, "extras.png");
  EXPECT_EQ(header.extraLength, 13u);
  // Held from a later offset: the header's start is not held.
  EXPECT_EQ(readLocalHeader({at + 1, std::string_view(archive).substr(at + 1)}, at, header),
            ZipVerdict::kShort);

  // The local header must tell what the directory tells; the flags it may tell otherwise are
  // those that do not change what follows it.
  const struct {
    const char* what;
    std::size_t entry;
    Field field;  // its offset counted from the entry's local header
    ZipVerdict verdict;
  } cases[] = {
      {"a wrong signature", 1, {0, 32, 0x04034b51}, ZipVerdict::kDamaged},
      {"another method", 1, {8, 16, 8}, ZipVerdict::kDamaged},
      {"another CRC-32", 1, {14, 32, 1}, ZipVerdict::kDamaged},
      {"another compressed size", 1, {18, 32, 1}, ZipVerdict::kDamaged},
      {"another uncompressed size", 1, {22, 32, 1}, ZipVerdict::kDamaged},
      {"another name", 1, {30, 8, 'S'}, ZipVerdict::kDamaged},
      {"a data descriptor the directory does not know", 1, {6, 16, 0x0008}, ZipVerdict::kDamaged},
      {"no data descriptor where the directory has one", 2, {6, 16, 0}, ZipVerdict::kDamaged},
      {"encrypted", 1, {6, 16, 0x0001}, ZipVerdict::kDamaged},
      {"an extra field too long for the room", 1, {28, 16, 0xFFFF}, ZipVerdict::kDamaged},
      {"the name's encoding flag", 1, {6, 16, 0x0800}, ZipVerdict::kReadable},
      {"other sizes before a descriptor", 2, {18, 32, 12345}, ZipVerdict::kReadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Field field = c.field;
    field.at += directory.entries[c.entry].localHeaderOffset;
    const std::string changed = withField(archive, field);
    std::uint64_t dataStart = 0;
    EXPECT_EQ(findData(directory.entries[c.entry], {0, changed}, dataStart), c.verdict);
  }
}

}  // namespace
}  // namespace tollivane::delta
