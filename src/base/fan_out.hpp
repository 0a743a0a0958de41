// The result of one call fanned out to an ordered list of children (the
// parallel writer's writers, the parallel sink's sinks): every child gets
// the call whatever the others do, and the error reported is the first in
// list order, not in time. A child whose call ended abnormally (it threw,
// or its task was cancelled) is gone for good; it counts as the fan-out's
// own fixed error unless an earlier child already failed.
#pragma once

#include <expected>
#include <optional>
#include <utility>

namespace kestrune {

template <class E>
class FanOutResult {
 public:
  // The children's outcomes, in list order.
  void add(std::expected<void, E> r) {
    if (!r && !first_) first_ = std::move(r.error());
  }
  // `make()` gives the fan-out's error for a child lost on the way.
  template <class Make>
  void add_lost(Make&& make) {
    if (!first_) first_ = make();
  }
  std::expected<void, E> take() && {
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  std::optional<E> first_;
};

}  // namespace kestrune
