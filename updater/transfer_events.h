// What a running download tells the rest of the program: how far it has got, and the faults it
// is getting over. The dialogue and the progress line listen; nothing here knows libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tollivane {

// Told how a running transfer gets on. Called on the transferring thread, often: keep it cheap.
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  // `received` counts the bytes of the file held so far, `total` its size, 0 while unknown.
  // `received` goes back to 0 when the download has to start again from the first byte.
  virtual void onProgress(std::uint64_t received, std::uint64_t total) = 0;
  // Every byte has arrived and the download waits for the publisher's digest to check them by.
  // The line says so until the next call.
  virtual void onAwaitingDigest() {}
  // The transfer is over, whatever its result; also called before a retry notice, to clear the
  // line for it.
  virtual void onFinished() = 0;
};

// Why a download is being tried again.
enum class RetryCause {
  kCut,             // the connection broke
  kStalled,         // nothing arrived for too long
  kNoConnection,    // the host could not be reached
  kNoProxy,         // the proxy could not be reached (proxy)
  kServerBusy,      // the server answered with a status that asks to come back (httpStatus)
  kStartingAgain,   // the file changed on the server or it would not resume: from byte 0
  kNotAsPublished,  // the file that arrived is not the one published: fetched again from byte 0
  // The file assembled from the installed build and the bytes that arrived is not the one
  // published: fetched whole
  kAssemblyNotAsPublished,
};

struct RetryNotice {
  RetryCause cause = RetryCause::kCut;
  long httpStatus = 0;
  std::uint64_t received = 0;  // bytes of the file held when it happened
  std::uint64_t total = 0;     // the file's size, 0 while unknown
  std::chrono::milliseconds wait{0};
  int attempt = 0;  // which try comes next in a fruitless streak, of `attempts`; 0 outside one
  int attempts = 0;
  std::string proxy;  // for kNoProxy: the proxy's host:port
};

// Told, on the transferring thread, each time a download meets a fault it will get over.
class RetryListener {
 public:
  virtual ~RetryListener() = default;
  virtual void onRetry(const RetryNotice& notice) = 0;
  // The build has arrived whole (and matched the publisher's digest where there is one), but
  // another program has held the game file for longer than a moment: the build waits beside it
  // and takes its place as soon as it is free. Told once, where a player watches
  // (TransferSettings::hold).
  virtual void onTargetHeld() {}
};

}  // namespace tollivane
