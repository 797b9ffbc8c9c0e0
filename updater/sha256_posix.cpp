// SHA-256 on POSIX systems, from OpenSSL's libcrypto.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "updater/hex.h"
#include "updater/platform.h"

namespace tollivane::platform {
namespace {

// Large enough that the system calls cost nothing beside the hashing, small enough to stay in
// the processor's cache.
constexpr std::size_t kReadBlock = 256 * 1024;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Closes a descriptor when the reading is over, however it ended.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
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

std::string sha256OfFile(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {};
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  const std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  Sha256 hash;
  for (;;) {
    const ssize_t got = ::read(file.get(), block.get(), kReadBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) return hash.finish();
    hash.update(block.get(), static_cast<std::size_t>(got));
  }
}

}  // namespace tollivane::platform
