// What became of a download, as the dialogue reads it to tell the player.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tollivane {

// What became of a transfer. Anything but kDownloaded leaves the target exactly as it was.
enum class TransferStatus {
  kDownloaded,
  kFolderMissing,        // the target's folder does not exist; nothing was sent or created
  kTargetIsFolder,       // the target path names a folder; nothing was sent or created
  kDanglingLink,         // the target is a link to nothing; nothing was sent or created
  kHttpError,            // the final answer carried an error status (httpStatus)
  kUnexpectedAnswer,     // the final answer was neither a file nor an error (httpStatus)
  kConnectionFailed,     // the host could not be resolved or reached
  kSecureChannelFailed,  // TLS failed, or the certificate was not trusted
  // The server's (or, with `proxy` set, the proxy's) certificate is outside its validity period by
  // this computer's clock (`computerTime`): most often the clock is wrong
  kCertificateOutOfDate,
  kInsecureRedirect,  // a redirection led to an address that is not https
  kCut,               // the connection broke before the whole body arrived
  kStalled,           // nothing arrived for longer than the stall limit
  kWriteFailed,       // the file beside the target could not be created or written
  kDigestMismatch,    // the file is not what the publisher published (detail says how)
  kProxyWantsLogin,   // the proxy asked for a login (407) and was not given one it took
  // On the way to the proxy, before the tunnel was up: it could not be reached, did not answer or
  // broke off (proxyRefused false: it may pass), or it refused the tunnel (a status in
  // httpStatus), refused as SOCKS or answered as no SOCKS proxy does (proxyRefused true)
  kProxyFailed,
  kProxySecureChannelFailed,  // TLS to an https:// proxy failed, or its certificate was not trusted
  kProxySettingUnreadable,  // the proxy setting cannot be read: nothing was sent (detail says why)
  kFailed,                  // any other failure of libcurl
};

// Where the proxy setting that a connection followed came from.
enum class ProxySource {
  kNone,
  kEnvironment,      // an environment variable (`variable`)
  kWindowsSettings,  // the current user's proxy settings in Windows
};

// The proxy of a failure, as the player may be told of it.
struct ProxyUse {
  ProxySource source = ProxySource::kNone;
  std::string address;   // host:port, never a user name or password; empty: it cannot be read
  std::string variable;  // for kEnvironment: https_proxy, HTTPS_PROXY, all_proxy or ALL_PROXY
};

struct TransferResult {
  TransferStatus status = TransferStatus::kFailed;
  long httpStatus = 0;  // of the final answer, when one arrived
  int curlCode = 0;     // libcurl's CURLcode for the failure, 0 when it had none
  int systemError = 0;  // the system's error number, for kWriteFailed
  std::string detail;   // libcurl's own description of a failure, when it gave one
  // The file was checked against the digest its publisher published, and matched.
  bool verified = false;
  // The installed build already was the one published (its size and digest): nothing was
  // downloaded and the target was left as it was.
  bool alreadyInstalled = false;
  // Bytes of the file that came over the network, in every attempt, and of the file installed,
  // those taken from the installed build instead.
  std::uint64_t fetchedBytes = 0;
  std::uint64_t reusedBytes = 0;
  // For the proxy's failures: which proxy, set where.
  ProxyUse proxy;
  // For kProxyFailed: the proxy refused, and no retry mends that.
  bool proxyRefused = false;
  // For kCertificateOutOfDate: the time this computer believed it was, as time() gives it.
  std::time_t computerTime = 0;
};

}  // namespace tollivane
