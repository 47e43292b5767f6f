// An owning file descriptor and complete writes: what code that works on descriptors (the runtime's
// file helpers, the ZIP extraction, the updater's package unpacking) needs to hold a descriptor
// through every early return and to write a buffer whole.
#pragma once

#include <cstddef>

namespace qf::runtime {

// Owns one descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);
  // Closes now and reports whether the close succeeded (errno set when not).
  bool close_checked();

 private:
  int fd_ = -1;
};

// Writes every byte, continuing after short writes and repeating interrupted ones. false with
// errno set when the system refused (ENOSPC for a write that made no progress).
bool write_all(int fd, const void* data, size_t length);

}  // namespace qf::runtime
