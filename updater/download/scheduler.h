// The scheduler: runs the loop, starts what the part dealer deals, hands the bytes that arrive to
// the file sink, and carries out what the verdicts decide when a connection ends and when the
// file is whole. The decisions themselves are the dealer's and verdicts.h's; the requests are
// connection.h's, the publisher's record release_api.h's. An update that reuses the installed
// build goes the same way, its regions dealt as parts already planned; what the update does apart
// from a whole download is update_run.h's. Its loop is in download.cpp, what it does with its
// connections' answers and ends in download_answers.cpp; only they include this.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "updater/download/connection.h"
#include "updater/download/connection_pool.h"
#include "updater/download/delta_update.h"
#include "updater/download/file_sink.h"
#include "updater/download/multi_loop.h"
#include "updater/download/part_dealer.h"
#include "updater/download/release_api.h"
#include "updater/download/reporter.h"
#include "updater/download/retry_policy.h"
#include "updater/download/update_run.h"
#include "updater/download/verdicts.h"
#include "updater/platform/part_file.h"
#include "updater/transfer_result.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

// One download as fetch() runs it (download.h): its state, and the steps that move it on.
class Download final : public ConnectionOwner {
 public:
  using Clock = std::chrono::steady_clock;

  // The download of `address` into `file`, an update where `update` is not null; `pattern`,
  // `file` and `settings` must outlive it.
  Download(CURL* pattern, const std::string& address, platform::PartFile& file,
           const TransferSettings& settings, std::unique_ptr<DeltaUpdate> update)
      : pool_(loop_, pattern, address, settings),
        sink_(file),
        record_(pattern, loop_, settings),
        dealer_(settings),
        budget_(settings.retry),
        reporter_(settings),
        update_(std::move(update), settings.reuseWait, file, sink_, dealer_) {
    loop_.setMaxConnectionsPerHost(settings.maxConnections);
  }

  // Runs the download to its end; returns what fetch() returns.
  TransferResult run();

  // What its connections tell it; see ConnectionOwner.
  HeadVerdict onHead(Connection& connection) override;
  std::size_t onBytes(Connection& connection, std::uint64_t offset, const char* data,
                      std::size_t size) override;
  void onEnd(Connection& connection, CURLcode code) override;

 private:
  enum class Phase {
    // An update may reuse the installed build: the release's record is awaited, for the build's
    // size and digest, before anything of the build is asked for.
    kAwaitingRecord,
    kReadingTail,  // an update's first requests, for the build's directory, run or are due
    kProbing,      // the file is not known: one request for the whole of it runs or is due
    kFetching,     // the first answer told the file; its parts are being fetched
    kChecking,     // every byte is held; the publisher's digest is awaited, then compared
  };

  // Starts whatever the dealer deals now.
  void fill();
  // The record has come, or the wait for it is over: the update asks for the build's tail, or
  // the build is downloaded whole.
  void awaitRecord(Clock::time_point now);
  // Hashes the installed build, reads the new build's directory once its tail is held, and makes
  // the copies whose heads are held; each a slice at a time.
  void workOnUpdate();
  // The first answer, to connection's request, is the whole file: it fetches it all.
  void takeWholeAnswer(const Connection& connection);
  HeadVerdict onTailHead(Connection& connection);
  // No update after all: the build is downloaded whole as it would have been without one, its
  // first request straight to the asset host where that is known.
  void goWhole();
  // The whole file is held: downloaded, checked against a published digest when `verified`, or
  // `alreadyInstalled`.
  void finish(bool verified, bool alreadyInstalled);
  // Starts a connection for `request`; false when it could not, and the download has failed.
  bool start(const PartRequest& request);
  // The facts of `connection`'s end with `code`, with what the download knows of it.
  EndFacts factsOf(const Connection& connection, CURLcode code) const;
  // Does what `verdict` on a connection's end says, once the connection is gone.
  void carryOut(const EndVerdict& verdict);
  // Every byte is held: checks them against the publisher's digest once it is known.
  void check();
  // Reads the publisher's record if it has come; without a digest in it, nothing is hashed.
  void collectRecord();
  // Goes on after a fault as `retry` says, or fails with `otherwise` when the budget is spent.
  // The only way the download starts again from byte 0.
  void tryAgain(const Retry& retry, const TransferResult& otherwise);
  void startAgain(bool oneConnection);
  void fail(TransferResult result) { outcome_ = std::move(result); }
  // The part file could not be written, with the system's `error`.
  void failWriting(int error);
  // How long the loop may wait for something to happen.
  std::chrono::milliseconds patience(Clock::time_point now) const;
  void reportProgress() { reporter_.progress(held(), knownSize()); }
  void notify(const Retry& retry, const RetryDecision& decision);
  const RangePlan& plan() const { return dealer_.plan(); }
  // Whether the file is not known yet: nothing of it is held.
  bool unknown() const { return phase_ == Phase::kProbing || phase_ == Phase::kAwaitingRecord; }
  // Bytes of the file held.
  std::uint64_t held() const { return unknown() ? 0 : update_.held(); }
  // The file's size, 0 while it is not known.
  std::uint64_t knownSize() const {
    return unknown() || plan().size() == RangePlan::kUnknownSize ? 0 : plan().size();
  }

  MultiLoop loop_;
  ConnectionPool pool_;
  FileSink sink_;
  ReleaseRecordRequest record_;
  PartDealer dealer_;
  RetryBudget budget_;
  Reporter reporter_;
  Phase phase_ = Phase::kProbing;
  std::optional<TransferResult> outcome_;  // set once the download is over
  FileIdentity identity_;                  // while fetching: what the first answer said of it
  bool mismatchedBefore_ = false;          // a whole file missed the published digest once
  UpdateRun update_;  // what an update that reuses the installed build does apart
};

}  // namespace tollivane::download
