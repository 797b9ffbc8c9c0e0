#include "tests/support/game_builds.h"

#include <algorithm>
#include <string>

namespace tollivane::testing {
namespace {

// The level new entries are deflated at, as most builds are.
constexpr int kLevel = 6;

// What an entry holds, which tells how its bytes are made and whether they compress.
enum class Kind { kManifest, kClass, kNative, kSound, kMusic, kAtlas, kText };

Kind kindOf(const std::string& name) {
  if (name == "META-INF/MANIFEST.MF") return Kind::kManifest;
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".class") == 0) return Kind::kClass;
  if (name.rfind("natives/", 0) == 0) return Kind::kNative;
  if (name.rfind("sounds/", 0) == 0) return Kind::kSound;
  if (name.rfind("music/", 0) == 0) return Kind::kMusic;
  if (name.rfind("sprites/atlas", 0) == 0) return Kind::kAtlas;
  return Kind::kText;
}

// New bytes of `size` for an entry of `kind`: code compresses, media does not, natives half.
std::string contentOf(Kind kind, std::size_t size, Bytes& bytes) {
  switch (kind) {
    case Kind::kManifest:
    case Kind::kClass:
    case Kind::kText:
      return bytes.code(size);
    case Kind::kNative:
      return bytes.code(size / 2) + bytes.noise(size - size / 2);
    default:
      return bytes.noise(size);
  }
}

ZipMember memberOf(const std::string& name, std::size_t size, Descriptor descriptor,
                   std::uint32_t dosTime, Bytes& bytes, int level) {
  const Kind kind = kindOf(name);
  // Music is stored, as some packers leave what is compressed already; the rest is deflated.
  ZipMember member =
      zipMember(name, contentOf(kind, size, bytes), kind == Kind::kMusic ? 0 : level);
  if (member.method != 0) member.descriptor = descriptor;
  member.dosTime = dosTime;
  return member;
}

std::size_t between(Bytes& bytes, std::size_t low, std::size_t high) {
  return low + static_cast<std::size_t>(bytes.below(high - low + 1));
}

std::string className(Bytes& bytes, std::size_t number) {
  static const char* const kPackages[] = {"core",  "entities", "world", "ui",      "net",
                                          "audio", "graphics", "logic", "content", "io"};
  return "tollivane/" + std::string(kPackages[bytes.below(10)]) + "/Class" +
         std::to_string(number) + ".class";
}

}  // namespace

std::vector<ZipMember> gameBuild(std::uint64_t size, std::uint64_t seed, Descriptor descriptor,
                                 int level) {
  Bytes bytes(seed);
  // The counts of a build of about 100 MB, scaled to `size`.
  const double scale = static_cast<double>(size) / 100e6;
  const auto count = [scale](double forHundredMegabytes) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(forHundredMegabytes * scale + 0.5));
  };
  const std::uint32_t time = 0x5A210000;
  std::vector<ZipMember> build;
  build.push_back(memberOf("META-INF/MANIFEST.MF", 120, descriptor, time, bytes, level));
  // Name, how many in a build of 100 MB, and the smallest and largest size before compression.
  const struct {
    const char* name;
    double count;
    std::size_t smallest;
    std::size_t largest;
  } kinds[] = {
      {"", 2400, 400, 12000},  // classes, named apart
      {"bundles/bundle_%.properties", 20, 8000, 90000},
      {"natives/lib%.so", 6, 1000000, 3000000},
      {"sprites/atlas%.png", 8, 1500000, 5000000},
      {"sounds/sound_%.ogg", 150, 30000, 400000},
      {"music/track_%.ogg", 6, 3000000, 7000000},
  };
  for (const auto& kind : kinds) {
    const std::string pattern = kind.name;
    for (std::size_t i = 0, n = count(kind.count); i < n; ++i) {
      const std::size_t mark = pattern.find('%');
      const std::string name =
          pattern.empty() ? className(bytes, i)
                          : pattern.substr(0, mark) + std::to_string(i) + pattern.substr(mark + 1);
      build.push_back(memberOf(name, between(bytes, kind.smallest, kind.largest), descriptor, time,
                               bytes, level));
    }
  }
  return build;
}

std::vector<ZipMember> nextBuild(const std::vector<ZipMember>& build, const BuildChange& change,
                                 std::uint64_t seed) {
  Bytes bytes(seed);
  std::vector<ZipMember> next;
  next.reserve(build.size());
  std::size_t classes = 0;
  int atlases = 0;
  const auto chosen = [&bytes](double share) {
    return static_cast<double>(bytes.below(1000000)) < share * 1e6;
  };
  for (std::size_t i = 0; i < build.size(); ++i) {
    const ZipMember& member = build[i];
    const Kind kind = kindOf(member.name);
    bool changed = false;
    if (kind == Kind::kClass) {
      ++classes;
      changed = chosen(change.classesChanged);
    } else if (kind == Kind::kAtlas) {
      changed = atlases < change.atlasesChanged;
      atlases += changed ? 1 : 0;
    } else if (kind != Kind::kManifest && kind != Kind::kText) {
      changed = chosen(change.mediaChanged);
    }
    if (changed) {
      // About the old size, a little more or less.
      const std::size_t size = static_cast<std::size_t>(member.uncompressedSize);
      const std::size_t resized = size - size / 20 + between(bytes, 0, size / 10);
      next.push_back(
          memberOf(member.name, resized, member.descriptor, change.dosTime, bytes, kLevel));
    } else {
      next.push_back(member);
      next.back().dosTime = change.dosTime;
    }
    // The new classes follow the last one.
    const bool lastClass = kind == Kind::kClass &&
                           (i + 1 == build.size() || kindOf(build[i + 1].name) != Kind::kClass);
    for (std::size_t n = lastClass ? static_cast<std::size_t>(classes * change.classesAdded) : 0;
         n > 0; --n) {
      next.push_back(memberOf(className(bytes, 100000 + n), between(bytes, 400, 12000),
                              member.descriptor, change.dosTime, bytes, kLevel));
    }
  }
  return next;
}

}  // namespace tollivane::testing
