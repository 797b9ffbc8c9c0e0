#include "updater/proxy/proxy_rules.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <vector>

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

// `text` read as an address; a proxy written without a scheme is taken as http, as libcurl does.
Url parse(const std::string& text, bool guessScheme) {
  Url url(curl_url());
  if (!url) return url;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (guessScheme ? CURLU_GUESS_SCHEME : 0);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) url.reset();
  return url;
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
  const std::string name = lower(host);
  for (const std::string_view entry : entriesOf(list, ", \t\r\n")) {
    std::string token = lower(entry);
    if (token == "*") return true;
    if (token.front() == '.') token.erase(0, 1);
    if (token.empty() || token.size() > name.size()) continue;
    const std::size_t at = name.size() - token.size();
    if (name.compare(at, token.size(), token) == 0 && (at == 0 || name[at - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::string shownAddress(const std::string& proxy) {
  const Url url = parse(proxy, true);
  if (!url) return {};
  const std::string host = partOf(url.get(), CURLUPART_HOST);
  if (host.empty()) return {};
  std::string port = partOf(url.get(), CURLUPART_PORT);
  if (port.empty()) port = lower(partOf(url.get(), CURLUPART_SCHEME)) == "https" ? "443" : "1080";
  return host + ":" + port;
}

std::string passwordOf(const std::string& proxy) {
  const Url url = parse(proxy, true);
  return url ? partOf(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE) : std::string();
}

}  // namespace tollivane::proxy
