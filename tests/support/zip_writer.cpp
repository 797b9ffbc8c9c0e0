#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <cstdlib>
#include <iostream>

namespace tollivane::testing {
namespace {

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

[[noreturn]] void fail(const char* what) {
  std::cerr << "zip_writer: " << what << "\n";
  std::abort();
}

// `content` as a raw deflate stream, as zip stores it.
std::string deflateRaw(const std::string& content, int level) {
  z_stream stream = {};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fail("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fail("deflate did not finish");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

constexpr std::uint16_t kVersion = 20;  // 2.0: deflate, folders

std::uint16_t flagsOf(const ZipMember& member) {
  return member.descriptor == Descriptor::kNone ? 0 : 0x0008;
}

}  // namespace

ZipMember zipMember(const std::string& name, const std::string& content, int level) {
  ZipMember member;
  member.name = name;
  member.method = level == 0 ? 0 : 8;
  member.crc32 = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  member.uncompressedSize = content.size();
  member.data = level == 0 ? content : deflateRaw(content, level);
  return member;
}

std::string writeZip(const std::vector<ZipMember>& members, const ZipLayout& layout,
                     std::vector<std::uint64_t>* dataOffsets) {
  std::string out = layout.prefix;
  if (dataOffsets != nullptr) dataOffsets->clear();
  std::string directory;
  for (const ZipMember& member : members) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const bool inHeader = member.descriptor == Descriptor::kNone;
    put32(out, 0x04034b50);
    put16(out, kVersion);
    put16(out, flagsOf(member));
    put16(out, member.method);
    put32(out, member.dosTime);
    put32(out, inHeader ? member.crc32 : 0);
    put32(out, inHeader ? static_cast<std::uint32_t>(member.data.size()) : 0);
    put32(out, inHeader ? static_cast<std::uint32_t>(member.uncompressedSize) : 0);
    put16(out, static_cast<std::uint32_t>(member.name.size()));
    put16(out, static_cast<std::uint32_t>(member.localExtra.size()));
    out += member.name;
    out += member.localExtra;
    if (dataOffsets != nullptr) dataOffsets->push_back(out.size());
    out += member.data;
    if (!inHeader) {
      if (member.descriptor == Descriptor::kSigned) put32(out, 0x08074b50);
      put32(out, member.crc32);
      put32(out, static_cast<std::uint32_t>(member.data.size()));
      put32(out, static_cast<std::uint32_t>(member.uncompressedSize));
    }

    put32(directory, 0x02014b50);
    put16(directory, kVersion);
    put16(directory, kVersion);
    put16(directory, flagsOf(member));
    put16(directory, member.method);
    put32(directory, member.dosTime);
    put32(directory, member.crc32);
    put32(directory, static_cast<std::uint32_t>(member.data.size()));
    put32(directory, static_cast<std::uint32_t>(member.uncompressedSize));
    put16(directory, static_cast<std::uint32_t>(member.name.size()));
    put16(directory, static_cast<std::uint32_t>(member.centralExtra.size()));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += member.name;
    directory += member.centralExtra;
  }
  const std::uint64_t directoryOffset = out.size();
  out += directory;
  const std::uint64_t entries = members.size();
  if (layout.zip64) {
    const std::uint64_t recordOffset = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);  // the record's size after this field
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries);
    put64(out, entries);
    put64(out, directory.size());
    put64(out, directoryOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, recordOffset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, layout.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries));
  put16(out, layout.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries));
  put32(out, layout.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  put32(out, layout.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directoryOffset));
  put16(out, static_cast<std::uint32_t>(layout.comment.size()));
  out += layout.comment;
  return out;
}

std::string localTimestampExtra(std::uint32_t modified, std::uint32_t accessed) {
  std::string extra;
  put16(extra, 0x5455);
  put16(extra, 9);
  extra += '\x03';  // both times follow
  put32(extra, modified);
  put32(extra, accessed);
  return extra;
}

std::string centralTimestampExtra(std::uint32_t modified) {
  std::string extra;
  put16(extra, 0x5455);
  put16(extra, 5);
  extra += '\x03';
  put32(extra, modified);
  return extra;
}

std::uint64_t Bytes::next() {
  // splitmix64
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string Bytes::noise(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t value = next();
    for (std::size_t j = i; j < size && j < i + 8; ++j, value >>= 8) {
      out[j] = static_cast<char>(value & 0xFF);
    }
  }
  return out;
}

std::string Bytes::code(std::size_t size) {
  // One vocabulary for every build, so that classes look alike, as a game's do.
  static const std::vector<std::string> kWords = [] {
    Bytes words(0x5eed);
    std::vector<std::string> list;
    for (int i = 0; i < 512; ++i) {
      std::string word;
      for (std::uint64_t n = 3 + words.below(10); n > 0; --n) {
        word += static_cast<char>('a' + words.below(26));
      }
      list.push_back(word);
    }
    return list;
  }();
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    // Now and then a byte of its own, as constants and offsets in a class file are.
    if (below(8) == 0) {
      out += static_cast<char>(next() & 0xFF);
    } else {
      out += kWords[below(kWords.size())];
    }
    out += ";( )."[below(5)];
  }
  out.resize(size);
  return out;
}

}  // namespace tollivane::testing
