#pragma once
// FileDescriptor: owns one open file descriptor and closes it when it goes, on every path out
// of a scope. The one owner of a raw descriptor (files, pipes, process handles) in the program.
//
// Ownership: move-only; a moved-from owner holds nothing. -1 means nothing is held.
// Thread safety: one owner; the descriptor itself may be used from any thread while held.

namespace drovi {

class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  // Takes `fd` (which may be -1 for nothing).
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { close(); }

  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }

  int get() const noexcept { return fd_; }
  bool isOpen() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller then owns it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes now and gives the error close() reported (an errno value), 0 when none or when
  // nothing was held. The descriptor is released either way, as close() always does.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace drovi
