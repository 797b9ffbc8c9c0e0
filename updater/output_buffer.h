// The buffering shared by the platforms' console output: texts are collected and handed on in
// pieces, whenever the buffer is full and on every flush.
#pragma once

#include <array>
#include <cstddef>
#include <streambuf>

namespace tollivane::platform {

class PieceOutputBuffer : public std::streambuf {
 public:
  PieceOutputBuffer() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

 protected:
  // Writes one piece of output, in the order it was written to the stream.
  virtual void writePiece(const char* data, std::size_t size) = 0;

  int_type overflow(int_type ch) override {
    drain();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    drain();
    return 0;
  }

 private:
  void drain() {
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    if (size > 0) writePiece(buffer_.data(), size);
  }

  std::array<char, 4096> buffer_;
};

}  // namespace tollivane::platform
