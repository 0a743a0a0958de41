#include "base/plane_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace kestrune {

namespace {

// Below this the allocator serves from memory already faulted in.
constexpr std::size_t kHugeAdviceBytes = std::size_t{4} << 20;
constexpr std::uintptr_t kPage = 4096;

void advise_huge_pages(const std::uint8_t* data, std::size_t n) {
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + n) & ~(kPage - 1);
  // Advice only: where the kernel declines, pages stay small.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

Bytes plane_with_capacity(std::size_t n) {
  Bytes b;
  b.reserve(n);
  if (n >= kHugeAdviceBytes) advise_huge_pages(b.data(), n);
  return b;
}

Bytes plane_copy(ByteSpan src) {
  Bytes b = plane_with_capacity(src.size());
  b.insert(b.end(), src.begin(), src.end());
  return b;
}

}  // namespace kestrune
