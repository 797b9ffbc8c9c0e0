#include "updater/download/connection_faults.h"

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollivane::download {
namespace {

// Whether `code` is a failure of the secure channel itself.
bool isSecureChannelCode(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

TransferStatus statusOf(CURLcode code) {
  if (isSecureChannelCode(code)) return TransferStatus::kSecureChannelFailed;
  switch (code) {
    case CURLE_OK:
      // A final answer that is not 2xx, such as a redirection that names no place to go.
      return TransferStatus::kUnexpectedAnswer;
    case CURLE_HTTP_RETURNED_ERROR:
      return TransferStatus::kHttpError;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransferStatus::kConnectionFailed;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The address itself is always https, so this is a redirection elsewhere.
      return TransferStatus::kInsecureRedirect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransferStatus::kCut;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferStatus::kStalled;
    case CURLE_WRITE_ERROR:
      return TransferStatus::kWriteFailed;
    default:
      return TransferStatus::kFailed;
  }
}

// libcurl's own words for a failure, or its description of `code` where it had none.
std::string wordsOf(const EndFacts& facts) {
  return !facts.errorText.empty() ? facts.errorText : curl_easy_strerror(facts.code);
}

// The SOCKS failures that may pass: the proxy could not reach the host this time, or the
// connection to the proxy broke. Any other (a refusal, a login refused, an answer that is no SOCKS
// at all) is the same on every try.
bool socksFailureMayPass(long proxyError) {
  switch (proxyError) {
    case CURLPX_CLOSED:
    case CURLPX_RECV_ADDRESS:
    case CURLPX_RECV_AUTH:
    case CURLPX_RECV_CONNECT:
    case CURLPX_RECV_REQACK:
    case CURLPX_SEND_AUTH:
    case CURLPX_SEND_CONNECT:
    case CURLPX_SEND_REQUEST:
    case CURLPX_RESOLVE_HOST:
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_TTL_EXPIRED:
      return true;
    default:
      return false;
  }
}

// Whether the connection failed on the way to its proxy or inside it, before the tunnel to the
// host was up: every such failure is the proxy's. An HTTP proxy's tunnel is up once it answered
// the CONNECT with 2xx; a SOCKS proxy's hands over no such answer, and there only what libcurl
// says of the proxy itself (resolving it, connecting to it, its SOCKS failures, the set-up's time
// running out) is the proxy's, a secure channel's failure past it the host's.
bool failedBeforeTunnel(const EndFacts& facts) {
  if (facts.code == CURLE_OK || facts.channel.requestSent) return false;
  if (facts.tunnelStatus >= 200 && facts.tunnelStatus < 300) return false;
  switch (facts.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return facts.proxy.kind != ProxyKind::kSocks;
  }
}

// The proxy's failure, when the proxy ended the connection: it refused the tunnel (a 407 asks for
// a login), could not be reached, did not answer, broke off, refused or failed as SOCKS, or its
// secure channel failed. Named with the proxy's host and port; a failure after the tunnel was up
// is the host's, and nothing here.
std::optional<TransferResult> proxyFault(const EndFacts& facts) {
  if (facts.proxy.proxy.empty()) return std::nullopt;
  const bool refused = facts.tunnelStatus >= 300;
  if (!refused && !failedBeforeTunnel(facts)) return std::nullopt;
  TransferResult result;
  result.curlCode = facts.code;
  result.proxy = facts.proxy.use;
  if (refused) {
    result.status =
        facts.tunnelStatus == 407 ? TransferStatus::kProxyWantsLogin : TransferStatus::kProxyFailed;
    result.httpStatus = facts.tunnelStatus;
    result.proxyRefused = true;
    result.detail =
        "CONNECT via " + result.proxy.address + ": HTTP " + std::to_string(facts.tunnelStatus);
    return result;
  }
  result.detail = wordsOf(facts);
  if (isSecureChannelCode(facts.code)) {
    // Only an https:// proxy speaks TLS before its tunnel; to any other it is a wrong address.
    result.status = TransferStatus::kProxySecureChannelFailed;
    if (certificateOutOfDate(facts.channel.proxyVerifyResult, facts.errorText)) {
      result.status = TransferStatus::kCertificateOutOfDate;
      result.computerTime = facts.channel.clock;
    }
    return result;
  }
  result.status = TransferStatus::kProxyFailed;
  result.proxyRefused = facts.code == CURLE_PROXY && !socksFailureMayPass(facts.channel.proxyError);
  return result;
}

// Schannel's status codes for a certificate outside its validity period, as libcurl writes them:
// "(0x80090328)".
constexpr unsigned long kSecCertExpired = 0x80090328;  // SEC_E_CERT_EXPIRED
constexpr unsigned long kCertExpired = 0x800B0101;     // CERT_E_EXPIRED
// OpenSSL's verify results for the same.
constexpr long kX509CertNotYetValid = 9;  // X509_V_ERR_CERT_NOT_YET_VALID
constexpr long kX509CertHasExpired = 10;  // X509_V_ERR_CERT_HAS_EXPIRED

// Every status code that `text` holds as libcurl writes one: "(0x" and eight hex digits, ")".
std::vector<unsigned long> statusCodesIn(std::string_view text) {
  std::vector<unsigned long> codes;
  constexpr std::string_view kOpen = "(0x";
  constexpr std::size_t kDigits = 8;
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos;
       at = text.find(kOpen, at + 1)) {
    const std::size_t first = at + kOpen.size();
    if (first + kDigits >= text.size() || text[first + kDigits] != ')') continue;
    unsigned long code = 0;
    bool hex = true;
    for (std::size_t i = first; i < first + kDigits && hex; ++i) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      hex = std::isxdigit(static_cast<unsigned char>(c)) != 0;
      code = code * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (hex) codes.push_back(code);
  }
  return codes;
}

// Whether `text` holds `word` whole, as a name libcurl writes, not as part of a longer one.
bool holdsName(std::string_view text, std::string_view word) {
  const auto isNamePart = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !isNamePart(text[at - 1])) && (end == text.size() || !isNamePart(text[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// libcurl's verdict on a connection, or the download's own where it ended the connection first.
TransferResult faultOf(const EndFacts& facts) {
  if (std::optional<TransferResult> proxy = proxyFault(facts)) return *std::move(proxy);
  TransferResult result;
  result.curlCode = facts.code;
  result.httpStatus = facts.httpStatus;
  if (facts.code != CURLE_OK) {
    result.detail = !facts.errorText.empty() ? facts.errorText : curl_easy_strerror(facts.code);
  }
  switch (facts.stop) {
    case Stop::kRefused:
      result.status = TransferStatus::kUnexpectedAnswer;
      result.httpStatus = facts.refusedStatus;
      result.detail.clear();
      return result;
    case Stop::kWriteFailed:
      result.status = TransferStatus::kWriteFailed;
      result.systemError = facts.writeError;
      return result;
    case Stop::kOverran:
      result.status = TransferStatus::kCut;
      result.detail = "the answer ran on past the range it declared";
      return result;
    case Stop::kProxyHop:  // sent on from proxy to proxy too often: a loop
      result.status = TransferStatus::kFailed;
      result.curlCode = CURLE_TOO_MANY_REDIRECTS;
      result.detail = curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS);
      return result;
    default:
      break;
  }
  if (facts.code == CURLE_OK && facts.accepted) {
    result.status = TransferStatus::kCut;
    result.detail = "the answer ended before the bytes asked for";
    return result;
  }
  result.status = statusOf(facts.code);
  if (result.status == TransferStatus::kSecureChannelFailed &&
      certificateOutOfDate(facts.channel.verifyResult, facts.errorText)) {
    result.status = TransferStatus::kCertificateOutOfDate;
    result.computerTime = facts.channel.clock;
  }
  return result;
}

bool certificateOutOfDate(long verifyResult, std::string_view errorText) {
  if (verifyResult == kX509CertNotYetValid || verifyResult == kX509CertHasExpired) return true;
  for (const unsigned long code : statusCodesIn(errorText)) {
    if (code == kSecCertExpired || code == kCertExpired) return true;
  }
  return holdsName(errorText, "CERT_TRUST_IS_NOT_TIME_VALID");
}

TransferResult resultOf(CURLcode code) {
  EndFacts facts;
  facts.code = code;
  return faultOf(facts);
}

bool proxyCouldNotCarry(const TransferResult& result) {
  return result.status == TransferStatus::kProxyFailed ||
         result.status == TransferStatus::kProxySecureChannelFailed;
}

}  // namespace tollivane::download
