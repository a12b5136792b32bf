#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace mixfit {

// The whole content of a file, in memory: what the CSV and TSV reader reads. The bytes are not
// zeroed first (they are all written by the read).
class FileBytes {
public:
  std::string_view view() const noexcept { return {data_.get(), size_}; }

  // Reads all of the file `fileName` (a regular file in one read of its size, a pipe or device
  // to its end). False when it cannot be opened or read, with the errno in `error` and whether
  // the open succeeded in `opened`.
  bool read(const std::string& fileName, int& error, bool& opened);

private:
  struct Free {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
};

}  // namespace mixfit
