#include "updater/download/file_sink.h"

namespace tollivane::download {
namespace {

// The body is handed to the system for writing in steps of this size as it arrives, so that
// the final wait for the disk is short.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;

}  // namespace

int FileSink::write(std::uint64_t offset, const char* data, std::size_t size) {
  if (const int error = file_.writeAt(data, size, offset)) return error;
  // Bytes that arrive in order are hashed as they pass; others are read back later.
  digest_.passing(offset, data, size);
  const std::uint64_t end = offset + size;
  if (end / kWriteBackStep != offset / kWriteBackStep) {
    file_.startWriteBack((end / kWriteBackStep - 1) * kWriteBackStep, kWriteBackStep);
  }
  return 0;
}

int FileSink::restart(bool hashed) {
  digest_.restart(hashed);
  return file_.truncate();
}

}  // namespace tollivane::download
