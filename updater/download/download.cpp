// The scheduler's loop: what runs between the loop's steps, what starts, how long the loop may
// wait, and the check once every byte is held. The scheduler itself is scheduler.h's.
#include "updater/download/download.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "updater/download/delta_update.h"
#include "updater/download/scheduler.h"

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

}  // namespace

TransferResult Download::run() {
  if (!loop_.ready()) return resultOf(CURLE_OUT_OF_MEMORY);
  if (update_.begin(record_, Clock::now())) {
    phase_ = Phase::kAwaitingRecord;
    // Meanwhile the release address is asked where the build is, so that the tail, once its range
    // is known, goes straight there: the redirection's round trips are spent beside the record's,
    // not after them. Whatever becomes of it, the tail finds its way as any first request does.
    PartRequest probe;
    probe.id = pool_.nextId();
    probe.probe = true;
    if (pool_.start(*this, probe, std::string()) == CURLE_OK) update_.probing(probe.id);
  }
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
  if (phase_ == Phase::kAwaitingRecord) {
    wait = std::min(wait, inMilliseconds(update_.recordWaitLeft(now)));
  }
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

TransferResult fetch(CURL* pattern, const std::string& address, platform::PartFile& file,
                     const TransferSettings& settings, const Seed& seed) {
  std::unique_ptr<DeltaUpdate> update;
  if (seed.file != nullptr) update = DeltaUpdate::open(*seed.file, seed.isTarget);
  Download download(pattern, address, file, settings, std::move(update));
  return download.run();
}

}  // namespace tollivane::download
