#include "updater/proxy/proxy_rules.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tollivane::proxy {
namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlCleanup>;

// One part of a parsed address, or "" when it has none.
std::string partOf(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string copy(value);
  curl_free(value);
  return copy;
}

// `text` read as an address, as libcurl reads a proxy: schemes it does not speak allowed, and one
// guessed where none is written. Null with `code` set when it cannot be read.
Url parse(const std::string& text, bool guessScheme, CURLUcode& code) {
  Url url(curl_url());
  if (!url) {
    code = CURLUE_OUT_OF_MEMORY;
    return url;
  }
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (guessScheme ? CURLU_GUESS_SCHEME : 0);
  code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags);
  if (code != CURLUE_OK) url.reset();
  return url;
}

Url parse(const std::string& text, bool guessScheme) {
  CURLUcode ignored = CURLUE_OK;
  return parse(text, guessScheme, ignored);
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// The entries of a list separated by any of `separators`, empty ones left out.
std::vector<std::string_view> entriesOf(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> entries;
  std::size_t begin = 0;
  while (begin < list.size()) {
    std::size_t end = list.find_first_of(separators, begin);
    if (end == std::string_view::npos) end = list.size();
    if (end > begin) entries.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return entries;
}

// Whether `text` matches `pattern`, '*' standing for any run of characters. Both in lower case.
bool matchesWildcard(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resumeAt = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resumeAt = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// `text` as a dotted IPv4 address, read as inet_pton reads one: four decimal numbers of at most
// 255, none with a leading zero. False when it is not one.
bool readIpv4(std::string_view text, std::uint32_t& address) {
  std::uint32_t result = 0;
  int octets = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (octets == 4) return false;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    unsigned value = 0;
    const std::size_t first = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (i > first && text[first] == '0') return false;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    result = (result << 8) | value;
    ++octets;
    if (i == text.size()) break;
    if (text[i] != '.' || i + 1 == text.size()) return false;
    ++i;
  }
  if (octets != 4) return false;
  address = result;
  return true;
}

// Whether IPv4 address `host` lies in the network `network`/`bits` (bits 0 or 32: the address
// itself), as libcurl compares them; false when either is no address or `bits` is out of range.
bool inIpv4Network(std::string_view host, std::string_view network, long bits) {
  if (bits < 0 || bits > 32) return false;
  std::uint32_t address = 0, check = 0;
  if (!readIpv4(host, address) || !readIpv4(network, check)) return false;
  if (bits == 0 || bits == 32) return address == check;
  const std::uint32_t mask = 0xffffffffu << (32 - bits);
  return ((address ^ check) & mask) == 0;
}

// The number that C's atoi reads at the start of `text`: 0 where there is none.
long leadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// Whether one no_proxy entry covers `name` (its trailing dot already dropped), a host name or,
// with `ipv4`, an IPv4 address.
bool entryCovers(std::string_view token, std::string_view name, bool ipv4) {
  if (ipv4) {
    // libcurl copies the entry into a buffer of 128 bytes first: a longer one covers nothing.
    if (token.size() >= 128) return false;
    std::string network(token);
    long bits = 0;
    if (const std::size_t slash = network.find('/'); slash != std::string::npos) {
      bits = leadingNumber(network.substr(slash + 1));
      network.erase(slash);
    }
    return inIpv4Network(name, network, bits);
  }
  if (!token.empty() && token.back() == '.') token.remove_suffix(1);
  if (!token.empty() && token.front() == '.') token.remove_prefix(1);
  if (token.size() == name.size()) return lower(token) == lower(name);
  if (token.size() > name.size()) return false;
  const std::size_t at = name.size() - token.size();
  return name[at - 1] == '.' && lower(token) == lower(name.substr(at));
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace

std::string hostOf(const std::string& address) {
  const Url url = parse(address, false);
  return url ? lower(partOf(url.get(), CURLUPART_HOST)) : std::string();
}

std::string pickFromWindowsList(std::string_view list, std::string_view scheme) {
  std::string forAll;
  for (const std::string_view entry : entriesOf(list, "; \t\r\n")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (forAll.empty()) forAll = std::string(entry);
      continue;
    }
    if (lower(entry.substr(0, equals)) == lower(scheme) && equals + 1 < entry.size()) {
      return std::string(entry.substr(equals + 1));
    }
  }
  return forAll;
}

std::vector<std::string> choicesFromWindowsList(std::string_view list, std::string_view scheme) {
  std::vector<std::string> choices;
  for (const std::string_view entry : entriesOf(list, "; \t\r\n")) {
    if (lower(entry) == "direct") {
      choices.emplace_back();
      break;
    }
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      choices.emplace_back(entry);
    } else if (lower(entry.substr(0, equals)) == lower(scheme) && equals + 1 < entry.size()) {
      choices.emplace_back(entry.substr(equals + 1));
    }
  }
  return choices;
}

bool bypassedByWindowsList(std::string_view list, std::string_view host) {
  const std::string name = lower(host);
  for (const std::string_view entry : entriesOf(list, "; ,\t\r\n")) {
    std::string pattern = lower(entry);
    if (pattern == "<local>") {
      if (name.find('.') == std::string::npos) return true;
      continue;
    }
    if (const std::size_t scheme = pattern.find("://"); scheme != std::string::npos) {
      pattern.erase(0, scheme + 3);
    }
    if (matchesWildcard(pattern, name)) return true;
  }
  return false;
}

bool bypassedByNoProxy(std::string_view list, std::string_view host) {
  // libcurl is given the host without the brackets of an IPv6 address.
  const std::string whole = withoutBrackets(host);
  if (whole.empty() || list.empty()) return false;
  if (list == "*") return true;
  std::uint32_t unused = 0;
  const bool ipv4 = readIpv4(whole, unused);
  std::string_view name = whole;
  if (!ipv4 && name.back() == '.') name.remove_suffix(1);
  std::size_t p = 0;
  while (p < list.size()) {
    while (p < list.size() && isBlank(list[p])) ++p;
    const std::size_t begin = p;
    while (p < list.size() && !isBlank(list[p]) && list[p] != ',') ++p;
    if (p > begin && entryCovers(list.substr(begin, p - begin), name, ipv4)) return true;
    while (p < list.size() && isBlank(list[p])) ++p;
    // Entries may be separated by blanks alone.
    if (p < list.size() && list[p] != ',') continue;
    while (p < list.size() && list[p] == ',') ++p;
  }
  return false;
}

std::string noProxyValue(const char* lowerCase, const char* upperCase) {
  if (lowerCase != nullptr && *lowerCase != '\0') return lowerCase;
  if (upperCase != nullptr && *upperCase != '\0') return upperCase;
  return {};
}

ProxySetting readProxySetting(const std::string& text) {
  ProxySetting setting;
  CURLUcode code = CURLUE_OK;
  Url url = parse(text, true, code);
  if (!url) {
    // The URL parser's own words name what is wrong without quoting the address.
    setting.problem = curl_url_strerror(code);
    return setting;
  }
  const std::string scheme = lower(partOf(url.get(), CURLUPART_SCHEME));
  const std::string host = partOf(url.get(), CURLUPART_HOST);
  std::string port = partOf(url.get(), CURLUPART_PORT);
  if (port.empty()) port = scheme == "https" ? "443" : "1080";
  if (!host.empty()) setting.shown = host + ":" + port;
  if (scheme == "https") {
    setting.kind = ProxyKind::kHttps;
  } else if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
             scheme == "socks5h") {
    setting.kind = ProxyKind::kSocks;
  } else if (scheme != "http") {
    // A scheme has letters, digits, '+', '-' and '.' only, and ends before "://": it never holds
    // the login.
    setting.problem = "unsupported proxy scheme \"" + scheme + "\"";
    return setting;
  }
  if (host.empty()) {
    setting.problem = curl_url_strerror(CURLUE_NO_HOST);
    return setting;
  }
  setting.user = partOf(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  setting.password = partOf(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  for (std::string form : {partOf(url.get(), CURLUPART_PASSWORD), setting.password}) {
    if (!form.empty() && (setting.secrets.empty() || setting.secrets.front() != form)) {
      setting.secrets.push_back(std::move(form));
    }
  }
  // libcurl is given the login apart, so that none of its words can ever quote it.
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0);
  setting.address = partOf(url.get(), CURLUPART_URL);
  setting.readable = !setting.address.empty();
  if (!setting.readable) setting.problem = curl_url_strerror(CURLUE_OUT_OF_MEMORY);
  return setting;
}

std::string fromWindowsEntry(const std::string& entry) {
  std::string proxy = entry.find("://") == std::string::npos ? "http://" + entry : entry;
  const Url url = parse(proxy, false);
  // Windows reaches a proxy written without a port on port 80; libcurl would take 1080.
  if (url && partOf(url.get(), CURLUPART_PORT).empty() &&
      curl_url_set(url.get(), CURLUPART_PORT, "80", 0) == CURLUE_OK) {
    proxy = partOf(url.get(), CURLUPART_URL);
  }
  return proxy;
}

std::string passwordOf(const std::string& proxy) { return readProxySetting(proxy).password; }

std::string shownAddress(const std::string& proxy) { return readProxySetting(proxy).shown; }

}  // namespace tollivane::proxy
