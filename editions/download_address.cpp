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

// The value of a hex digit, or -1.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `text` with each %XX turned back into its byte; a "%" not followed by two hex digits stays.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "https://<host><path><owner>/<repository>": where `host` keeps the repository of `profile`.
std::string repositoryAddress(std::string_view host, std::string_view path,
                              const EditionProfile& profile) {
  std::string address = "https://";
  address += host;
  address += path;
  address += profile.owner;
  address += '/';
  address += profile.repository;
  return address;
}

// The root of the API's addresses for the releases of `profile`.
std::string releasesApiRoot(const EditionProfile& profile) {
  return repositoryAddress(kApiHost, "/repos/", profile) + "/releases";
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
  std::string address = repositoryAddress(kHost, "/", profile);
  address += "/releases/download/";
  address += profile.tagPrefix;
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

std::string buildAssetName(const EditionProfile& profile, std::string_view versionText) {
  const std::string address = buildDownloadAddress(profile, versionText);
  return percentDecode(std::string_view(address).substr(address.rfind('/') + 1));
}

std::string buildReleaseTag(const EditionProfile& profile, std::string_view versionText) {
  std::string tag(profile.tagPrefix);
  tag += versionText;
  return tag;
}

std::string buildReleaseRecordAddress(const EditionProfile& profile, std::string_view versionText) {
  std::string address = releasesApiRoot(profile);
  address += "/tags/";
  address += profile.tagPrefix;
  address += encodePathSegment(versionText);
  return address;
}

std::string buildRecentReleasesAddress(const EditionProfile& profile) {
  return releasesApiRoot(profile) + "?per_page=5";
}

}  // namespace tollivane
