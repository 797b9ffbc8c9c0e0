// What is known of one connection when it ends: what it knows of itself (libcurl's code, its
// answer, how far its secure channel got, why the download stopped it) and what the download
// knows of it (the bytes the plan still wants, whether others are receiving). Plain values, so
// that the verdicts on it can be made, and tested, with no connection in sight.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "updater/proxy_route.h"

namespace tollivane::download {

// Why the download ended a connection before libcurl did.
enum class Stop {
  kNone,
  kReachedOthers,  // it arrived at bytes another connection holds, or at the end of its part
  kRefused,        // its answer is not the file (refusedStatus)
  kStartAgain,     // its answer does not fit what is held: the file changed, or no resuming
  kOverran,        // its body ran on past the range its head declared
  kWriteFailed,    // the part file could not take its bytes (writeError)
  kProxyHop,       // a redirection leads to a host reached through another proxy, or none
};

// How far a connection got on its way to the host, and what the TLS library said of the
// certificates it was shown: the facts that tell a proxy's failure from the host's, and a
// certificate outside its validity period from any other TLS failure.
struct ChannelFacts {
  bool requestSent = false;    // set up (through the proxy's tunnel, secured) and the request sent
  long proxyError = 0;         // libcurl's CURLproxycode for a SOCKS proxy's failure; 0: none
  long verifyResult = 0;       // the TLS library's verdict on the host's certificate (OpenSSL's)
  long proxyVerifyResult = 0;  // ...and on an https:// proxy's
  std::time_t clock = 0;       // this computer's time when the connection ended
};

// Everything that decides what the end of one connection means: what the connection knows of
// itself, then what the download knows of it.
struct EndFacts {
  CURLcode code = CURLE_OK;
  long httpStatus = 0;    // of its final answer
  std::string errorText;  // libcurl's own words, when it had some
  Stop stop = Stop::kNone;
  long refusedStatus = 0;
  int writeError = 0;
  bool accepted = false;            // the head of its final answer was accepted
  bool endedWhereDeclared = false;  // a 206 that brought every byte its Content-Range declared
  bool viaRelease = true;           // it started at the release address, not the asset host's
  bool joined = false;    // it took its part from another connection that was receiving the file
  bool hopsLeft = true;   // it may still be sent on to another proxy's host
  long tunnelStatus = 0;  // the proxy's answer to its CONNECT; 0 when none came
  ProxyRoute proxy;       // how its last address was reached
  ChannelFacts channel;   // how far its secure channel got: whose failure it was, and why
  std::chrono::steady_clock::time_point began;  // when its request was made
  std::uint64_t newBytes = 0;  // bytes it brought that the download never held before
  std::optional<long long> retryAfterSeconds;  // what its answer's Retry-After asked for

  // The bytes the plan still wants from it, RangePlan::kUnknownSize and less where the file's
  // size is not known; absent when it owns no part (nothing of its answer was taken yet).
  std::optional<std::uint64_t> wanted;
  bool sizeKnown = true;         // the download knows the file's size
  bool resumable = true;         // what the download holds could be resumed, or it holds nothing
  bool othersReceiving = false;  // another connection of the download is receiving the file
};

}  // namespace tollivane::download
