// Checks the application icons of the Windows programs, reading the resource table of each .exe:
//
//   check_icons PROGRAM.exe...
//
// Each program must carry the icon group "MAINICON" with exactly one picture of 64x64 pixels at 32
// bits per pixel, and no two programs may carry the same picture. Built and run on the build
// machine. Prints one line per program; exits 1 with a message naming the program and the fault
// when a check fails, 2 on wrong usage.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kIconType = 3;        // RT_ICON
constexpr std::uint32_t kIconGroupType = 14;  // RT_GROUP_ICON
constexpr std::uint32_t kResourceDirectory = 2;
constexpr int kExpectedSize = 64;
constexpr int kExpectedBitsPerPixel = 32;
const std::u16string kGroupName = u"MAINICON";

using Bytes = std::vector<std::uint8_t>;

// Bounds-checked little-endian reads from a whole file; a read past the end marks it broken.
class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(std::move(bytes)) {}

  std::uint32_t u8(std::size_t at) { return read(at, 1); }
  std::uint32_t u16(std::size_t at) { return read(at, 2); }
  std::uint32_t u32(std::size_t at) { return read(at, 4); }
  bool broken() const { return broken_; }
  Bytes slice(std::size_t at, std::size_t size) {
    if (at > bytes_.size() || size > bytes_.size() - at) {
      broken_ = true;
      return {};
    }
    return Bytes(bytes_.begin() + at, bytes_.begin() + at + size);
  }

 private:
  std::uint32_t read(std::size_t at, int size) {
    if (at > bytes_.size() || static_cast<std::size_t>(size) > bytes_.size() - at) {
      broken_ = true;
      return 0;
    }
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes_[at + i];
    return value;
  }

  Bytes bytes_;
  bool broken_ = false;
};

// The resource table of a PE file: maps the addresses its entries use to places in the file.
class Resources {
 public:
  explicit Resources(Bytes bytes) : pe_(std::move(bytes)) {}

  // Finds the resource table of `pe`. Returns false with `error` set when there is none.
  bool open(std::string& error) {
    if (pe_.u16(0) != 0x5A4D) return fail(error, "not an executable (no MZ header)");
    const std::size_t header = pe_.u32(0x3C);
    if (pe_.u32(header) != 0x4550) return fail(error, "not a PE file");
    const std::size_t sectionCount = pe_.u16(header + 6);
    const std::size_t optional = header + 24;
    const std::size_t optionalSize = pe_.u16(header + 20);
    const std::uint32_t magic = pe_.u16(optional);
    const std::size_t directories = optional + (magic == 0x20B ? 112 : 96);
    if (pe_.u32(directories - 4) <= kResourceDirectory) return fail(error, "no resource table");
    const std::uint32_t tableAddress = pe_.u32(directories + 8 * kResourceDirectory);
    for (std::size_t i = 0; i < sectionCount; ++i) {
      const std::size_t section = optional + optionalSize + 40 * i;
      sections_.push_back({pe_.u32(section + 12), pe_.u32(section + 16), pe_.u32(section + 20)});
    }
    if (tableAddress == 0) return fail(error, "no resource table");
    const std::optional<std::size_t> table = fileOffset(tableAddress);
    if (!table || pe_.broken()) return fail(error, "damaged headers");
    root_ = *table;
    return true;
  }

  // The data of resource `type`/`name` in its first language, found by number or by name.
  std::optional<Bytes> find(std::uint32_t type, std::uint32_t id) {
    return find(type, [&](std::uint32_t entry) { return !(entry >> 31) && entry == id; });
  }
  std::optional<Bytes> find(std::uint32_t type, const std::u16string& name) {
    return find(type, [&](std::uint32_t entry) { return entry >> 31 && nameAt(entry) == name; });
  }

 private:
  struct Section {
    std::uint32_t address, rawSize, rawOffset;
  };

  static bool fail(std::string& error, const char* message) {
    error = message;
    return false;
  }

  std::optional<std::size_t> fileOffset(std::uint32_t address) const {
    for (const Section& s : sections_) {
      if (address >= s.address && address - s.address < s.rawSize) {
        return s.rawOffset + (address - s.address);
      }
    }
    return std::nullopt;
  }

  std::u16string nameAt(std::uint32_t entry) {
    const std::size_t at = root_ + (entry & 0x7FFFFFFF);
    std::u16string name;
    for (std::size_t i = 0, length = pe_.u16(at); i < length && !pe_.broken(); ++i) {
      name += static_cast<char16_t>(pe_.u16(at + 2 + 2 * i));
    }
    return name;
  }

  // The entry of the directory at `directory` (an offset from the table) that `matches`;
  // returns its raw target field.
  template <typename Match>
  std::optional<std::uint32_t> entryIn(std::size_t directory, Match matches) {
    const std::size_t at = root_ + directory;
    const std::size_t count = pe_.u16(at + 12) + pe_.u16(at + 14);
    for (std::size_t i = 0; i < count && !pe_.broken(); ++i) {
      if (matches(pe_.u32(at + 16 + 8 * i))) return pe_.u32(at + 16 + 8 * i + 4);
    }
    return std::nullopt;
  }

  template <typename Match>
  std::optional<Bytes> find(std::uint32_t type, Match matchesName) {
    const auto typeEntry = entryIn(0, [&](std::uint32_t entry) { return entry == type; });
    if (!typeEntry || !(*typeEntry >> 31)) return std::nullopt;
    const auto nameEntry = entryIn(*typeEntry & 0x7FFFFFFF, matchesName);
    if (!nameEntry || !(*nameEntry >> 31)) return std::nullopt;
    const auto languageEntry = entryIn(*nameEntry & 0x7FFFFFFF, [](std::uint32_t) { return true; });
    if (!languageEntry || *languageEntry >> 31) return std::nullopt;
    const std::size_t data = root_ + *languageEntry;
    const std::optional<std::size_t> at = fileOffset(pe_.u32(data));
    if (!at) return std::nullopt;
    Bytes bytes = pe_.slice(*at, pe_.u32(data + 4));
    if (pe_.broken()) return std::nullopt;
    return bytes;
  }

  Reader pe_;
  std::vector<Section> sections_;
  std::size_t root_ = 0;
};

// Checks the "MAINICON" group of the program in `path`. Returns its one picture, or an empty
// result with `error` set.
Bytes checkIcon(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot be read";
    return {};
  }
  Resources resources(Bytes(std::istreambuf_iterator<char>(file), {}));
  if (!resources.open(error)) return {};
  const std::optional<Bytes> group = resources.find(kIconGroupType, kGroupName);
  if (!group) {
    error = "has no icon group MAINICON";
    return {};
  }
  Reader groupReader(*group);
  const std::uint32_t count = groupReader.u16(4);
  if (groupReader.u16(2) != 1 || count != 1) {
    error = "MAINICON holds " + std::to_string(count) + " pictures, not exactly one";
    return {};
  }
  // GRPICONDIRENTRY: 0 is stored for 256 pixels; the picture's own header must agree with it.
  const std::uint32_t width = groupReader.u8(6), height = groupReader.u8(7);
  const std::uint32_t bits = groupReader.u16(12), id = groupReader.u16(18);
  if (groupReader.broken()) {
    error = "MAINICON is damaged";
    return {};
  }
  if (width != kExpectedSize || height != kExpectedSize || bits != kExpectedBitsPerPixel) {
    error = "MAINICON lists a picture of " + std::to_string(width) + "x" + std::to_string(height) +
            " at " + std::to_string(bits) + " bits per pixel, not 64x64 at 32";
    return {};
  }
  const std::optional<Bytes> picture = resources.find(kIconType, id);
  if (!picture) {
    error = "the picture of MAINICON (icon " + std::to_string(id) + ") is missing";
    return {};
  }
  // A BMP-style picture: BITMAPINFOHEADER, whose height counts the picture and its mask.
  Reader image(*picture);
  if (image.u32(0) != 40 || image.u32(4) != kExpectedSize || image.u32(8) != 2 * kExpectedSize ||
      image.u16(14) != kExpectedBitsPerPixel || image.broken()) {
    error = "the picture of MAINICON is not a 64x64 bitmap at 32 bits per pixel";
    return {};
  }
  return *picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: check_icons PROGRAM.exe...\n");
    return 2;
  }
  std::vector<Bytes> pictures;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    Bytes picture = checkIcon(argv[i], error);
    if (picture.empty()) {
      std::fprintf(stderr, "FAIL %s: %s\n", argv[i], error.c_str());
      return 1;
    }
    for (int other = 1; other < i; ++other) {
      if (pictures[other - 1] == picture) {
        std::fprintf(stderr, "FAIL %s: carries the same picture as %s\n", argv[i], argv[other]);
        return 1;
      }
    }
    pictures.push_back(std::move(picture));
    std::printf("ok %s: MAINICON, one picture, 64x64, 32 bits per pixel\n", argv[i]);
  }
  return 0;
}
