/*
 * Keeps a sliding window of a file in one malloc'd block. Each refill moves the bytes still wanted
 * to the front, adjusts the capacity, then reads until the block is full or the input ends. base_
 * and filled_ together give the file offset of the next byte, which positional reads and error
 * reports use.
 */
#include "io/read_buffer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace mixfit {

ReadBuffer::ReadBuffer(int descriptor, Reads reads, std::size_t blockSize, std::uint64_t start)
    : descriptor_(descriptor), reads_(reads), blockSize_(blockSize), start_(start), base_(start) {
  resize(blockSize);
}

ReadBuffer::ReadBuffer(ByteSource& source, std::size_t blockSize)
    : descriptor_(-1), source_(&source), reads_(Reads::sequential), blockSize_(blockSize),
      start_(0), base_(0) {
  resize(blockSize);
}

ReadBuffer::~ReadBuffer() { std::free(buffer_); }

void ReadBuffer::resize(std::size_t capacity) {
  // realloc: a large block moves by remapping its pages, so growing never holds two copies.
  char* moved = static_cast<char*>(std::realloc(buffer_, capacity));
  // Thrown before buffer_ changes: a failed realloc leaves the old block allocated, and the
  // destructor still frees it.
  if (moved == nullptr) throw std::bad_alloc();
  buffer_ = moved;
  capacity_ = capacity;
}

void ReadBuffer::preload(const char* bytes, std::size_t count) {
  std::memcpy(buffer_ + filled_, bytes, count);
  filled_ += count;
}

bool ReadBuffer::readMore(std::uint64_t keepFrom) {
  if (keepFrom > filledEnd()) keepFrom = filledEnd();
  // keepFrom must not be below base_, or the unsigned difference wraps.
  const auto drop = static_cast<std::size_t>(keepFrom - base_);
  if (drop > 0) {
    // The ranges may overlap, hence memmove. Pointers obtained from at() are stale afterwards,
    // while file offsets stay valid.
    std::memmove(buffer_, buffer_ + drop, filled_ - drop);
    filled_ -= drop;
    base_ = keepFrom;
  }
  // With a block size of 256, a capacity of 1024 holding 100 bytes returns to 256; realloc cuts
  // off no kept byte.
  if (capacity_ > blockSize_ && filled_ <= blockSize_ / 2) resize(blockSize_);
  if (endOfFile_) return false;
  if (filled_ == capacity_) resize(capacity_ * 2);
  const std::size_t before = filled_;
  while (filled_ < capacity_) {
    if (source_ != nullptr) {
      const std::size_t count = source_->readSome(buffer_ + filled_, capacity_ - filled_);
      if (count == 0) {
        endOfFile_ = true;
        break;
      }
      filled_ += count;
      continue;
    }
    const ssize_t count =
        reads_ == Reads::positional
            ? ::pread(descriptor_, buffer_ + filled_, capacity_ - filled_,
                      static_cast<off_t>(filledEnd()))
            : ::read(descriptor_, buffer_ + filled_, capacity_ - filled_);
    if (count > 0) {
      filled_ += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) {
      endOfFile_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A descriptor that was left non-blocking by whoever passed it on: wait briefly.
      ::usleep(1000);
      continue;
    }
    throw InputUnreadable{filledEnd(), errno};
  }
  // A short last block still gives true; the next call gives false.
  return filled_ > before;
}

}  // namespace mixfit
