#include "updater/download/update_run.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tollivane::download {
namespace {

// The rate of an update's first connection is trusted for its plan once measured over this long.
constexpr std::chrono::milliseconds kLeastRateSpan{10};

}  // namespace

UpdateRun::UpdateRun(std::unique_ptr<DeltaUpdate> update, Clock::duration recordWait,
                     platform::PartFile& file, FileSink& sink, PartDealer& dealer)
    : file_(file),
      sink_(sink),
      dealer_(dealer),
      update_(std::move(update)),
      recordWait_(recordWait) {}

void UpdateRun::fallBack() {
  update_.reset();
  directWhole_ = true;
}

bool UpdateRun::begin(ReleaseRecordRequest& record, Clock::time_point now) {
  if (!update_ || !record.ask()) {
    update_.reset();
    return false;
  }
  sink_.digest().start();
  recordDeadline_ = now + recordWait_;
  return true;
}

UpdateRun::RecordTurn UpdateRun::recordTurn(const ReleaseRecordRequest& record,
                                            Clock::time_point now) {
  // The tail waits for the probe too: through the release address it would spend the same round
  // trips again.
  if ((record.awaiting() || probing_ != -1) && now < recordDeadline_) return RecordTurn::kWaiting;
  const std::optional<PublishedAsset>& published = record.published();
  if (!published || !update_) {
    // Downloaded whole as without an installed build; the record is still awaited for the check.
    // Its first request goes straight to where the release address led, when the probe found it.
    update_.reset();
    directWhole_ = true;
    return RecordTurn::kWhole;
  }
  const delta::ByteRange tail = update_->begin(*published);
  PartDealer::File file;
  file.size = published->size;
  dealer_.planned(file, {Region{tail.from, tail.to}});
  return RecordTurn::kTail;
}

UpdateRun::Clock::duration UpdateRun::recordWaitLeft(Clock::time_point now) const {
  return std::max(recordDeadline_ - now, Clock::duration::zero());
}

TailVerdict UpdateRun::tailAnswered(const Connection& connection, FileIdentity& identity) {
  const ResponseHead& head = connection.head();
  const std::uint64_t size = dealer_.plan().size();
  const TailVerdict verdict = judgeTailHead(head, connection.request().from, size);
  switch (verdict) {
    case TailVerdict::kTail:
      identity = identify(head);
      identity.size = size;
      identity.acceptsRanges = true;
      // One round trip to the asset host, where the plan's requests go: the tail's request came
      // through the release address, and its times are both steps' together.
      tailRoundTrip_ = connection.roundTrip() / (1 + std::max(connection.redirections(), 0L));
      tailLink_.roundTripSeconds = std::chrono::duration<double>(tailRoundTrip_).count();
      break;
    case TailVerdict::kWhole:
      // The host gave the whole build for the tail: it goes on as a whole download's first answer.
      update_.reset();
      break;
    case TailVerdict::kNoUpdate:
      // Ended here; once it is gone, the build is downloaded whole, with nothing told.
      tailRefused_ = connection.request().id;
      break;
    case TailVerdict::kRefuse:
      break;
  }
  return verdict;
}

bool UpdateRun::isRefusedTail(int id) {
  if (id != tailRefused_) return false;
  tailRefused_ = -1;
  return true;
}

std::uint64_t UpdateRun::arrived(const Connection& connection, std::uint64_t offset,
                                 std::uint64_t size, bool readingTail) {
  const std::uint64_t added = update_->arrived({offset, offset + size});
  if (readingTail) {
    // What one connection brings, for what a request costs in the plan.
    Clock::duration over{};
    const double rate = connection.facts().brought.bytesPerSecond(Clock::now(), over);
    if (over >= kLeastRateSpan) tailLink_.bytesPerSecond = rate;
  }
  return added;
}

UpdateRun::Turn UpdateRun::prepare(bool tailHeld, std::uint64_t hashSlice) {
  update_->hashSome(hashSlice);
  if (update_->alreadyInstalled()) return Turn::kAlreadyInstalled;
  // While the installed build may still turn out to be the published one, nothing more is fetched.
  if (!tailHeld || update_->hashing()) return Turn::kGoingOn;
  delta::ByteRange more;
  PartDealer::File file;
  file.size = dealer_.plan().size();
  file.roundTrip = tailRoundTrip_;
  switch (update_->readDirectory(file_, tailLink_, more)) {
    case DeltaUpdate::Next::kMore:
      dealer_.planned(file, {Region{more.from, more.to}});
      return Turn::kGoingOn;
    case DeltaUpdate::Next::kPlanned: {
      std::vector<Region> regions;
      for (const delta::ByteRange& range : update_->parts()) {
        regions.push_back(Region{range.from, range.to});
      }
      file.rangesServed = true;
      dealer_.planned(file, regions);
      return Turn::kPlanned;
    }
    case DeltaUpdate::Next::kWhole:
      break;
  }
  return Turn::kWhole;
}

int UpdateRun::copy(std::uint64_t most) {
  if (!update_ || !update_->copying()) return 0;
  std::vector<delta::ByteRange> fetchInstead;
  const int error = update_->copySome(file_, sink_, most, fetchInstead);
  if (error != 0) return error;
  for (const delta::ByteRange& range : fetchInstead) dealer_.want(Region{range.from, range.to});
  return 0;
}

bool UpdateRun::goesDirect(bool wholeFile) {
  const bool direct = update_ != nullptr || (wholeFile && directWhole_);
  if (wholeFile) directWhole_ = false;
  return direct;
}

}  // namespace tollivane::download
