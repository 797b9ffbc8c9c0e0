// Whose failure the end of a connection was, and what kind: the host's or the proxy's on the way
// to it (unreachable, silent, broken off, a refused tunnel, a SOCKS refusal, its secure channel),
// a secure channel's, or a certificate outside its validity period by this computer's clock. Pure
// functions of the facts gathered at the end; the verdicts (verdicts.h) decide what follows.
#pragma once

#include <curl/curl.h>

#include <string_view>

#include "updater/download/end_facts.h"
#include "updater/transfer_result.h"

namespace tollivane::download {

// The failure that ended a connection: libcurl's verdict on it, or the download's own where it
// ended the connection first (facts.stop). A proxy's failure before its tunnel was up names the
// proxy; one after it is the host's.
TransferResult faultOf(const EndFacts& facts);

// libcurl's `code` for a request that could not even start, as a result.
TransferResult resultOf(CURLcode code);

// Whether a TLS failure is a certificate outside its validity period by this computer's clock,
// from the TLS library's structured verdict: OpenSSL's verify result `verifyResult`
// (X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID), or Schannel's status code, which
// libcurl hands over only inside its words `errorText` as "SEC_E_CERT_EXPIRED (0x80090328)"
// (SEC_E_CERT_EXPIRED, CERT_E_EXPIRED), or as the trust error CERT_TRUST_IS_NOT_TIME_VALID where it
// checks the chain itself. The code is read, never the prose around it.
bool certificateOutOfDate(long verifyResult, std::string_view errorText);

// Whether `result` is a proxy's failure that another proxy need not meet: it could not be reached,
// did not answer, broke off, refused the tunnel or its secure channel failed. One that asks for a
// login did answer, and is told so.
bool proxyCouldNotCarry(const TransferResult& result);

}  // namespace tollivane::download
