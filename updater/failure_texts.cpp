#include "updater/failure_texts.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "updater/paths.h"
#include "updater/progress.h"
#include "updater/texts.h"

namespace tollivane {
namespace {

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

}  // namespace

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

}  // namespace tollivane
