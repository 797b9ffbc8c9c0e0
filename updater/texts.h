// Every text the player reads, in one place. The texts are Windows-1251 bytes (texts.cpp is
// compiled with that execution character set); "\n" is a line end.
#pragma once

#include <string_view>

namespace tollivane::texts {

// The banner, between the edition's title and the prompt.
extern const std::string_view kCredit;
extern const std::string_view kBackendPrefix;  // followed by the host name
extern const std::string_view kPrompt;         // no line end: the player types after it

// The dialogue's steps.
extern const std::string_view kInitialising;
extern const std::string_view kInitialised;
extern const std::string_view kDownloading;
extern const std::string_view kDownloaded;
extern const std::string_view kNoHandle;

// The version word the player typed is longer than any version can be.
extern const std::string_view kVersionTooLong;

// The key-press request where the program waits for the key itself.
extern const std::string_view kPressAnyKey;

// Failures of a download: what went wrong, in a player's words.
extern const std::string_view kVersionNotFound;      // HTTP 404
extern const std::string_view kServerRefused;        // any other HTTP error status
extern const std::string_view kUnexpectedAnswer;     // a final answer that is not a file
extern const std::string_view kConnectionFailed;     // no connection to the server
extern const std::string_view kSecureChannelFailed;  // TLS or certificate failure
// A certificate outside its validity period by the computer's clock: "<Before><date><Server>
// <After>", or "<Before><date><Proxy><proxy's host:port><After>".
extern const std::string_view kOutOfDateBefore;  // followed by the computer's date, DD.MM.YYYY
extern const std::string_view kOutOfDateServer;
extern const std::string_view kOutOfDateProxy;
extern const std::string_view kOutOfDateAfter;
extern const std::string_view kInsecureRedirect;     // redirected to a non-https address
extern const std::string_view kTransferCut;          // the body ended early
extern const std::string_view kTransferStalled;      // nothing arrived for too long
extern const std::string_view kDiskWriteFailed;      // the file could not be written
extern const std::string_view kNoFolderAccess;       // no right to write into the game's folder
extern const std::string_view kTargetInUse;          // another program holds the game file open
// Not a failure: at a console, the build waits for the game file that another program holds.
extern const std::string_view kTargetHeld;
extern const std::string_view kDownloadFailed;       // anything else
extern const std::string_view kFolderMissingBefore;  // followed by the folder's name
extern const std::string_view kFolderMissingAfter;
extern const std::string_view kTargetIsFolderBefore;  // followed by the target's path
extern const std::string_view kTargetIsFolderAfter;
extern const std::string_view kDanglingLinkBefore;  // followed by the target's path
extern const std::string_view kDanglingLinkAfter;
// Then a technical detail, and the reassurance that nothing was changed.
extern const std::string_view kDetailPrefix;  // followed by the detail and a line end
extern const std::string_view kTargetUnchanged;

// Failures of the player's proxy, each followed by where the proxy setting came from.
extern const std::string_view kProxyWantsLogin;  // a whole line
extern const std::string_view kProxyFailed;      // followed by the proxy's host:port
extern const std::string_view kProxyFailedEnd;
extern const std::string_view kProxySecureChannelFailed;  // followed by host:port, kProxyFailedEnd
extern const std::string_view kProxySettingUnreadable;    // followed by host:port and...
extern const std::string_view kProxySettingUnreadableEnd;
// In place of the proxy's host:port when no host can be read from its setting.
extern const std::string_view kProxyAddressUnread;
extern const std::string_view kProxyFromVariable;  // followed by the variable's name
extern const std::string_view kProxyFromVariableEnd;
extern const std::string_view kProxyFromWindows;  // a whole line

// The check of a download against the SHA-256 digest its publisher gives.
extern const std::string_view kDigestMismatch;  // a failure headline, like the ones above
extern const std::string_view kDigestMatched;   // after kDownloaded, only at a terminal
// After kDownloaded, only at a terminal, in place of kDigestMatched and the summary: the installed
// build already was the one asked for, and nothing was downloaded.
extern const std::string_view kAlreadyInstalled;
// Shown after the failure when a version is not found: followed by the newest versions on the
// server, joined with ", ", and a line end.
extern const std::string_view kRecentVersionsPrefix;

// A fault the download will get over, on a line of its own: what happened...
extern const std::string_view kRetryCutAt;      // followed by the size held
extern const std::string_view kRetryStalledAt;  // followed by the size held
extern const std::string_view kRetryCut;        // when nothing was held yet
extern const std::string_view kRetryStalled;    // when nothing was held yet
extern const std::string_view kRetryNoConnection;
extern const std::string_view kRetryNoProxy;  // followed by the proxy and kRetryNoProxyEnd
extern const std::string_view kRetryNoProxyEnd;
extern const std::string_view kRetryServerBusy;  // followed by the status and kRetryServerBusyEnd
extern const std::string_view kRetryServerBusyEnd;
extern const std::string_view kRetryStartingAgain;  // a whole line
extern const std::string_view kRetryNotAsPublished;
extern const std::string_view kRetryAssemblyNotAsPublished;
// ...and what comes next: " Повтор[ через N с][ (попытка A из B)]...".
extern const std::string_view kRetryAgain;
extern const std::string_view kRetryIn;  // followed by the seconds
extern const std::string_view kRetrySeconds;
extern const std::string_view kRetryAttempt;  // followed by "A", kRetryOf and "B"
extern const std::string_view kRetryOf;
extern const std::string_view kRetryEnd;

// Pieces of the progress line.
extern const std::string_view kProgressOf;  // "<received> of <total>"
extern const std::string_view kMegabytes;   // unit of sizes
extern const std::string_view kMegabytesPerSecond;
extern const std::string_view kTimeLeft;  // followed by the time, "m:ss"
// In place of the figures, once the build has arrived and waits for the publisher's digest.
extern const std::string_view kAwaitingDigest;

// The console window's title while a build downloads: "<what> — <file>", where <what> is the
// percent ("45%"), the size received while the size is not known, or one of these.
extern const std::string_view kTitleBetween;    // between <what> and the file's name
extern const std::string_view kTitleRetryWait;  // while the wait before a retry runs
extern const std::string_view kTitleChecking;   // while the publisher's digest is awaited

// The summary after a download at a terminal: "<Downloaded> <size> MB <in> <time> (<speed>)";
// after an update, followed by "<reused> <size> MB": the bytes taken from the installed build.
extern const std::string_view kSummaryDownloaded;
extern const std::string_view kSummaryDuration;
extern const std::string_view kSummaryReused;

}  // namespace tollivane::texts
