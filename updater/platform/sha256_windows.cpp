// SHA-256 on Windows, from the system's own cryptography (CNG).
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <memory>

#include "updater/hex.h"
#include "updater/platform/sha256.h"

namespace tollivane::platform {
namespace {

constexpr ULONG kDigestSize = 32;

}  // namespace

// A null hash handle means the system could not hash: every later step is skipped and finish()
// reports "not known".
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;

  State() {
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      algorithm = nullptr;
      return;
    }
    // With no buffer of ours, CNG keeps the hash's state itself (Windows 7 and later).
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
      hash = nullptr;
  }
  ~State() {
    dropHash();
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void dropHash() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (!state_ || state_->hash == nullptr) return;
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  // CNG takes at most a ULONG's worth of bytes at a time.
  while (size > 0) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1UL << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, piece, 0))) {
      state_->dropHash();
      return;
    }
    bytes += piece;
    size -= piece;
  }
}

std::string Sha256::finish() {
  if (!state_ || state_->hash == nullptr) return {};
  unsigned char digest[kDigestSize];
  const bool done = BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, kDigestSize, 0));
  state_->dropHash();
  if (!done) return {};
  return lowerHex(digest, kDigestSize);
}

}  // namespace tollivane::platform
