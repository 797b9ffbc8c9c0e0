#include "updater/release_record.h"

#include <nlohmann/json.hpp>

namespace tollivane {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kDigestAlgorithm = "sha256:";
constexpr std::size_t kDigestHexDigits = 64;

// Parses `text` without exceptions: a malformed answer comes back as a discarded value.
Json parse(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// The string member `key` of `object`, or null when `object` is not an object or the member is
// missing or not a string.
const std::string* stringMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The 64 hex digits of a "sha256:<hex>" digest, lowercased; empty when `digest` is not one.
std::string sha256Hex(std::string_view digest) {
  if (digest.size() != kDigestAlgorithm.size() + kDigestHexDigits ||
      digest.substr(0, kDigestAlgorithm.size()) != kDigestAlgorithm) {
    return {};
  }
  std::string hex;
  hex.reserve(kDigestHexDigits);
  for (char c : digest.substr(kDigestAlgorithm.size())) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    hex += c;
  }
  return hex;
}

// Whether `version` may be shown to the player as it stands.
bool isShowableVersion(std::string_view version) {
  if (version.empty() || version.size() > kLongestVersionName) return false;
  for (char c : version) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::optional<PublishedAsset> readPublishedAsset(std::string_view recordJson, std::string_view tag,
                                                 std::string_view assetName) {
  const Json record = parse(recordJson);
  if (!record.is_object()) return std::nullopt;
  const std::string* recordTag = stringMember(record, "tag_name");
  if (recordTag == nullptr || *recordTag != tag) return std::nullopt;
  const auto assets = record.find("assets");
  if (assets == record.end() || !assets->is_array()) return std::nullopt;
  for (const Json& asset : *assets) {
    const std::string* name = stringMember(asset, "name");
    if (name == nullptr || *name != assetName) continue;
    // Names are unique within a release: the first asset of the name is the only one.
    const std::string* digest = stringMember(asset, "digest");
    const auto size = asset.find("size");
    // Whole numbers that fit 64 bits parse as unsigned; negative, fractional or larger ones do not.
    if (digest == nullptr || size == asset.end() || !size->is_number_unsigned()) {
      return std::nullopt;
    }
    PublishedAsset published;
    published.sha256 = sha256Hex(*digest);
    if (published.sha256.empty()) return std::nullopt;
    published.size = size->get<std::uint64_t>();
    return published;
  }
  return std::nullopt;
}

std::vector<std::string> readRecentVersions(std::string_view releasesJson,
                                            std::string_view tagPrefix) {
  std::vector<std::string> versions;
  const Json releases = parse(releasesJson);
  if (!releases.is_array()) return versions;
  for (const Json& release : releases) {
    if (versions.size() == kMostRecentVersions) break;
    const std::string* tag = stringMember(release, "tag_name");
    if (tag == nullptr) continue;
    const auto draft = release.find("draft");
    if (draft != release.end() && draft->is_boolean() && draft->get<bool>()) continue;
    const std::string_view name = *tag;
    if (name.substr(0, tagPrefix.size()) != tagPrefix) continue;
    const std::string_view version = name.substr(tagPrefix.size());
    if (isShowableVersion(version)) versions.emplace_back(version);
  }
  return versions;
}

std::string describeDigestMismatch(std::string_view expected, std::string_view actual) {
  std::string detail = "expected ";
  detail += kDigestAlgorithm;
  detail += expected;
  detail += ", got ";
  detail += kDigestAlgorithm;
  detail += actual;
  return detail;
}

}  // namespace tollivane
