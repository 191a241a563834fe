#include "drovi/agents/answer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace drovi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIDPrefix = "drv-";
constexpr std::size_t kIDHexDigits = 12;

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether `path` lies strictly inside `folder` (both absolute and without links).
bool liesInside(const fs::path& folder, const fs::path& path) {
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end() && path != folder;
}

AnswerFile refused(std::string reason) {
  AnswerFile file;
  file.outcome = AnswerFile::Outcome::Refused;
  file.reason = std::move(reason);
  return file;
}

}  // namespace

bool isActionID(std::string_view id) {
  if (id.size() != kIDPrefix.size() + kIDHexDigits || !id.starts_with(kIDPrefix)) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(kIDPrefix.size()), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

AnswerFile readAnswerFile(const fs::path& responses, std::string_view id) {
  if (!isActionID(id)) return refused("not an action id of this engine, so no answer file is looked for");
  const std::string name = std::string(id) + ".json";
  fs::path path = responses / name;

  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return {};  // not there yet
  if (fs::is_symlink(status)) {
    const fs::path folder = fs::canonical(responses, error);
    if (error) return {};
    const fs::path resolved = fs::canonical(path, error);
    if (error) return {};  // a dangling link: nothing to read yet
    if (!liesInside(folder, resolved)) return refused("responses/" + name + " is a link out of the responses folder");
    path = resolved;
  }

  // No link is followed from here on, and a pipe opens without waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return refused("responses/" + name + " became a link while it was read");
    return {};
  }
  Descriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {};
  if (!S_ISREG(info.st_mode)) return refused("responses/" + name + " is not a regular file");

  AnswerFile answer;
  const auto tooLarge = [&] {
    answer.outcome = AnswerFile::Outcome::TooLarge;
    answer.reason = "the answer file responses/" + name + " is larger than the limit of 5,000,000 bytes";
    answer.bytes.clear();
    return answer;
  };
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > kLargestAnswerFile) return tooLarge();

  // Read at most one byte past the limit, so a file that grows meanwhile is never read whole.
  const std::size_t limit = kLargestAnswerFile + 1;
  answer.bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, limit));
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == answer.bytes.size()) answer.bytes.resize(std::min(limit, answer.bytes.size() * 2 + 1));
    const ssize_t n = ::read(fd, answer.bytes.data() + filled, answer.bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kLargestAnswerFile) return tooLarge();
  answer.bytes.resize(filled);
  answer.outcome = AnswerFile::Outcome::Read;
  return answer;
}

}  // namespace drovi
