#include "drovi/platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace drovi::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes a descriptor on every path out of a scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close() gave (0 when none).
  int close() {
    int result = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) result = errno;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

fs::path xdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  return homeFolder() / fallback;
}

std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 10; ++i) out.push_back(kAlphabet[generator() % (sizeof(kAlphabet) - 1)]);
  return out;
}

}  // namespace

fs::path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  while (true) {
    int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
      throw std::runtime_error("Cannot find the home folder: HOME is not set and the user has no "
                               "entry in the password database");
    }
    return fs::path(result->pw_dir);
  }
}

fs::path dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

fs::path configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

std::string expandTilde(std::string_view path) {
  if (path == "~") return homeFolder().string();
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    std::string home = homeFolder().string();
    std::string_view rest = path.substr(1);  // keeps the "/"
    if (!home.empty() && home.back() == '/') rest.remove_prefix(1);
    return home + std::string(rest);
  }
  return std::string(path);
}

void writeAtomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (path.filename().empty()) throwErrno("Cannot write file: no file name", path, EISDIR);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");

  // A fresh hidden name beside the target; O_EXCL makes the name ours alone, and creating
  // it with `mode` lets the umask apply as for any new file.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The name is cut so that even a long file name leaves room for the suffix.
    std::string name = ".";
    name.append(path.filename().string(), 0, 200);
    name.append(".tmp-").append(randomSuffix());
    temp = folder / name;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
    if (fd < 0 && errno != EEXIST) throwErrno("Cannot write file", path, errno);
  }
  if (fd < 0) throwErrno("Cannot write file", path, EEXIST);

  FileDescriptor file(fd);
  // Errors name the file asked for: the temporary name means nothing to whoever asked.
  auto fail = [&](const char* what, int error) {
    file.close();
    ::unlink(temp.c_str());
    throwErrno(what, path, error);
  };

  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(file.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write file", errno);
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (::fsync(file.get()) != 0) fail("Cannot flush file", errno);
  if (int error = file.close(); error != 0) fail("Cannot close file", error);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throwErrno("Cannot replace file", path, error);
  }
  // Make the rename itself durable; a folder that cannot be synced changes nothing above.
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

std::string readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno("Cannot read file", path, errno);
  FileDescriptor file(fd);
  std::string out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<size_t>(info.st_size));
  }
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot read file", path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<TimePoint> modificationTime(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

}  // namespace drovi::files
