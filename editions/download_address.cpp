#include "editions/download_address.h"

#include <limits>

namespace tollivane {
namespace {

// Numbered releases up to this one were published under the old archive name.
constexpr long long kLastReleaseWithOldName = 89;
constexpr std::string_view kOldReleaseArchive = "/desktop-release.jar";
constexpr std::string_view kReleaseArchive = "/Tollivane.jar";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

long long leadingInteger(std::string_view text) {
  std::size_t i = 0;
  // atoi also skips leading white space; a version word has none, but the rule stays the same.
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr long long kLimit = std::numeric_limits<long long>::max() / 10 - 1;
  long long value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    if (value > kLimit) continue;  // saturated: only the sign still matters
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

std::string encodePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (text == "." || text == "..") {
    for (char c : text) appendEscaped(out, static_cast<unsigned char>(c));
    return out;
  }
  for (char c : text) {
    if (isUnreserved(c)) {
      out += c;
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string buildDownloadAddress(const EditionProfile& profile, std::string_view versionText) {
  const std::string version = encodePathSegment(versionText);
  std::string address = "https://";
  address += kHost;
  address += profile.addressPrefix;
  address += version;
  switch (profile.addressRule) {
    case AddressRule::kNumberedRelease:
      address += leadingInteger(versionText) > kLastReleaseWithOldName ? kReleaseArchive
                                                                       : kOldReleaseArchive;
      break;
    case AddressRule::kBleedingEdgeBuild:
      address += "/Tollivane-BE-Desktop-";
      address += version;
      address += ".jar";
      break;
  }
  return address;
}

}  // namespace tollivane
