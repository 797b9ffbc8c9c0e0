// The head of one HTTP answer, read line by line as libcurl hands the lines over: what the
// download needs to judge whether the body that follows is the file, a piece of it, or neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tollivane::download {

// "Content-Range: bytes <first>-<last>/<total>"; `total` is absent when the server wrote "*".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

struct ResponseHead {
  long status = 0;  // 0 until the status line has been read
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  bool acceptsByteRanges = false;
  std::string etag;  // as sent, quotes and any "W/" included; empty when there is none
  std::string lastModified;
  std::optional<ContentRange> contentRange;
  std::string retryAfter;
  std::string location;   // where a redirection leads, as sent
  bool complete = false;  // the empty line that ends the head has arrived

  // Takes one line of the head, its line end included or not. A status line starts a new head:
  // redirections and interim answers each have their own. Lines that cannot be read are ignored.
  void addLine(std::string_view line);

  // Whether the body's end can be told from a cut: a length was announced, or the body is chunked.
  bool isFramed() const { return contentLength.has_value() || chunked; }
  bool isRedirection() const { return status >= 300 && status < 400; }
  // The validator that proves a later range comes from the same file: a strong ETag, or else the
  // Last-Modified date. Empty when the answer has neither.
  std::string validator() const;
  // Where this answer, sent from `from`, leads when libcurl follows it (a 301, 302, 303, 307 or
  // 308 with a Location): the Location, absolute or relative, read against `from`. Empty when
  // libcurl would not follow it or the two cannot be put together.
  std::string leadsTo(const std::string& from) const;
};

// The validator a later range request names in If-Range: `etag` when it is a strong one, or else
// the Last-Modified date; empty when there is neither.
std::string chooseValidator(const std::string& etag, const std::string& lastModified);

// Parses "bytes <first>-<last>/<total or *>". Absent when the text is anything else or names an
// empty range.
std::optional<ContentRange> parseContentRange(std::string_view value);

// How many seconds a Retry-After value asks to wait, counted from `now` (seconds since the
// epoch) for the HTTP-date form. Absent when the value is neither a number nor a date; a date
// that has passed is 0.
std::optional<long long> parseRetryAfter(std::string_view value, long long now);

}  // namespace tollivane::download
