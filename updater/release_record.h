// Reading the hosting service's API answers about releases: what the publisher says the downloaded
// file is, and which versions exist. Pure functions of the answer's text; the answers come from
// outside, so anything unexpected in them reads as "not known", never as a failure of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollivane {

// What the publisher says one file of a release is.
struct PublishedAsset {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
};

// Finds the asset named `assetName` in the release record `recordJson` (the API's answer for one
// release) and returns its size and SHA-256 digest. Returns nothing when either is not known: the
// text is not JSON or not a release, the release's tag is not `tag` (a record of another release
// speaks of other bytes), no asset has that name, its size is not a whole number of bytes, or its
// digest is null, of another algorithm, or not "sha256:" and 64 hex digits (of either case).
std::optional<PublishedAsset> readPublishedAsset(std::string_view recordJson, std::string_view tag,
                                                 std::string_view assetName);

// The most versions a player is shown, and the longest name shown.
inline constexpr std::size_t kMostRecentVersions = 5;
inline constexpr std::size_t kLongestVersionName = 32;

// The versions in the releases list `releasesJson` (the API's answer, newest first), in its order:
// each release's tag with `tagPrefix` taken off. Drafts are left out, and so is any tag that does
// not start with the prefix (the player could not reach it by typing) and any version that is
// empty, longer than kLongestVersionName or holds anything but visible ASCII (no space, no
// control or non-ASCII byte), since these names reach the console. At most kMostRecentVersions;
// empty when the text is not a JSON list.
std::vector<std::string> readRecentVersions(std::string_view releasesJson,
                                            std::string_view tagPrefix);

// The detail of a download whose digest is not the published one, in the words of the other
// details: "expected sha256:<expected>, got sha256:<actual>".
std::string describeDigestMismatch(std::string_view expected, std::string_view actual);

}  // namespace tollivane
