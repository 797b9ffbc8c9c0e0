// SHA-256 on POSIX systems, from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <memory>

#include "updater/hex.h"
#include "updater/platform/sha256.h"

namespace tollivane::platform {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// A null context means the system could not hash: every later step is skipped and finish()
// reports "not known".
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context.reset(EVP_MD_CTX_new());
  if (state_->context && EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    state_->context.reset();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (!state_ || !state_->context) return;
  if (EVP_DigestUpdate(state_->context.get(), data, size) != 1) state_->context.reset();
}

std::string Sha256::finish() {
  if (!state_ || !state_->context) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = EVP_DigestFinal_ex(state_->context.get(), digest, &length) == 1;
  state_->context.reset();
  if (!done) return {};
  return lowerHex(digest, length);
}

}  // namespace tollivane::platform
