// Download and API addresses: pure functions of an edition profile and the version text the player
// typed.
#pragma once

#include <string>
#include <string_view>

#include "editions/edition_profile.h"

namespace tollivane {

// The version's leading integer as the C runtime's atoi reads it (an optional sign, then decimal
// digits; a text without leading digits is 0), except that it saturates instead of overflowing.
long long leadingInteger(std::string_view text);

// Encodes `text` so that it stays inside one path segment of an address: the unreserved
// characters of RFC 3986 (letters, digits, "-", ".", "_", "~") are kept, every other byte becomes
// %XX. A text that is a dot segment on its own ("." or "..") has its dots encoded too, so that it
// cannot climb out of its folder.
std::string encodePathSegment(std::string_view text);

// The full https address of the build `versionText` for `profile`. Never fails.
std::string buildDownloadAddress(const EditionProfile& profile, std::string_view versionText);

// The name of the release's file that buildDownloadAddress fetches: the address's last segment,
// percent-decoded, as the API names the release's assets. Never fails.
std::string buildAssetName(const EditionProfile& profile, std::string_view versionText);

// The tag of the release `versionText` of `profile`, as the publisher names it: the profile's
// prefix and the version exactly as typed. Never fails.
std::string buildReleaseTag(const EditionProfile& profile, std::string_view versionText);

// The API's address of the record of the release `versionText` of `profile` (its assets with their
// sizes and digests). The tag is the profile's prefix and the version, encoded as the download
// address encodes it. Never fails.
std::string buildReleaseRecordAddress(const EditionProfile& profile, std::string_view versionText);

// The API's address of the list of the newest five releases of `profile`, newest first.
std::string buildRecentReleasesAddress(const EditionProfile& profile);

}  // namespace tollivane
