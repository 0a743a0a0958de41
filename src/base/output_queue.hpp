// The output side of the push/pull protocol shared by processors and nodes:
// results wait here until pulled. Pulling an empty queue answers Again while
// more input may come, and Eof once the end of input has been accepted.
#pragma once

#include <deque>
#include <utility>

#include "base/codec_error.hpp"

namespace kestrune {

template <class T>
class OutputQueue {
 public:
  bool empty() const { return items_.empty(); }
  void push(T item) { items_.push_back(std::move(item)); }

  // The oldest result, or Again / Eof when there is none.
  CodecResult<T> pop() {
    if (items_.empty()) return std::unexpected(flushed_ ? CodecError::eof() : CodecError::again());
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The end of input was accepted; what is queued still drains.
  bool flushed() const { return flushed_; }
  void mark_flushed() { flushed_ = true; }

  // Drops what is queued and opens for a new stream.
  void reset() {
    items_.clear();
    flushed_ = false;
  }

 private:
  std::deque<T> items_;
  bool flushed_ = false;
};

}  // namespace kestrune
