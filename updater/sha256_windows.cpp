// SHA-256 on Windows, from the system's own cryptography (CNG).
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <memory>

#include "updater/hex.h"
#include "updater/platform.h"

namespace tollivane::platform {
namespace {

// Large enough that the system calls cost nothing beside the hashing, small enough to stay in
// the processor's cache.
constexpr DWORD kReadBlock = 256 * 1024;
constexpr ULONG kDigestSize = 32;

// Closes a file handle when the reading is over, however it ended.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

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

std::string sha256OfFile(const std::string& path) {
  // Shared every way, so that the download's own handle may stay open and the console's tidy-up
  // may still delete the file while it is being read.
  const FileHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return {};
  const std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  Sha256 hash;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), block.get(), kReadBlock, &got, nullptr)) return {};
    if (got == 0) return hash.finish();
    hash.update(block.get(), got);
  }
}

}  // namespace tollivane::platform
