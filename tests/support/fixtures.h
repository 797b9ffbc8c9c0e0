// Shared pieces of the tests: a certificate set made once per test program, and scratch folders
// with helpers to look at what a run left in them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tollivane::testing {

struct Certificates {
  std::string folder;
  std::string caBundle;     // the test root: trust this and nothing else
  std::string serverChain;  // leaf + intermediate for github.com and friends
  std::string serverKey;
  std::string untrustedChain;  // same names, from a root nobody trusts
  std::string untrustedKey;
  std::string expiredChain;  // same names, from the trusted chain, expired 30 days ago
  std::string expiredKey;
  std::string notYetValidChain;  // same names, from the trusted chain, valid from a year on
  std::string notYetValidKey;
};

// Made on first use in a fresh temporary folder; aborts the program if openssl fails.
const Certificates& certificates();

// A new empty folder, removed with everything in it when the object goes.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);
// The names in `folder`, sorted, "." and ".." left out.
std::vector<std::string> listFolder(const std::string& folder);
// Runs `work` under an identity that folder permissions apply to: nobody's when the tests run as
// root, whom no permission stops, the tests' own otherwise. Aborts if the identity cannot be
// changed or restored.
void runUnprivileged(const std::function<void()>& work);
// `size` bytes that do not repeat in any short period, different for each `seed`.
std::string randomBytes(std::size_t size, unsigned seed);
// The SHA-256 of `data` as 64 lowercase hex digits, as the hosting service's API publishes it;
// made with OpenSSL, apart from the programs' own hashing.
std::string sha256Of(const std::string& data);

}  // namespace tollivane::testing
