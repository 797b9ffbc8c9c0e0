// What a secure channel is told to check, per system, and how a certificate outside its validity
// period is told from the TLS library's structured verdict: tables, no server. Built natively and,
// in the Windows build, into a program of its own that runs under Wine, where the Schannel codes
// come from Windows' own headers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "updater/download/request_options.h"
#include "updater/download/verdicts.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tollivane::download {
namespace {

// libcurl's words for a failed Schannel handshake, as its Schannel backend writes them:
// "<name> (0x<status>) - <the system's message>".
std::string schannelWords(const char* name, unsigned long status) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lX", status);
  return std::string("schannel: next InitializeSecurityContext failed: ") + name + " (0x" + code +
         ") - The message received was unexpected or badly formatted.";
}

// The options as pairs, to compare.
std::vector<std::pair<CURLoption, long>> pairsOf(const std::vector<NumberOption>& options) {
  std::vector<std::pair<CURLoption, long>> pairs;
  for (const NumberOption& option : options) pairs.emplace_back(option.option, option.value);
  return pairs;
}

// Certificates are verified and must name the host, the host's and an https:// proxy's alike, on
// every system; Windows alone checks revocation as browsers do, as a best effort.
TEST(SecureChannelRulesTest, CertificatesAreAlwaysVerifiedAndRevocationIsBestEffortOnWindows) {
  const std::vector<NumberOption> everywhere = {
      {CURLOPT_SSL_VERIFYPEER, 1L},
      {CURLOPT_SSL_VERIFYHOST, 2L},
      {CURLOPT_PROXY_SSL_VERIFYPEER, 1L},
      {CURLOPT_PROXY_SSL_VERIFYHOST, 2L},
  };
  std::vector<NumberOption> windows = everywhere;
  windows.push_back({CURLOPT_SSL_OPTIONS, CURLSSLOPT_REVOKE_BEST_EFFORT});
  windows.push_back({CURLOPT_PROXY_SSL_OPTIONS, CURLSSLOPT_REVOKE_BEST_EFFORT});
  const struct {
    System system;
    std::vector<NumberOption> options;
  } cases[] = {
      {System::kWindows, windows},
      {System::kOther, everywhere},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairsOf(secureChannelOptions(c.system)), pairsOf(c.options))
        << (c.system == System::kWindows ? "Windows" : "other");
    for (const NumberOption& option : secureChannelOptions(c.system)) {
      // Nothing that would turn a check off, a revoked certificate's included.
      if (option.option == CURLOPT_SSL_OPTIONS || option.option == CURLOPT_PROXY_SSL_OPTIONS) {
        EXPECT_EQ(option.value & CURLSSLOPT_NO_REVOKE, 0);
      }
    }
  }
#ifdef _WIN32
  EXPECT_EQ(kThisSystem, System::kWindows);
#else
  EXPECT_EQ(kThisSystem, System::kOther);
#endif
}

// OpenSSL's verify results and Schannel's status codes for a certificate outside its validity
// period are told apart from every other TLS failure; the words around a code decide nothing.
TEST(SecureChannelRulesTest, ACertificateOutOfDateIsToldByItsCode) {
#ifdef _WIN32
  // Windows' own headers, where the programs are built for it.
  constexpr unsigned long kSecCertExpired = static_cast<unsigned long>(SEC_E_CERT_EXPIRED);
  constexpr unsigned long kCertExpired = static_cast<unsigned long>(CERT_E_EXPIRED);
  constexpr unsigned long kUntrustedRoot = static_cast<unsigned long>(SEC_E_UNTRUSTED_ROOT);
  constexpr unsigned long kRevoked = static_cast<unsigned long>(CRYPT_E_REVOKED);
  constexpr unsigned long kRevocationOffline =
      static_cast<unsigned long>(CRYPT_E_REVOCATION_OFFLINE);
#else
  constexpr unsigned long kSecCertExpired = 0x80090328;
  constexpr unsigned long kCertExpired = 0x800B0101;
  constexpr unsigned long kUntrustedRoot = 0x80090325;
  constexpr unsigned long kRevoked = 0x80092010;
  constexpr unsigned long kRevocationOffline = 0x80092013;
#endif
  const struct {
    const char* name;
    long verifyResult;
    std::string words;
    bool outOfDate;
  } cases[] = {
      // OpenSSL: CURLINFO_SSL_VERIFYRESULT.
      {"OpenSSL: expired", 10, "SSL certificate problem: certificate has expired", true},
      {"OpenSSL: not yet valid", 9, "SSL certificate problem: certificate is not yet valid", true},
      {"OpenSSL: untrusted", 20, "SSL certificate problem: unable to get local issuer", false},
      {"OpenSSL: a name not covered", 62, "SSL: no alternative certificate subject name", false},
      {"OpenSSL: the words without the code", 1, "certificate has expired", false},
      // Schannel: its status in libcurl's words.
      {"Schannel: SEC_E_CERT_EXPIRED", 0, schannelWords("SEC_E_CERT_EXPIRED", kSecCertExpired),
       true},
      {"Schannel: CERT_E_EXPIRED", 0, schannelWords("Unknown error", kCertExpired), true},
      {"Schannel: lower case digits", 0, "schannel: failed: (0x800b0101)", true},
      {"Schannel: untrusted root", 0, schannelWords("SEC_E_UNTRUSTED_ROOT", kUntrustedRoot), false},
      {"Schannel: revoked", 0, schannelWords("CRYPT_E_REVOKED", kRevoked), false},
      {"Schannel: revocation offline", 0, schannelWords("Unknown error", kRevocationOffline),
       false},
      {"Schannel: its own chain check", 0,
       "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_NOT_TIME_VALID", true},
      {"Schannel: a longer trust error", 0,
       "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_NOT_TIME_VALID_FOR_X", false},
      {"Schannel: a code that is not eight digits", 0, "failed (0x80090328a)", false},
      {"no words at all", 0, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificateOutOfDate(c.verifyResult, c.words), c.outOfDate) << c.name;
  }
}

}  // namespace
}  // namespace tollivane::download
