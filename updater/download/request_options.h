// Every option a request of the download carries, set in one place before the request joins the
// loop: what the file's requests and the API's requests share (https only, certificates always
// checked, redirections bounded, the player's proxy followed) and what sets each apart.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "updater/transfer_settings.h"

namespace tollivane::download {

// A redirection chain longer than this is a loop, not a download.
inline constexpr long kMaxRedirections = 20;

// The system a request runs on, which decides the TLS library and so what it is told to check.
enum class System { kWindows, kOther };
#ifdef _WIN32
inline constexpr System kThisSystem = System::kWindows;
#else
inline constexpr System kThisSystem = System::kOther;
#endif

// One of libcurl's options that takes a number, with its value.
struct NumberOption {
  CURLoption option;
  long value;
};

// What every request checks of a secure channel, to the host and to an https:// proxy alike, on
// `system`: the certificate is always verified and must name the host. On Windows (Schannel) a
// certificate's revocation is checked as browsers check it: one that is revoked fails, and when
// the revocation servers cannot be reached the connection goes on (libcurl's best effort) instead
// of failing. Elsewhere libcurl checks no revocation unless given lists of its own, and is told
// nothing more.
std::vector<NumberOption> secureChannelOptions(System system);

// The callbacks and buffers through which libcurl hands a request's answer over.
struct AnswerSink {
  curl_write_callback body = nullptr;
  void* bodyData = nullptr;
  curl_write_callback head = nullptr;  // none: the head is not looked at
  void* headData = nullptr;
  char* errorBuffer = nullptr;  // CURL_ERROR_SIZE bytes, or none
};

// A request for the file, or for the bytes from one place on.
struct FileRequest {
  const std::string* address = nullptr;
  std::string range;               // "<first>-" or "<first>-<last>"; empty for the whole file
  curl_slist* headers = nullptr;   // extra request headers (If-Range), or none
  bool followRedirections = true;  // false: a redirection is the answer
  AnswerSink sink;
};

// Sets on `easy` (a copy of the caller's pattern) everything a request for the file needs: an
// answer of 400 or above fails without its body being kept, HTTP/1.1 only, and a connection that
// is not set up (through its proxy's tunnel, if any) within the set-up limit, or receives nothing
// within the stall limit, fails. Returns the first option libcurl refused, or CURLE_OK.
CURLcode setFileRequestOptions(CURL* easy, const FileRequest& request,
                               const TransferSettings& settings);

// Sends a request for the file, all its other options kept, on to `address` through that
// address's own proxy: a redirection that libcurl would follow through the proxy it started with.
// Returns the first option libcurl refused, or CURLE_OK.
CURLcode setHopOptions(CURL* easy, const std::string& address, const TransferSettings& settings);

// A request to the hosting service's API for `address`, with the headers it expects.
struct ApiRequest {
  const std::string* address = nullptr;
  curl_slist* headers = nullptr;
  AnswerSink sink;
};

// Sets on `easy` everything a request to the API needs, its own time limit included. Returns the
// first option libcurl refused, or CURLE_OK.
CURLcode setApiRequestOptions(CURL* easy, const ApiRequest& request,
                              const TransferSettings& settings);

// A new list of the headers the API expects besides the user agent, for the caller to free. Null
// when libcurl could not make it.
curl_slist* makeApiHeaders();

}  // namespace tollivane::download
