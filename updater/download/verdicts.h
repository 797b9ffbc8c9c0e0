// The download's rules, as pure functions: what an answer's head means for the file being
// fetched, what the end of a connection means for the download, and what the publisher's digest
// means for the file once it is whole. No I/O, no clock: the scheduler gathers the facts and
// carries the verdict out. The facts of a connection's end (end_facts.h) and whose failure it was
// (connection_faults.h) come with this header: the verdicts are told in their words.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "updater/download/connection_faults.h"
#include "updater/download/end_facts.h"
#include "updater/download/response_head.h"
#include "updater/download/retry_policy.h"
#include "updater/release_record.h"
#include "updater/transfer_events.h"
#include "updater/transfer_result.h"

namespace tollivane::download {

// What the first answer, the whole file's, said of the file. Every later answer must be of the
// same file to be written beside its bytes.
struct FileIdentity {
  std::optional<std::uint64_t> size;  // absent when the first answer announced none
  std::string etag;                   // as sent, "W/" included; empty when there was none
  std::string lastModified;
  bool acceptsRanges = false;

  // What a range request names in If-Range: a strong ETag, or else the Last-Modified date. Empty
  // when the file has neither, and then it cannot be resumed.
  std::string validator() const;
  // A download that broke off can go on from where it stopped.
  bool resumable() const { return size.has_value() && !validator().empty(); }
};

// The identity that a whole file's answer gives.
FileIdentity identify(const ResponseHead& head);

enum class HeadVerdict {
  kAccept,      // the body is the file, or the bytes of it that were asked for
  kRefuse,      // the answer is not the file and never will be: a final failure
  kStartAgain,  // the answer is of another file, or ignored the range: start from byte 0
};

// The answer to a request for the whole file: only a 200 whose end can be told from a cut.
HeadVerdict judgeWholeHead(const ResponseHead& head);
// The answer to a request for the bytes of `held` from `from` on. A 206 is accepted only when it
// starts there, gives the file's size, and names the same file: an ETag it carries must be the
// file's (when the file had none, a Last-Modified must be the file's). Without any validator its
// range and size are trusted. A 200 is the whole file again, of whatever version: start again.
HeadVerdict judgeRangeHead(const ResponseHead& head, const FileIdentity& held, std::uint64_t from);

// What the answer to an update's first request, for the build's tail, means.
enum class TailVerdict {
  kTail,      // the tail of a build of the published size, with a validator: the update goes on
  kWhole,     // the whole build, the range ignored: it goes on as a whole download's first answer
  kNoUpdate,  // a range no update can rest on (no validator, another size or start): the build
              // is downloaded whole instead
  kRefuse,    // not the build and never will be: a final failure
};

// Judges the answer to an update's first request, for the bytes from `from` on of a build that
// its publisher says has `size` bytes. Nothing of the build is held yet, so the answer's
// validator becomes the build's: every later 206 must name it.
TailVerdict judgeTailHead(const ResponseHead& head, std::uint64_t from, std::uint64_t size);

enum class EndAction {
  kPartDone,          // it brought all it was asked for
  kNextPiece,         // a host that serves ranges in pieces: ask for the rest, no fault
  kGoOnElsewhere,     // the request goes on where its redirection leads, through that proxy
  kStartAgain,        // what is held cannot be trusted to match: from byte 0
  kRenewAddress,      // the asset host's signed address expired: back through the release's
  kFewerConnections,  // the host refuses more connections than it is already serving
  kRetry,             // a fault that may pass: try again within the budget
  kFail,              // a fault that will not pass
};

// How the download goes on after a fault it may get over.
struct Retry {
  // The retry budget weighs `attempt` and may refuse; else it costs no try and always goes on.
  bool costsATry = true;
  FailedAttempt attempt;
  RetryCause cause = RetryCause::kCut;  // how the player is told, with the status and proxy
  long httpStatus = 0;
  std::string proxy;
  bool fromByteZero = false;   // what is held is dropped and the file comes again from byte 0
  bool oneConnection = false;  // from then on over one connection
};

struct EndVerdict {
  EndAction action = EndAction::kFail;
  TransferResult result;  // the fault, for kRetry and kFail; for kRetry, if the budget refuses
  Retry retry;            // for kRetry and kStartAgain
  // For kPartDone and kNextPiece: it brought what it was asked for, which counts as progress.
  bool fruitful = false;
  // Its answer ended where the file ends: a size that was not known is now (RangePlan::endAt).
  bool sizeFound = false;
  // Its answer ended where it should: libcurl keeps the TCP and TLS connection for the next.
  bool keptOpen = false;
};

EndVerdict judgeEnd(const EndFacts& facts);

// What the publisher's digest says of a file whose every byte is held.
enum class DigestOutcome {
  kUnchecked,   // nothing was published, or what arrived could not be hashed
  kMatched,     // size and SHA-256 are the published ones
  kFetchAgain,  // they are not: the bytes may have been spoiled on the way, so once more
  kMismatch,    // they are not, the second time too: the download fails
};

struct DigestVerdict {
  DigestOutcome outcome = DigestOutcome::kUnchecked;
  TransferResult result;  // for kFetchAgain and kMismatch: the failure, saying how they differ
  Retry retry;            // for kFetchAgain
};

// Judges the whole file of `size` bytes, whose SHA-256 is `actual` (empty: not known), against
// what was `published` (absent: nothing) at `now`. A mismatch is fetched once more from byte 0
// over one connection, when `mismatchedBefore` is false: two edges may hold different bytes under
// one name, and parts from both would only be spliced again. A file that was `assembled` partly
// from the installed build is fetched whole at once, at no cost to the retries: what differs is
// most likely the installed build (damaged on the disk) or the host's compression, neither of
// which a wait mends.
DigestVerdict judgeDigest(const std::optional<PublishedAsset>& published, std::uint64_t size,
                          const std::string& actual, bool mismatchedBefore,
                          std::chrono::steady_clock::time_point now, bool assembled = false);

// Whether a failure may pass if the download is tried again.
bool isTransient(const TransferResult& result);
// How a retry after `result` is told to the player.
RetryCause causeOf(const TransferResult& result);

}  // namespace tollivane::download
