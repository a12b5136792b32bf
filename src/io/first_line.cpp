/*
 * Hands the file to FirstLine::take block after block, stopping once the line feed has come or
 * nothing more arrives.
 */
#include "io/first_line.hpp"

namespace mixfit {

FirstLine readFirstLine(int descriptor) {
  ReadBuffer buffer(descriptor, ReadBuffer::Reads::positional, std::size_t{64} << 10);
  FirstLine line;
  while (!line.ended() && buffer.readMore(buffer.filledEnd())) {
    line.take(buffer.at(buffer.base()), buffer.at(buffer.filledEnd()), buffer.base());
  }
  return line;
}

}  // namespace mixfit
