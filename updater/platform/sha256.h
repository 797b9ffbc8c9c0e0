// SHA-256 for the download's check against the published digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tollivane::platform {

class PartFile;

// SHA-256 from the system's own cryptography (OpenSSL's libcrypto on POSIX systems, CNG on
// Windows), fed piece by piece as the bytes arrive. sha256_posix.cpp and sha256_windows.cpp are
// the two implementations; sha256_part_file.cpp reads a download back for them.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `size` bytes at `data` to the hashed stream.
  void update(const void* data, std::size_t size);

  // The digest of everything added since the hasher was made, as 64 lowercase hex digits. The
  // hasher is spent afterwards: further calls return an empty text. Also empty when the system
  // could not hash at any point, which means "not known", not "different".
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Adds the bytes of `file` from `from` up to, not including, `to` to `hash`, read back in large
// blocks: for the parts of a download that did not arrive in order. Returns the system's error
// number, or EIO when the file ends before `to`; 0 when every byte was added.
int hashPartFile(PartFile& file, std::uint64_t from, std::uint64_t to, Sha256& hash);

}  // namespace tollivane::platform
