#include "tests/support/fixtures.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace tollivane::testing {

const Certificates& certificates() {
  static const Certificates made = [] {
    char folder[] = "/tmp/updater-certs-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    const std::string command =
        std::string("sh '") + TEST_SUPPORT_DIR + "/make-certs.sh' '" + folder + "'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "could not make test certificates: %s\n", command.c_str());
      std::abort();
    }
    const std::string base = folder;
    return Certificates{base,
                        base + "/ca.pem",
                        base + "/server.pem",
                        base + "/server.key",
                        base + "/untrusted.pem",
                        base + "/untrusted.key",
                        base + "/expired.pem",
                        base + "/expired.key",
                        base + "/not-yet-valid.pem",
                        base + "/not-yet-valid.key"};
  }();
  return made;
}

ScratchFolder::ScratchFolder() {
  char folder[] = "/tmp/updater-test-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  path_ = folder;
}

ScratchFolder::~ScratchFolder() {
  const std::string command = "rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void runUnprivileged(const std::function<void()>& work) {
  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0;
  if (root && seteuid(kNobody) != 0) std::abort();
  work();
  if (root && seteuid(0) != 0) std::abort();
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string sha256Of(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

}  // namespace tollivane::testing
