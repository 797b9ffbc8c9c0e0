// Download addresses: pure functions of an edition profile and the version text the player typed.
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

}  // namespace tollivane
