#pragma once
// A file read through the descriptor it was opened with, for the cancellation-aware reader.

#include "core/context_io.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace ordelt {

class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
      if (errno != EINTR) return {0, Error::fromErrno("read " + path_, errno)};
    }
  }

 private:
  int fd_;
  std::string path_;
};

} // namespace ordelt
