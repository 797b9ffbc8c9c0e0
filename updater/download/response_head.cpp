#include "updater/download/response_head.h"

#include <curl/curl.h>

#include <cctype>
#include <limits>
#include <memory>

namespace tollivane::download {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool containsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (equalsIgnoringCase(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Reads a whole decimal number; absent for anything else, including one too large to hold.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

void ResponseHead::addLine(std::string_view line) {
  line = trim(line);
  if (line.substr(0, 5) == "HTTP/") {
    *this = ResponseHead();
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const auto code = parseNumber(line.substr(space + 1, 3));
      if (code) status = static_cast<long>(*code);
    }
    return;
  }
  if (line.empty()) {
    complete = status != 0;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (equalsIgnoringCase(name, "Content-Length")) {
    contentLength = parseNumber(value);
  } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
    chunked = containsToken(value, "chunked");
  } else if (equalsIgnoringCase(name, "Location")) {
    location = value;
  } else if (equalsIgnoringCase(name, "Accept-Ranges")) {
    acceptsByteRanges = containsToken(value, "bytes");
  } else if (equalsIgnoringCase(name, "ETag")) {
    etag = value;
  } else if (equalsIgnoringCase(name, "Last-Modified")) {
    lastModified = value;
  } else if (equalsIgnoringCase(name, "Content-Range")) {
    contentRange = parseContentRange(value);
  } else if (equalsIgnoringCase(name, "Retry-After")) {
    retryAfter = value;
  }
}

std::string ResponseHead::validator() const { return chooseValidator(etag, lastModified); }

std::string ResponseHead::leadsTo(const std::string& from) const {
  const bool followed =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (!followed || location.empty()) return {};
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // Set on an address that is already there, a relative reference is read against it.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string target(text);
  curl_free(text);
  return target;
}

std::string chooseValidator(const std::string& etag, const std::string& lastModified) {
  // A weak ETag ("W/...") may stay the same while the bytes change, so it proves nothing.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag;
  return lastModified;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trim(value);
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  const auto first = parseNumber(value.substr(0, dash));
  const auto last = parseNumber(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = parseNumber(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

std::optional<long long> parseRetryAfter(std::string_view value, long long now) {
  value = trim(value);
  if (const auto seconds = parseNumber(value)) {
    constexpr std::uint64_t kLongest = 365LL * 24 * 3600;
    return static_cast<long long>(*seconds < kLongest ? *seconds : kLongest);
  }
  if (value.empty()) return std::nullopt;
  const std::string date(value);
  const time_t when = curl_getdate(date.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return when > now ? static_cast<long long>(when) - now : 0;
}

}  // namespace tollivane::download
