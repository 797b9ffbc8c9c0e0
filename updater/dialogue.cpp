#include "updater/dialogue.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <istream>
#include <locale>
#include <optional>
#include <ostream>
#include <vector>

#include "editions/download_address.h"
#include "updater/paths.h"
#include "updater/progress.h"
#include "updater/proxy/proxy_routes.h"
#include "updater/texts.h"

namespace tollivane {
namespace {

// The programs' version, as the build names it.
constexpr const char* kUpdaterVersion = UPDATER_VERSION;

// A short, locale-independent name for the system errors a download can meet.
std::string describeSystemError(int error) {
  switch (error) {
    case ENOSPC:
      return "no space left on device";
    case EFBIG:
      return "file too large";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EROFS:
      return "read-only file system";
    case EBUSY:
      return "file in use by another program";
    case ENOENT:
      return "no such file or folder";
    case EIO:
      return "input/output error";
#ifdef EDQUOT
    case EDQUOT:
      return "disk quota exceeded";
#endif
    default:
      return "system error " + std::to_string(error);
  }
}

// What the player can do about a file that could not be written depends on the cause: gain the
// right to write into the folder, or close the game that holds the file. Any other cause (a full
// disk above all) keeps the general text.
std::string_view writeFailureHeadline(int systemError) {
  switch (systemError) {
    case EACCES:
    case EPERM:
    case EROFS:
      return texts::kNoFolderAccess;
    case EBUSY:
      return texts::kTargetInUse;
    default:
      return texts::kDiskWriteFailed;
  }
}

std::string_view headlineOf(const TransferResult& result) {
  switch (result.status) {
    case TransferStatus::kHttpError:
      return isMissingVersion(result) ? texts::kVersionNotFound : texts::kServerRefused;
    case TransferStatus::kUnexpectedAnswer:
      return texts::kUnexpectedAnswer;
    case TransferStatus::kConnectionFailed:
      return texts::kConnectionFailed;
    case TransferStatus::kSecureChannelFailed:
      return texts::kSecureChannelFailed;
    case TransferStatus::kInsecureRedirect:
      return texts::kInsecureRedirect;
    case TransferStatus::kCut:
      return texts::kTransferCut;
    case TransferStatus::kStalled:
      return texts::kTransferStalled;
    case TransferStatus::kWriteFailed:
      return writeFailureHeadline(result.systemError);
    case TransferStatus::kDigestMismatch:
      return texts::kDigestMismatch;
    case TransferStatus::kProxyWantsLogin:
      return texts::kProxyWantsLogin;
    case TransferStatus::kProxyFailed:  // these headlines name the proxy: see proxyHeadline
    case TransferStatus::kProxySecureChannelFailed:
    case TransferStatus::kProxySettingUnreadable:
    case TransferStatus::kCertificateOutOfDate:  // it names the date: see describeOutOfDate
    case TransferStatus::kDownloaded:
    case TransferStatus::kFolderMissing:
    case TransferStatus::kTargetIsFolder:
    case TransferStatus::kDanglingLink:
    case TransferStatus::kFailed:
      break;
  }
  return texts::kDownloadFailed;
}

// Only printable ASCII reaches the console from outside sources, whatever their encoding.
std::string printable(std::string_view text) {
  std::string result;
  for (char c : text) result += (c >= 0x20 && c < 0x7F) ? c : '?';
  return result;
}

// The proxy as the player is told of it: host and port, or that its setting cannot be read.
std::string nameOf(const ProxyUse& proxy) {
  return proxy.address.empty() ? std::string(texts::kProxyAddressUnread) : printable(proxy.address);
}

// The date `time` in this computer's own time zone, as DD.MM.YYYY; "?" when it has none.
std::string localDate(std::time_t time) {
  const std::tm* local = std::localtime(&time);
  if (local == nullptr) return "?";
  char date[40];
  std::snprintf(date, sizeof date, "%02d.%02d.%04d", local->tm_mday, local->tm_mon + 1,
                local->tm_year + 1900);
  return date;
}

// A certificate outside its validity period: the date the computer believes it is, whose
// certificate it was, and what to check.
std::string describeOutOfDate(const TransferResult& result) {
  std::string text(texts::kOutOfDateBefore);
  text += localDate(result.computerTime);
  if (result.proxy.source == ProxySource::kNone) {
    text += texts::kOutOfDateServer;
  } else {
    text += texts::kOutOfDateProxy;
    text += nameOf(result.proxy);
  }
  text += texts::kOutOfDateAfter;
  return text;
}

// The headline of a failure that names the proxy; empty for any other failure.
std::string proxyHeadline(const TransferResult& result) {
  std::string text;
  if (result.proxy.source == ProxySource::kNone) return text;
  const auto named = [&text, &result](std::string_view before, std::string_view after) {
    text += before;
    text += nameOf(result.proxy);
    text += after;
  };
  switch (result.status) {
    case TransferStatus::kProxyFailed:
      named(texts::kProxyFailed, texts::kProxyFailedEnd);
      break;
    case TransferStatus::kProxySecureChannelFailed:
      named(texts::kProxySecureChannelFailed, texts::kProxyFailedEnd);
      break;
    case TransferStatus::kProxySettingUnreadable:
      named(texts::kProxySettingUnreadable, texts::kProxySettingUnreadableEnd);
      break;
    default:
      break;
  }
  return text;
}

// Where the proxy setting of a proxy's failure came from, so that the player knows what to
// change. Empty for any other failure.
std::string proxySource(const TransferResult& result) {
  switch (result.proxy.source) {
    case ProxySource::kNone:
      return {};
    case ProxySource::kWindowsSettings:
      return std::string(texts::kProxyFromWindows);
    case ProxySource::kEnvironment:
      break;
  }
  std::string text(texts::kProxyFromVariable);
  text += printable(result.proxy.variable);
  text += texts::kProxyFromVariableEnd;
  return text;
}

// What the player reads after a good download. At a terminal, where `progress` is given, whether
// the file matched the publisher's digest and how big the build was and how long it took follow,
// each on its own line, and after an update how much was taken from the installed build; or that
// the installed build already was the one asked for.
void reportDownloaded(std::ostream& out, const ProgressLine* progress,
                      const TransferResult& result) {
  out << texts::kDownloaded;
  if (progress == nullptr) return;
  if (result.alreadyInstalled) {
    out << texts::kAlreadyInstalled;
    return;
  }
  if (result.verified) out << texts::kDigestMatched;
  const std::string summary = progress->summary(result.fetchedBytes, result.reusedBytes);
  if (!summary.empty()) out << summary << '\n';
}

}  // namespace

std::string readVersionText(std::istream& in) {
  // The programs adopt the user's locale for the C runtime only; which characters end the word
  // must not depend on it.
  const std::locale& classic = std::locale::classic();
  const auto isSpace = [&classic](std::istream::int_type c) {
    return std::isspace(std::istream::traits_type::to_char_type(c), classic);
  };
  constexpr auto kEnd = std::istream::traits_type::eof();
  std::string word;
  std::istream::int_type next = in.peek();
  while (next != kEnd && isSpace(next)) {
    in.get();
    next = in.peek();
  }
  while (next != kEnd && !isSpace(next) && word.size() <= kMaxVersionLength) {
    word += static_cast<char>(in.get());
    next = in.peek();
  }
  return word;
}

bool isMissingVersion(const TransferResult& result) {
  return result.status == TransferStatus::kHttpError && result.httpStatus == 404;
}

std::string describeFailure(const TransferResult& result, const std::string& targetPath,
                            const std::vector<std::string>& recentVersions) {
  std::string text;
  // The player's own setup is in the way: nothing was fetched, and there is nothing more to say.
  const auto aboutPath = [&text](std::string_view before, const std::string& path,
                                 std::string_view after) {
    text += before;
    text += printable(path);
    text += after;
    return text;
  };
  switch (result.status) {
    case TransferStatus::kFolderMissing:
      return aboutPath(texts::kFolderMissingBefore, folderOf(targetPath),
                       texts::kFolderMissingAfter);
    case TransferStatus::kTargetIsFolder:
      return aboutPath(texts::kTargetIsFolderBefore, targetPath, texts::kTargetIsFolderAfter);
    case TransferStatus::kDanglingLink:
      return aboutPath(texts::kDanglingLinkBefore, targetPath, texts::kDanglingLinkAfter);
    default:
      break;
  }
  std::string headline = result.status == TransferStatus::kCertificateOutOfDate
                             ? describeOutOfDate(result)
                             : proxyHeadline(result);
  if (headline.empty()) headline = headlineOf(result);
  text += headline;
  text += proxySource(result);
  // A version that does not exist: the ones that do, where the publisher told them.
  text += formatRecentVersions(recentVersions);
  std::string detail;
  if (result.status == TransferStatus::kHttpError ||
      result.status == TransferStatus::kUnexpectedAnswer) {
    detail = "HTTP " + std::to_string(result.httpStatus);
  } else if (result.status == TransferStatus::kWriteFailed && result.systemError != 0) {
    detail = describeSystemError(result.systemError);
  } else {
    detail = printable(result.detail);
  }
  if (!detail.empty()) {
    text += texts::kDetailPrefix;
    text += detail;
    text += '\n';
  }
  text += texts::kTargetUnchanged;
  return text;
}

std::string formatRecentVersions(const std::vector<std::string>& versions) {
  if (versions.empty()) return {};
  std::string line(texts::kRecentVersionsPrefix);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) line += ", ";
    line += versions[i];
  }
  line += '\n';
  return line;
}

std::string describeRetry(const RetryNotice& notice) {
  if (notice.cause == RetryCause::kStartingAgain) return std::string(texts::kRetryStartingAgain);
  std::string text;
  const auto howFar = [&notice, &text](std::string_view at, std::string_view plain) {
    if (notice.received == 0) {
      text += plain;
      return;
    }
    text += at;
    text += formatMegabytes(static_cast<double>(notice.received));
    text += texts::kMegabytes;
    if (notice.total > 0) {
      text += texts::kProgressOf;
      text += formatMegabytes(static_cast<double>(notice.total));
      text += texts::kMegabytes;
    }
    text += '.';
  };
  switch (notice.cause) {
    case RetryCause::kCut:
      howFar(texts::kRetryCutAt, texts::kRetryCut);
      break;
    case RetryCause::kStalled:
      howFar(texts::kRetryStalledAt, texts::kRetryStalled);
      break;
    case RetryCause::kNoConnection:
      text += texts::kRetryNoConnection;
      break;
    case RetryCause::kNoProxy:
      text += texts::kRetryNoProxy;
      text += printable(notice.proxy);
      text += texts::kRetryNoProxyEnd;
      break;
    case RetryCause::kServerBusy:
      text += texts::kRetryServerBusy;
      text += std::to_string(notice.httpStatus);
      text += texts::kRetryServerBusyEnd;
      break;
    case RetryCause::kNotAsPublished:
      text += texts::kRetryNotAsPublished;
      break;
    case RetryCause::kAssemblyNotAsPublished:
      text += texts::kRetryAssemblyNotAsPublished;
      break;
    case RetryCause::kStartingAgain:
      break;
  }
  text += texts::kRetryAgain;
  if (notice.wait.count() > 0) {
    text += texts::kRetryIn;
    text += std::to_string((notice.wait.count() + 999) / 1000);
    text += texts::kRetrySeconds;
  }
  if (notice.attempt > 0) {
    text += texts::kRetryAttempt;
    text += std::to_string(notice.attempt);
    text += texts::kRetryOf;
    text += std::to_string(notice.attempts);
    text += ')';
  }
  text += texts::kRetryEnd;
  return text;
}

namespace {

// Writes each retry notice on a line of its own as it happens, and the request to close the game
// when the build waits for its file.
class RetryReporter final : public RetryListener {
 public:
  explicit RetryReporter(std::ostream& out) : out_(out) {}
  void onRetry(const RetryNotice& notice) override { out_ << describeRetry(notice) << std::flush; }
  void onTargetHeld() override { out_ << texts::kTargetHeld << std::flush; }

 private:
  std::ostream& out_;
};

// Tells the download's progress to each of the places that show it: the progress line and the
// console window.
class ProgressListeners final : public ProgressListener {
 public:
  void add(ProgressListener* listener) {
    if (listener != nullptr) listeners_.push_back(listener);
  }
  bool empty() const { return listeners_.empty(); }

  void onProgress(std::uint64_t received, std::uint64_t total) override {
    for (ProgressListener* listener : listeners_) listener->onProgress(received, total);
  }
  void onAwaitingDigest() override {
    for (ProgressListener* listener : listeners_) listener->onAwaitingDigest();
  }
  void onFinished() override {
    for (ProgressListener* listener : listeners_) listener->onFinished();
  }

 private:
  std::vector<ProgressListener*> listeners_;
};

// Tells each retry, and a game file held by another program, to the player's text and to the
// console window.
class RetryListeners final : public RetryListener {
 public:
  RetryListeners(RetryListener& text, RetryListener* window) : text_(text), window_(window) {}
  void onRetry(const RetryNotice& notice) override {
    text_.onRetry(notice);
    if (window_ != nullptr) window_->onRetry(notice);
  }
  void onTargetHeld() override {
    text_.onTargetHeld();
    if (window_ != nullptr) window_->onTargetHeld();
  }

 private:
  RetryListener& text_;
  RetryListener* window_;
};

// Announces and runs the download of `version`, showing its progress in `window` too when given.
// Returns whether the build was downloaded.
bool fetchBuild(const EditionProfile& profile, const std::string& version, DialogueSeams& seams,
                WindowProgress* window) {
  std::ostream& out = seams.out;
  const std::string address = buildDownloadAddress(profile, version);
  out << texts::kInitialising << std::flush;
  TransferHandle handle = seams.makeTransfer();
  if (!handle) {
    out << texts::kNoHandle;
    return false;
  }
  out << texts::kInitialised << texts::kDownloading << std::flush;
  const std::string target(profile.targetPath);
  TransferSettings settings = seams.transfer;
  settings.seedPath = std::string(profile.seedPath);
  std::optional<ProgressLine> progress;
  ProgressListeners listeners;
  if (seams.showProgress) listeners.add(&progress.emplace(out, seams.terminalColumns));
  listeners.add(window);
  if (!listeners.empty()) settings.progress = &listeners;
  RetryReporter reporter(out);
  RetryListeners retries(reporter, window);
  settings.retries = &retries;
  // A player who sees the progress line is at a console: told that the game holds its file, they
  // can close it or end the wait. Elsewhere the wait has a bound.
  settings.hold.watched = seams.showProgress;
  PublisherQuery& publisher = settings.publisher;
  publisher.recordAddress = buildReleaseRecordAddress(profile, version);
  publisher.tag = buildReleaseTag(profile, version);
  publisher.assetName = buildAssetName(profile, version);
  publisher.recentAddress = buildRecentReleasesAddress(profile);
  publisher.tagPrefix = std::string(profile.tagPrefix);
  publisher.userAgent = std::string("tollivane-updater/") + kUpdaterVersion;
  // The player's proxy is read once for the run: the API's answers about a missing version go
  // the same way as the download.
  if (!settings.proxies) settings.proxies = ProxyRoutes::fromSystem();
  const TransferResult result = runTransfer(std::move(handle), address, target, settings);
  if (result.status != TransferStatus::kDownloaded) {
    // A version that does not exist: the ones that do are asked for, to be named.
    const std::vector<std::string> versions =
        isMissingVersion(result) ? askRecentVersions(seams.makeTransfer(), settings)
                                 : std::vector<std::string>{};
    out << describeFailure(result, target, versions);
    return false;
  }
  reportDownloaded(out, progress ? &*progress : nullptr, result);
  return true;
}

}  // namespace

bool runUpdate(const EditionProfile& profile, DialogueSeams& seams) {
  std::ostream& out = seams.out;
  out << profile.title << '\n'
      << texts::kCredit << texts::kBackendPrefix << kHost << '\n'
      << texts::kPrompt << std::flush;

  const std::string version = readVersionText(seams.in);
  std::optional<WindowProgress> window;
  if (seams.window.signs != nullptr) {
    window.emplace(seams.window, fileNameOf(std::string(profile.targetPath)));
  }
  bool downloaded = false;
  if (version.size() > kMaxVersionLength) {
    out << texts::kVersionTooLong;
  } else {
    downloaded = fetchBuild(profile, version, seams, window ? &*window : nullptr);
  }
  out << std::flush;
  // A failure stays on the taskbar while the player reads about it.
  if (window) window->finish(downloaded);
  seams.waitForKey();
  out << std::flush;
  if (window) window->end();
  return downloaded;
}

}  // namespace tollivane
