// The scheduler: runs the loop, starts what the part dealer deals, hands the bytes that arrive to
// the file sink, and carries out what the verdicts decide when a connection ends and when the
// file is whole. The decisions themselves are the dealer's and verdicts.h's; the requests are
// connection.h's, the publisher's record release_api.h's. An update that reuses the installed
// build goes the same way, its regions dealt as parts already planned; what the update does apart
// from a whole download is update_run.h's.
#include "updater/download/download.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "updater/download/connection.h"
#include "updater/download/connection_pool.h"
#include "updater/download/file_sink.h"
#include "updater/download/multi_loop.h"
#include "updater/download/part_dealer.h"
#include "updater/download/release_api.h"
#include "updater/download/reporter.h"
#include "updater/download/retry_policy.h"
#include "updater/download/update_run.h"
#include "updater/download/verdicts.h"

namespace tollivane::download {
namespace {

using Clock = std::chrono::steady_clock;

// What was held out of order is read back and hashed in slices of this size between the loop's
// steps, so that the connections are never left unserved for long; so is the installed build.
constexpr std::uint64_t kHashingSlice = 1024 * 1024;
// Bytes copied from the installed build between two of the loop's steps.
constexpr std::uint64_t kCopySlice = 2 * 1024 * 1024;

std::chrono::milliseconds inMilliseconds(Clock::duration duration) {
  return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

class Download final : public ConnectionOwner {
 public:
  Download(CURL* pattern, const std::string& address, platform::PartFile& file,
           const TransferSettings& settings, const Seed& seed)
      : pool_(loop_, pattern, address, settings),
        sink_(file),
        record_(pattern, loop_, settings),
        dealer_(settings),
        budget_(settings.retry),
        reporter_(settings),
        update_(seed, settings.reuseWait, file, sink_, dealer_) {
    loop_.setMaxConnectionsPerHost(settings.maxConnections);
  }

  TransferResult run();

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

TransferResult Download::run() {
  if (!loop_.ready()) return resultOf(CURLE_OUT_OF_MEMORY);
  if (update_.awaitRecord(record_, Clock::now())) phase_ = Phase::kAwaitingRecord;
  while (!outcome_) {
    if (phase_ == Phase::kAwaitingRecord) awaitRecord(Clock::now());
    if (update_.active()) workOnUpdate();
    if (outcome_) break;
    fill();
    // The release's record is asked for once the build has answered: asked at once, its
    // handshake would hold up the build's own, and it is only needed at the end. Hashing starts
    // with the first byte, so that the check costs no second reading at the end.
    if (phase_ == Phase::kFetching && record_.ask()) sink_.digest().start();
    if (phase_ == Phase::kFetching && plan().complete() && update_.copiesDone()) {
      pool_.stopAll();
      phase_ = Phase::kChecking;
      reporter_.allHeld(Clock::now());
    }
    if (phase_ == Phase::kChecking) {
      check();
      if (outcome_ || phase_ != Phase::kChecking) continue;
      reporter_.stillAwaitingDigest(Clock::now());
    } else if ((phase_ == Phase::kFetching || phase_ == Phase::kReadingTail) && pool_.empty() &&
               !dealer_.holding(Clock::now()) && !update_.busy()) {
      // Nothing runs and nothing can start: should not happen, but must not spin.
      fail(resultOf(CURLE_PARTIAL_FILE));
    }
    if (outcome_) break;
    loop_.step(patience(Clock::now()));
    collectRecord();
    if (phase_ == Phase::kFetching) sink_.catchUp(update_.heldPrefix(), kHashingSlice);
    reportProgress();
  }
  pool_.stopAll();
  record_.cancel();
  return *outcome_;
}

std::chrono::milliseconds Download::patience(Clock::time_point now) const {
  // Hashing left to catch up on, and an update's copies and hashing, go on as soon as the
  // connections are served.
  if (phase_ == Phase::kFetching && sink_.digest().behind(update_.heldPrefix())) {
    return std::chrono::milliseconds(0);
  }
  if (update_.busy()) return std::chrono::milliseconds(0);
  auto wait = std::chrono::milliseconds(1000);
  if (phase_ == Phase::kAwaitingRecord)
    wait = std::min(wait, inMilliseconds(update_.recordWaitLeft(now)));
  if (dealer_.holding(now)) wait = std::min(wait, inMilliseconds(dealer_.holdLeft(now)));
  const Clock::duration untilTold = reporter_.untilAwaitingTold(now);
  if (phase_ == Phase::kChecking && untilTold > Clock::duration::zero()) {
    wait = std::min(wait, inMilliseconds(untilTold));
  }
  return wait;
}

void Download::collectRecord() {
  // Without a published digest there is nothing to hash for.
  if (record_.collect() && !record_.published()) sink_.digest().stop();
}

void Download::check() {
  // The digest may still be on its way: the check waits for it, within the API's own limit.
  if (record_.awaiting()) return;
  const std::uint64_t size = plan().size();
  const std::optional<PublishedAsset>& published = record_.published();
  const DigestVerdict verdict =
      judgeDigest(published, size, published ? sink_.finishDigest(size) : std::string(),
                  mismatchedBefore_, Clock::now(), update_.active());
  switch (verdict.outcome) {
    case DigestOutcome::kFetchAgain:
      mismatchedBefore_ = true;
      tryAgain(verdict.retry, verdict.result);
      return;
    case DigestOutcome::kMismatch:
      fail(verdict.result);
      return;
    case DigestOutcome::kUnchecked:
    case DigestOutcome::kMatched:
      break;
  }
  finish(verdict.outcome == DigestOutcome::kMatched, false);
}

void Download::finish(bool verified, bool alreadyInstalled) {
  TransferResult downloaded;
  downloaded.status = TransferStatus::kDownloaded;
  downloaded.httpStatus = 200;
  downloaded.verified = verified;
  downloaded.alreadyInstalled = alreadyInstalled;
  downloaded.fetchedBytes = sink_.fetched();
  downloaded.reusedBytes = update_.reused();
  outcome_ = std::move(downloaded);
}

void Download::awaitRecord(Clock::time_point now) {
  switch (update_.recordTurn(record_, now)) {
    case UpdateRun::RecordTurn::kWaiting:
      return;
    case UpdateRun::RecordTurn::kTail:
      phase_ = Phase::kReadingTail;
      return;
    case UpdateRun::RecordTurn::kWhole:
      phase_ = Phase::kProbing;
      return;
  }
}

void Download::workOnUpdate() {
  switch (update_.prepare(phase_ == Phase::kReadingTail && plan().complete(), kHashingSlice)) {
    case UpdateRun::Turn::kAlreadyInstalled:
      pool_.stopAll();
      finish(true, true);
      return;
    case UpdateRun::Turn::kWhole:
      goWhole();
      return;
    case UpdateRun::Turn::kPlanned:
      phase_ = Phase::kFetching;
      break;
    case UpdateRun::Turn::kGoingOn:
      break;
  }
  if (phase_ != Phase::kFetching) return;
  if (const int error = update_.copy(kCopySlice)) failWriting(error);
}

void Download::goWhole() {
  update_.fallBack();
  startAgain(false);
}

void Download::fill() {
  if (phase_ == Phase::kChecking || phase_ == Phase::kAwaitingRecord) return;
  PartDealer::Moment moment;
  moment.now = Clock::now();
  moment.connections = pool_.facts();
  moment.nextId = pool_.nextId();
  moment.keptOpen = pool_.keptOpen();
  moment.hashRate = sink_.digest().hashRate();
  const PartDealer::Deal deal = dealer_.deal(moment);
  for (const int id : deal.stop) pool_.stop(id);
  for (const PartDealer::Start& part : deal.start) {
    // A part split from a connection's, an update's regions and a whole file's request after an
    // update gave up go straight to where the release address led; a part left over by a
    // connection that failed starts again from the release address, as the first request does.
    const bool direct = update_.goesDirect(part.wholeFile) || part.joined;
    const PartRequest request{part.id, !part.wholeFile, part.from, part.to, !direct, part.joined};
    if (outcome_ || !start(request)) dealer_.ended(part.id);
  }
}

bool Download::start(const PartRequest& request) {
  const CURLcode code = pool_.start(*this, request, identity_.validator());
  if (code == CURLE_OK) return true;
  dealer_.ended(request.id);
  fail(resultOf(code));
  return false;
}

HeadVerdict Download::onHead(Connection& connection) {
  const PartRequest& request = connection.request();
  const ResponseHead& head = connection.head();
  HeadVerdict verdict = HeadVerdict::kAccept;
  if (phase_ == Phase::kReadingTail && !identity_.size) {
    verdict = onTailHead(connection);
  } else if (!request.ranged) {
    verdict = judgeWholeHead(head);
    if (verdict == HeadVerdict::kAccept) takeWholeAnswer(connection);
  } else {
    verdict = judgeRangeHead(head, identity_, request.from);
  }
  if (verdict == HeadVerdict::kAccept) pool_.answered(connection);
  return verdict;
}

void Download::takeWholeAnswer(const Connection& connection) {
  identity_ = identify(connection.head());
  PartDealer::File file;
  file.size = identity_.size.value_or(RangePlan::kUnknownSize);
  file.rangesServed = identity_.resumable() && identity_.acceptsRanges;
  file.roundTrip = connection.roundTrip();
  dealer_.told(connection.request().id, file);
  phase_ = Phase::kFetching;
}

HeadVerdict Download::onTailHead(Connection& connection) {
  switch (update_.tailAnswered(connection, identity_)) {
    case TailVerdict::kTail:
      return HeadVerdict::kAccept;
    case TailVerdict::kWhole:
      connection.answeredWhole();
      takeWholeAnswer(connection);
      return HeadVerdict::kAccept;
    case TailVerdict::kNoUpdate:
      return HeadVerdict::kStartAgain;
    case TailVerdict::kRefuse:
      break;
  }
  return HeadVerdict::kRefuse;
}

std::size_t Download::onBytes(Connection& connection, std::uint64_t offset, const char* data,
                              std::size_t size) {
  const int id = connection.request().id;
  const std::optional<Assignment> wanted = plan().wantedBy(id);
  if (!wanted || wanted->from != offset) return 0;
  if (connection.delivered() == 0) {
    dealer_.onFirstByte(connection.facts(), pool_.facts(), Clock::now());
  }
  const std::uint64_t keep = std::min<std::uint64_t>(size, wanted->to - wanted->from);
  if (keep == 0) return 0;
  if (const int error = sink_.writeFetched(offset, data, keep)) {
    connection.stopBecause(Stop::kWriteFailed, error);
    return 0;
  }
  dealer_.accept(id, keep);
  connection.addNewBytes(
      update_.active() ? update_.arrived(connection, offset, keep, phase_ == Phase::kReadingTail)
                       : budget_.newlyHeld(plan().held()));
  return keep;
}

EndFacts Download::factsOf(const Connection& connection, CURLcode code) const {
  EndFacts facts = connection.endFacts(code);
  if (const std::optional<Assignment> left = plan().wantedBy(connection.request().id)) {
    facts.wanted = left->to - left->from;
  }
  facts.sizeKnown = plan().size() != RangePlan::kUnknownSize;
  facts.resumable = phase_ != Phase::kFetching || identity_.resumable();
  facts.othersReceiving = pool_.receiving(&connection) > 0;
  return facts;
}

void Download::onEnd(Connection& connection, CURLcode code) {
  const int id = connection.request().id;
  if (update_.isRefusedTail(id)) {
    dealer_.ended(id);
    pool_.forget(connection, false);
    goWhole();
    return;
  }
  const EndFacts facts = factsOf(connection, code);
  EndVerdict verdict = judgeEnd(facts);
  if (verdict.sizeFound) dealer_.sizeFound(id);
  // A host whose proxy could not carry the request goes on at once, with no retry spent, through
  // the next proxy its configuration script names, as browsers go down the list.
  const bool nextProxy = proxyCouldNotCarry(verdict.result) && pool_.passOver(facts.proxy);
  if (verdict.action == EndAction::kGoOnElsewhere) {
    // The same request, its part kept, goes on where its redirection leads.
    const CURLcode hopped = pool_.sendOn(connection);
    if (hopped == CURLE_OK) return;
    verdict = EndVerdict();
    verdict.result = resultOf(hopped);
  }
  if (verdict.action == EndAction::kFewerConnections) {
    dealer_.refused(id, pool_.facts(&connection));
  } else {
    dealer_.ended(id);
  }
  pool_.forget(connection, verdict.keptOpen);
  // `connection` is gone from here on.
  if (nextProxy) {
    // What is held goes on through the next proxy, or comes again if it cannot be resumed.
    if (verdict.retry.fromByteZero) startAgain(verdict.retry.oneConnection);
    return;
  }
  carryOut(verdict);
}

void Download::carryOut(const EndVerdict& verdict) {
  switch (verdict.action) {
    case EndAction::kPartDone:
    case EndAction::kNextPiece:
      if (verdict.fruitful) budget_.onFruitful();
      return;
    case EndAction::kRenewAddress:
      pool_.renewAddress();
      return;
    case EndAction::kFewerConnections:  // the dealer was told as the connection went
      return;
    case EndAction::kGoOnElsewhere:  // it could not go on
    case EndAction::kFail:
      fail(verdict.result);
      return;
    case EndAction::kStartAgain:
    case EndAction::kRetry:
      // An update's regions go straight to the asset host: after a fault the next request starts
      // again from the release address, as a whole download's retry does.
      if (update_.active()) pool_.renewAddress();
      tryAgain(verdict.retry, verdict.result);
      return;
  }
}

void Download::tryAgain(const Retry& retry, const TransferResult& otherwise) {
  RetryDecision decision;  // a retry that costs no try is told without a wait or a count
  if (retry.costsATry) {
    const Clock::time_point now = Clock::now();
    decision = budget_.afterFailure(retry.attempt, now);
    if (!decision.retry) {
      fail(otherwise);
      return;
    }
    dealer_.holdUntil(now + decision.wait);
  }
  notify(retry, decision);
  if (retry.fromByteZero) startAgain(retry.oneConnection);
}

void Download::startAgain(bool oneConnection) {
  // Never a second update: the whole file comes from the first byte.
  update_.end();
  pool_.stopAll();
  phase_ = Phase::kProbing;
  identity_ = FileIdentity();
  dealer_.restart(oneConnection);
  // The digest is hashed again while one may still be published.
  if (const int error = sink_.restart(record_.published() || record_.awaiting())) {
    failWriting(error);
    return;
  }
  reportProgress();
}

void Download::failWriting(int error) {
  TransferResult failure = resultOf(CURLE_WRITE_ERROR);
  failure.systemError = error;
  fail(failure);
}

void Download::notify(const Retry& retry, const RetryDecision& decision) {
  RetryNotice notice;
  notice.cause = retry.cause;
  notice.httpStatus = retry.httpStatus;
  notice.received = held();
  notice.total = knownSize();
  notice.wait = decision.wait;
  notice.attempt = decision.attempt;
  notice.attempts = decision.attempts;
  notice.proxy = retry.proxy;
  reporter_.retry(notice);
}

}  // namespace

TransferResult fetch(CURL* pattern, const std::string& address, platform::PartFile& file,
                     const TransferSettings& settings, const Seed& seed) {
  Download download(pattern, address, file, settings, seed);
  return download.run();
}

}  // namespace tollivane::download
