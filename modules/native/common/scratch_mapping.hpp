// Scratch memory for large arrays of trivial values that a parallel pass fills: anonymous memory
// left uninitialised, mapped without reserving room for all of it (only the pages touched count)
// and on huge pages where the system grants them (far fewer page faults). Its pages are first
// touched, so placed, by the threads that fill it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>

namespace lumivex {

class ScratchMapping {
 public:
  explicit ScratchMapping(std::size_t bytes) : bytes_(std::max<std::size_t>(bytes, 1)) {
    data_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data_ == MAP_FAILED) throw std::bad_alloc();
    // Advice only: without it the pages are ordinary ones. Below one huge page it cannot help.
    if (bytes_ >= HUGE_PAGE) madvise(data_, bytes_, MADV_HUGEPAGE);
  }
  ~ScratchMapping() { munmap(data_, bytes_); }
  ScratchMapping(const ScratchMapping&) = delete;
  ScratchMapping& operator=(const ScratchMapping&) = delete;

  template <class T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  std::size_t bytes_;
  void* data_;
};

}  // namespace lumivex
