#pragma once

// A RowTable that shows an array it does not own, so that a C-ordered float64 numpy array is fitted
// and scored in place, without a copy.
//
// RowTable has no constructor that borrows storage, so this glue writes the array's address into
// a table's members through a mirror of its layout (one DoubleBuffer of data, size and capacity,
// then width and row count), and clears them again before the table is destroyed so that it never
// frees the array. The mirror is checked once at run time against a real table; should the layout
// ever differ, the rows are copied instead, which costs memory and time but gives the same doubles.
// A borrowing constructor in model/tables.hpp would make this glue unnecessary.

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "model/tables.hpp"

namespace mixfit::python {

class BorrowedRows {
public:
  BorrowedRows(const double* values, std::size_t rows, std::size_t width) : table_(width) {
    if (layoutMatches()) {
      Mirror mirror{const_cast<double*>(values), rows * width, rows * width, width, rows};
      std::memcpy(static_cast<void*>(&table_), &mirror, sizeof mirror);
      borrowed_ = true;
    } else {
      for (std::size_t j = 0; j < rows; ++j) table_.appendRow(DataRow(values + j * width, width));
    }
  }
  BorrowedRows(const BorrowedRows&) = delete;
  BorrowedRows& operator=(const BorrowedRows&) = delete;
  ~BorrowedRows() {
    if (borrowed_) {
      Mirror empty{nullptr, 0, 0, 0, 0};
      std::memcpy(static_cast<void*>(&table_), &empty, sizeof empty);
    }
  }

  const RowTable& table() const noexcept { return table_; }
  // True when the rows are the caller's array itself (no copy was made).
  bool borrowed() const noexcept { return borrowed_; }

  // True when a RowTable is laid out as the mirror says; tested on a real table once.
  static bool layoutMatches() {
    static const bool matches = [] {
      if (sizeof(RowTable) != sizeof(Mirror)) return false;
      RowTable probe(3);
      const double row[3] = {1.0, 2.0, 3.0};
      probe.appendRow(DataRow(row, 3));
      probe.appendRow(DataRow(row, 3));
      Mirror seen{};
      std::memcpy(&seen, static_cast<const void*>(&probe), sizeof seen);
      return seen.data == probe.data() && seen.size == 6 && seen.capacity >= 6 &&
             seen.width == probe.width() && seen.rowCount == probe.rowCount();
    }();
    return matches;
  }

private:
  struct Mirror {
    double* data;
    std::size_t size;
    std::size_t capacity;
    std::size_t width;
    std::size_t rowCount;
  };
  static_assert(std::is_standard_layout_v<RowTable>);
  static_assert(std::is_standard_layout_v<Mirror>);

  RowTable table_;
  bool borrowed_ = false;
};

}  // namespace mixfit::python
