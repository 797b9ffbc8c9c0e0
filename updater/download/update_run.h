// An update's part in the download: what the scheduler does differently while the installed build
// may be reused. It waits for the release's record, reads the answer to the tail's request and
// measures the link on it, hands the update's regions to the dealer, makes the copies between the
// loop's steps and, when the update gives way, sends the whole download's first request straight
// to the asset host. What to fetch and what to copy is DeltaUpdate's; when the download starts
// again, and its phases, are the scheduler's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "updater/delta/delta_plan.h"
#include "updater/download/connection.h"
#include "updater/download/delta_update.h"
#include "updater/download/file_sink.h"
#include "updater/download/part_dealer.h"
#include "updater/download/release_api.h"
#include "updater/download/verdicts.h"
#include "updater/platform/part_file.h"

namespace tollivane::download {

class UpdateRun {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `update` (null: there is none) into `file`, whose bytes go through `sink` and whose
  // regions `dealer` deals; the record is waited for at most `recordWait`. `file`, `sink` and
  // `dealer` must outlive the run.
  UpdateRun(std::unique_ptr<DeltaUpdate> update, Clock::duration recordWait,
            platform::PartFile& file, FileSink& sink, PartDealer& dealer);

  // Whether the update still runs: false when there was none, and once it gave way to a whole
  // download (it never comes back).
  bool active() const { return update_ != nullptr; }
  // Ends the update for good: the file comes whole from byte 0.
  void end() { update_.reset(); }
  // Ends the update for good because the update cannot go on: the whole download's first request
  // goes straight to the asset host, whose address was given a moment ago.
  void fallBack();

  // The record awaited. Asks for `record` at once at `now`: an update needs the build's size and
  // digest before it can ask for anything of the build. Returns whether the update waits for it;
  // false when the record cannot be asked for: without its digest no update can be checked, and
  // none is tried.
  bool begin(ReleaseRecordRequest& record, Clock::time_point now);
  enum class RecordTurn {
    kWaiting,  // the record is still on its way, and may still be waited for
    kTail,     // the tail's region is dealt: its answer is awaited
    kWhole,    // no record, or none in time: the update is over, and the build is downloaded
               // whole as without one
  };
  // Where the wait for `record` stands at `now`.
  RecordTurn recordTurn(const ReleaseRecordRequest& record, Clock::time_point now);
  // The request `id` asks the release address where the build is while the record comes, so that
  // the tail goes straight there once its range is known.
  void probing(int id) { probing_ = id; }
  // Whether `id` is that request; true once only.
  bool isProbe(int id) {
    if (id != probing_) return false;
    probing_ = -1;
    return true;
  }
  // How long the record may still be waited for after `now`.
  Clock::duration recordWaitLeft(Clock::time_point now) const;

  // The tail's answer, on `connection`. On kTail the answer's validator becomes the build's, in
  // `identity`; on kWhole the update is over and the answer is the whole download's first; on
  // kNoUpdate the connection is to be ended (isRefusedTail), and the update falls back then.
  TailVerdict tailAnswered(const Connection& connection, FileIdentity& identity);
  // Whether `id` is the tail's request that no update can rest on; true once only.
  bool isRefusedTail(int id);
  // While active(): [offset, offset + size) arrived on `connection` and is in the file. While
  // `readingTail`, the connection's rate is taken for the plan. Returns how many of the bytes were
  // not held before.
  std::uint64_t arrived(const Connection& connection, std::uint64_t offset, std::uint64_t size,
                        bool readingTail);

  // What a turn of the update's own work came to.
  enum class Turn {
    kGoingOn,           // nothing for the scheduler to do
    kAlreadyInstalled,  // the installed build is the published one: nothing more is fetched
    kPlanned,           // the plan is made and its regions dealt: the update's parts are fetched
    kWhole,             // no update after all: the build is to come whole (fallBack)
  };
  // While active(): hashes at most `hashSlice` more of the installed build; once `tailHeld` and
  // the installed build is known not to be the published one, reads the new build's directory and
  // deals what is still to fetch: the rest of the directory, or the plan's regions.
  Turn prepare(bool tailHeld, std::uint64_t hashSlice);
  // Makes at most `most` bytes of the copies whose heads are held; what cannot be copied is wanted
  // from the dealer instead. Returns the system's error number when the part file could not be
  // written (its bytes there are not known then), or 0.
  int copy(std::uint64_t most);

  // Copies or hashing can go on now, without waiting for the network.
  bool busy() const { return update_ && (update_->copying() || update_->hashing()); }
  // Every copy is made or to be fetched instead; true without an update.
  bool copiesDone() const { return !update_ || update_->copiesDone(); }
  // Bytes of the file held. An update's plan counts the bytes it copies as held from the start;
  // the update itself counts them as they are copied.
  std::uint64_t held() const { return update_ ? update_->held() : dealer_.plan().held(); }
  // The first byte of the file not held.
  std::uint64_t heldPrefix() const {
    return update_ ? update_->heldPrefix() : dealer_.plan().heldPrefix();
  }
  // Bytes copied from the installed build; 0 without an update.
  std::uint64_t reused() const { return update_ ? update_->reused() : 0; }
  // Whether a request about to start, for the whole file when `wholeFile`, goes straight to where
  // the release address led: an update's regions do, and so does the first request for the whole
  // file after a fallBack.
  bool goesDirect(bool wholeFile);

 private:
  platform::PartFile& file_;
  FileSink& sink_;
  PartDealer& dealer_;
  std::unique_ptr<DeltaUpdate> update_;  // while the installed build may be reused
  Clock::duration recordWait_;
  Clock::time_point recordDeadline_;  // the update waits for the record until then
  delta::LinkCosts tailLink_;         // as the update's first connection measured them
  Clock::duration tailRoundTrip_{};
  int tailRefused_ = -1;      // an update's first request, whose answer no update rests on
  int probing_ = -1;          // the request that asks the release address where the build is
  bool directWhole_ = false;  // the next request for the whole file goes to the asset host
};

}  // namespace tollivane::download
