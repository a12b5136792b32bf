#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "io/decompression.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The whole content of a file, in memory: what the CSV and TSV reader reads. The bytes are not
// zeroed first (they are all written by the read).
class FileBytes {
public:
  std::string_view view() const noexcept { return {data_.get(), size_}; }

  // Reads all of the file `fileName` ("-": standard input): a regular file of 1 MiB or more in
  // ranges read at the same time by the workers of `pool` (pread), a smaller one or a pipe or
  // device from its start to its end. A gzip or zstd file (io/decompression.hpp, by its first
  // bytes) gives its decompressed bytes, at most `sizeBound` of them; a damaged or cut stream, or
  // one past the bound, throws MixfitError (status 1) naming the file. False when it cannot be
  // opened or read, with the errno in `error` and whether the open succeeded in `opened`. A
  // regular file that changes size while it is read is read to its new end by the sequential way.
  bool read(const std::string& fileName, ThreadPool& pool, int& error, bool& opened,
            std::uint64_t sizeBound = decompressedSizeBound());

private:
  void grow(std::size_t& capacity);
  void readDecompressed(Compression compression, int descriptor, std::string head,
                        const std::string& fileName, std::uint64_t sizeBound);

  struct Free {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
};

}  // namespace mixfit
