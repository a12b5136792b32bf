#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mixfit {

// One row of `dimension` values, in file order. Rows live inside a RowTable; a DataRow is a view.
using DataRow = std::span<const double>;

// A growable array of doubles. It grows with realloc, which on Linux moves large blocks by
// remapping pages rather than copying them, so a table that grows to hundreds of megabytes never
// holds two copies of itself at once.
class DoubleBuffer {
public:
  DoubleBuffer() = default;
  DoubleBuffer(const DoubleBuffer&) = delete;
  DoubleBuffer& operator=(const DoubleBuffer&) = delete;
  DoubleBuffer(DoubleBuffer&& other) noexcept { swap(other); }
  DoubleBuffer& operator=(DoubleBuffer&& other) noexcept {
    DoubleBuffer moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~DoubleBuffer() { std::free(data_); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  double* data() noexcept { return data_; }
  const double* data() const noexcept { return data_; }
  double& operator[](std::size_t index) noexcept { return data_[index]; }
  double operator[](std::size_t index) const noexcept { return data_[index]; }

  void push_back(double value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  // Sets the size; new values are zero.
  void resize(std::size_t newSize) {
    if (newSize > capacity_) grow(newSize);
    if (newSize > size_) std::memset(data_ + size_, 0, (newSize - size_) * sizeof(double));
    size_ = newSize;
  }
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) reallocate(capacity);
  }
  // Sets the size to exactly `newSize` without writing the new values, which the caller then
  // writes every one of (the parallel reader, whose threads each fill their own part).
  void resizeForOverwrite(std::size_t newSize) {
    if (newSize > capacity_) reallocate(newSize);
    size_ = newSize;
  }
  void clear() noexcept { size_ = 0; }
  // Gives back all storage.
  void release() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

private:
  void grow(std::size_t needed) {
    std::size_t next = capacity_ < 1024 ? 1024 : capacity_ + capacity_ / 2;
    reallocate(next < needed ? needed : next);
  }
  void reallocate(std::size_t capacity) {
    if (capacity > static_cast<std::size_t>(-1) / sizeof(double)) throw std::bad_alloc();
    void* moved = std::realloc(data_, capacity * sizeof(double));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<double*>(moved);
    capacity_ = capacity;
  }
  void swap(DoubleBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  double* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// An ordered, growable sequence of rows of equal width, stored one after another in one buffer.
// Rows are only appended; row j is a view of `width()` values.
class RowTable {
public:
  RowTable() = default;
  explicit RowTable(std::size_t width) : width_(width) {}

  std::size_t width() const noexcept { return width_; }
  std::size_t rowCount() const noexcept { return rowCount_; }
  bool empty() const noexcept { return rowCount_ == 0; }

  DataRow operator[](std::size_t row) const noexcept {
    return {values_.data() + row * width_, width_};
  }
  std::span<double> mutableRow(std::size_t row) noexcept {
    return {values_.data() + row * width_, width_};
  }
  const double* data() const noexcept { return values_.data(); }
  double* data() noexcept { return values_.data(); }

  // Appends a copy of `row`, which must hold `width()` values.
  void appendRow(DataRow row) {
    for (double value : row) values_.push_back(value);
    ++rowCount_;
  }
  // Appends `count` rows of zeros and returns nothing; the caller fills them through data().
  void appendZeroRows(std::size_t count) {
    values_.resize(values_.size() + count * width_);
    rowCount_ += count;
  }
  // Appends `count` rows whose values are left unwritten: the caller writes every one of them
  // before anything reads them. The passes of a fit do, on all their workers, so that the pages
  // of a large table are first touched in parallel rather than zeroed by one thread.
  void appendRowsForOverwrite(std::size_t count) {
    values_.resizeForOverwrite(values_.size() + count * width_);
    rowCount_ += count;
  }
  // Appends `count` rows held one after another in `values` (count * width() values). An empty
  // table takes over the buffer instead of copying it.
  void appendRows(DoubleBuffer&& values, std::size_t count) {
    if (values_.empty()) {
      values_ = std::move(values);
    } else {
      values_.reserve(values_.size() + values.size());
      for (std::size_t index = 0; index < values.size(); ++index) values_.push_back(values[index]);
    }
    rowCount_ += count;
  }
  // Empties the table and sets the width of the rows that follow.
  void reset(std::size_t width) noexcept {
    values_.clear();
    width_ = width;
    rowCount_ = 0;
  }
  void release() noexcept {
    values_.release();
    rowCount_ = 0;
  }

private:
  DoubleBuffer values_;
  std::size_t width_ = 0;
  std::size_t rowCount_ = 0;
};

// An ordered, growable sequence of text labels, stored one after another in one character buffer.
class LabelTable {
public:
  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }

  std::string_view operator[](std::size_t index) const noexcept {
    std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return {characters_.data() + begin, ends_[index] - begin};
  }
  void append(std::string_view label) {
    characters_.append(label);
    ends_.push_back(characters_.size());
  }
  void clear() noexcept {
    characters_.clear();
    ends_.clear();
  }

private:
  std::string characters_;
  std::vector<std::size_t> ends_;
};

// The number of rows of a table read from a file that take part in any statistic: all but the
// final row, the one in which the reader met the end of the file. Signed: -1 for an empty table.
inline long long usedRowCount(std::size_t entries) noexcept {
  return static_cast<long long>(entries) - 1;
}

}  // namespace mixfit
