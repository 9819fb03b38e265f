#pragma once
// An open file as a source of bytes, for the cancellation-aware reader.

#include "core/context_io.hpp"
#include "platform/file_system.hpp"

namespace ordelt {

// Reads from the current position of `file`, which must outlive the reader; 0 bytes at the end.
class FileReader : public Reader {
 public:
  explicit FileReader(File& file) : file_(file) {}
  std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) override {
    Result<std::size_t> n = file_.readSome(buffer, size);
    if (!n) return {0, n.error()};
    return {*n, std::nullopt};
  }

 private:
  File& file_;
};

} // namespace ordelt
