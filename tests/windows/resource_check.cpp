#include "tests/windows/resource_check.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tollivane::windows {
namespace {

constexpr std::uint32_t kIconType = 3;        // RT_ICON
constexpr std::uint32_t kIconGroupType = 14;  // RT_GROUP_ICON
constexpr std::uint32_t kVersionType = 16;    // RT_VERSION
constexpr std::uint32_t kManifestType = 24;   // RT_MANIFEST
// The number of the version details, and of the manifest Windows reads when a program starts.
constexpr std::uint32_t kResourceId = 1;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr int kExpectedSize = 64;
constexpr int kExpectedBitsPerPixel = 32;
const std::u16string kGroupName = u"MAINICON";

const std::u16string kProductName = u"Программы обновления Tollivane";
// Russian (0x0419), strings in Unicode (code page 1200).
constexpr std::uint32_t kLanguage = 0x0419;
constexpr std::uint32_t kCodePage = 1200;
const std::u16string kStringTable = u"041904B0";

// The systems the manifest must name, by their compatibility GUIDs.
const struct {
  const char* name;
  const char* id;
} kSupportedSystems[] = {
    {"Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
    {"Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
    {"Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
    {"Windows 10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
};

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

// Checks the "MAINICON" group among `resources`. Returns its one picture, or an empty result
// with `error` set.
Bytes checkIcon(Resources& resources, std::string& error) {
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

// UTF-16 text as UTF-8, for messages. Every character here is in the Basic Multilingual Plane.
std::string utf8(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 text as UTF-16, for comparing with the resources' strings. Every character here is in the
// Basic Multilingual Plane, written in at most three bytes.
std::u16string utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
    char16_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : lead & 0x0F;
    for (int k = 1; k < length && i + k < text.size(); ++k) {
      c = static_cast<char16_t>(c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F));
    }
    out += c;
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// One node of a VERSIONINFO tree: a key, a value (text or bytes) and the nodes inside it.
struct VersionNode {
  std::u16string key;
  Bytes value;  // text values as UTF-16 code units, without the closing zero
  bool isText = false;
  std::vector<VersionNode> children;
};

std::size_t alignedTo4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// Reads the node at `at` of the VERSIONINFO in `data`, whose offsets count from its start (where
// its four-byte alignment is measured). Returns nothing when the node does not fit where it
// stands.
std::optional<VersionNode> readVersionNode(Reader& data, std::size_t at, std::size_t end,
                                           int depth = 0) {
  const std::size_t length = data.u16(at), valueLength = data.u16(at + 2);
  VersionNode node;
  node.isText = data.u16(at + 4) == 1;
  if (length < 6 || at + length > end || depth > 4 || data.broken()) return std::nullopt;
  std::size_t pos = at + 6;
  for (char16_t c; (c = static_cast<char16_t>(data.u16(pos))) != 0 && !data.broken(); pos += 2) {
    node.key += c;
  }
  pos = alignedTo4(pos + 2);
  // A text value's length counts UTF-16 code units, its closing zero included.
  const std::size_t valueBytes = node.isText ? 2 * valueLength : valueLength;
  node.value = data.slice(pos, valueBytes);
  if (node.isText && node.value.size() >= 2 && node.value[node.value.size() - 2] == 0 &&
      node.value.back() == 0) {
    node.value.resize(node.value.size() - 2);
  }
  for (pos = alignedTo4(pos + valueBytes); pos < at + length;) {
    std::optional<VersionNode> child = readVersionNode(data, pos, at + length, depth + 1);
    if (!child) return std::nullopt;
    pos = alignedTo4(pos + data.u16(pos));
    node.children.push_back(std::move(*child));
  }
  if (data.broken()) return std::nullopt;
  return node;
}

const VersionNode* childOf(const VersionNode& node, const std::u16string& key) {
  for (const VersionNode& child : node.children) {
    if (child.key == key) return &child;
  }
  return nullptr;
}

std::u16string textOf(const VersionNode& node) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < node.value.size(); i += 2) {
    text += static_cast<char16_t>(node.value[i] | node.value[i + 1] << 8);
  }
  return text;
}

// Checks the version details among `resources` against the program's file name `file`, its
// description in `listed` and `version` ("major.minor.patch"). Returns false with `error` set.
bool checkVersion(Resources& resources, const std::string& file,
                  const std::vector<ListedProgram>& listed, const std::string& version,
                  std::string& error) {
  const ListedProgram* program = nullptr;
  for (const ListedProgram& candidate : listed) {
    if (file == candidate.file) program = &candidate;
  }
  unsigned major = 0, minor = 0, patch = 0;
  if (program == nullptr || std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3) {
    error = "is not a program of ours, or " + version + " is not a version number";
    return false;
  }
  const std::optional<Bytes> bytes = resources.find(kVersionType, kResourceId);
  if (!bytes) {
    error = "has no version details (VERSIONINFO 1)";
    return false;
  }
  Reader data(*bytes);
  const std::optional<VersionNode> root = readVersionNode(data, 0, bytes->size());
  if (!root || root->key != u"VS_VERSION_INFO" || root->value.size() != 52) {
    error = "has damaged version details";
    return false;
  }
  // VS_FIXEDFILEINFO: signature, structure version, file and product versions, then flags, the
  // system and the file type.
  Reader fixed(root->value);
  const std::uint32_t high = major << 16 | minor, low = patch << 16;
  if (fixed.u32(0) != 0xFEEF04BD || fixed.u32(8) != high || fixed.u32(12) != low ||
      fixed.u32(16) != high || fixed.u32(20) != low || fixed.u32(32) != 0x40004 ||
      fixed.u32(36) != 1) {
    error = "has fixed version details that do not say " + version + ", Windows NT, application";
    return false;
  }
  const VersionNode* strings = childOf(*root, u"StringFileInfo");
  const VersionNode* table = strings != nullptr ? childOf(*strings, kStringTable) : nullptr;
  if (table == nullptr) {
    error = "has no Russian Unicode strings (" + utf8(kStringTable) + ") in its version details";
    return false;
  }
  const std::u16string name(file.begin(), file.end() - 4);
  const std::u16string wideVersion(version.begin(), version.end());
  const std::map<std::u16string, std::u16string> expected = {
      {u"FileDescription", utf16(program->description)},
      {u"FileVersion", wideVersion},
      {u"InternalName", name},
      {u"OriginalFilename", name + u".exe"},
      {u"ProductName", kProductName},
      {u"ProductVersion", wideVersion},
  };
  for (const auto& [key, value] : expected) {
    const VersionNode* entry = childOf(*table, key);
    const std::u16string found = entry != nullptr ? textOf(*entry) : u"(none)";
    if (entry == nullptr || !entry->isText || found != value) {
      error = "says " + utf8(key) + " \"" + utf8(found) + "\", not \"" + utf8(value) + "\"";
      return false;
    }
  }
  const VersionNode* variables = childOf(*root, u"VarFileInfo");
  const VersionNode* translation =
      variables != nullptr ? childOf(*variables, u"Translation") : nullptr;
  Reader pair(translation != nullptr ? translation->value : Bytes{});
  if (pair.u16(0) != kLanguage || pair.u16(2) != kCodePage || pair.broken()) {
    error = "does not give its strings' language as Russian, Unicode (0x0419, 1200)";
    return false;
  }
  return true;
}

// Checks the application manifest among `resources` for `version`. Returns false with `error`
// set.
bool checkManifest(Resources& resources, const std::string& version, std::string& error) {
  const std::optional<Bytes> bytes = resources.find(kManifestType, kResourceId);
  if (!bytes) {
    error = "has no application manifest (RT_MANIFEST 1)";
    return false;
  }
  const std::string manifest(bytes->begin(), bytes->end());
  const auto lacks = [&manifest](const std::string& part) {
    return manifest.find(part) == std::string::npos;
  };
  if (lacks("<assemblyIdentity type=\"win32\" name=\"Tollivane.Updater\" version=\"" + version +
            ".0\"/>")) {
    error = "has a manifest that does not name version " + version + ".0";
    return false;
  }
  if (lacks("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>")) {
    error = "has a manifest that does not ask to run asInvoker";
    return false;
  }
  for (const auto& system : kSupportedSystems) {
    if (lacks(std::string("<supportedOS Id=\"") + system.id + "\"/>")) {
      error = std::string("has a manifest that does not list ") + system.name;
      return false;
    }
  }
  if (lacks(">true</longPathAware>")) {
    error = "has a manifest that is not longPathAware";
    return false;
  }
  return true;
}

std::string fileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Checks every resource of `program`. Returns its icon's picture, or an empty result with `error`
// set.
Bytes checkProgram(const ProgramFile& program, const std::vector<ListedProgram>& listed,
                   const std::string& version, std::string& error) {
  Resources resources(program.bytes);
  if (!resources.open(error)) return {};
  Bytes picture = checkIcon(resources, error);
  if (picture.empty() ||
      !checkVersion(resources, fileNameOf(program.path), listed, version, error) ||
      !checkManifest(resources, version, error)) {
    return {};
  }
  return picture;
}

}  // namespace

std::vector<ListedProgram> readProgramList(const std::string& path) {
  std::ifstream file(path);
  std::vector<ListedProgram> listed;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::size_t description = line.find_first_not_of(' ', space);
    if (space == 0 || description == std::string::npos) return {};
    listed.push_back({line.substr(0, space) + ".exe", line.substr(description)});
  }
  return listed;
}

std::string checkPrograms(const std::vector<ProgramFile>& programs,
                          const std::vector<ListedProgram>& listed, const std::string& version) {
  std::vector<Bytes> pictures;
  for (const ProgramFile& program : programs) {
    std::string error;
    Bytes picture = checkProgram(program, listed, version, error);
    if (picture.empty()) return program.path + ": " + error;
    for (std::size_t other = 0; other < pictures.size(); ++other) {
      if (pictures[other] == picture) {
        return program.path + ": carries the same picture as " + programs[other].path;
      }
    }
    pictures.push_back(std::move(picture));
  }
  return {};
}

}  // namespace tollivane::windows
