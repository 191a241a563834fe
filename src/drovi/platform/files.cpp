/*
 * Finds the user's folders and reads, writes and opens files through POSIX calls, repeating reads
 * and writes that a signal interrupts. Atomic writing builds on exclusive creation and the
 * full-write loop; bounded reading builds on the open that follows no link, and then works on the
 * descriptor it got, not on the path. Open files are held in FileDescriptor, so early returns and
 * exceptions close them. Failures leave as exceptions, error codes or outcomes, depending on the
 * function.
 */
#include "drovi/platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// An unset, empty or relative value falls back: XDG_DATA_HOME=data gives .local/share under the
// home folder, while /srv/data is taken as it stands. The home folder is looked up only for the
// fallback, so an absolute value works even where no home can be found.
fs::path xdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  return homeFolder() / fallback;
}

// Each thread has its own generator, so no lock is needed. The result may repeat; writeAtomically
// copes by creating exclusively and trying another name.
std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string out;
  // sizeof counts the terminating NUL of the alphabet, hence the - 1.
  for (int i = 0; i < 10; ++i) out.push_back(kAlphabet[generator() % (sizeof(kAlphabet) - 1)]);
  return out;
}

}  // namespace

fs::path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, and 16384 bytes are then the first guess.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  while (true) {
    int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the entry did not fit. Starting from 16384, six doublings reach 1 MiB, and an
    // ERANGE at that size ends in HomeFolderError instead of growing further.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
      throw HomeFolderError(
          "Cannot find the home folder: HOME is not set and the user has no "
          "entry in the password database");
    }
    // pw_dir points into the local buffer, so the path copies it before the buffer goes.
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
    // With a home of "/", "~/notes" would become "//notes"; dropping the second slash gives
    // "/notes".
    if (!home.empty() && home.back() == '/') rest.remove_prefix(1);
    return home + std::string(rest);
  }
  // Names such as "~ann/x" also arrive here: other users' homes are not looked up.
  return std::string(path);
}

void writeAtomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  // A path ending in a slash, such as "logs/", has no file name and is refused before anything is
  // created.
  if (path.filename().empty()) throwErrno("Cannot write file: no file name", path, EISDIR);
  // The temporary file must share the target's folder, since rename cannot move a file between
  // file systems. A bare file name has no parent, so "." stands in.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");

  // A fresh hidden name beside the target; O_EXCL makes the name ours alone, and creating
  // it with `mode` lets the umask apply as for any new file.
  fs::path temp;
  FileDescriptor file;
  for (int attempt = 0; attempt < 100 && !file.isOpen(); ++attempt) {
    // The name is cut so that even a long file name leaves room for the suffix.
    std::string name = ".";
    // At most 1 + 200 + 5 + 10 = 216 bytes result, below the usual limit of 255 for a name.
    name.append(path.filename().string(), 0, 200);
    name.append(".tmp-").append(randomSuffix());
    temp = folder / name;
    std::error_code error;
    file = createNewFile(temp, mode, error);
    // Only a name already taken is worth another attempt; other errors end the call at once.
    if (!file.isOpen() && error.value() != EEXIST) throwErrno("Cannot write file", path, error.value());
  }
  if (!file.isOpen()) throwErrno("Cannot write file", path, EEXIST);

  // Errors name the file asked for: the temporary name means nothing to whoever asked.
  auto fail = [&](const char* what, int error) {
    // The error came in by value, so closing and unlinking cannot overwrite it. After a failed
    // close() below, this call finds nothing held and does nothing.
    file.close();
    ::unlink(temp.c_str());
    throwErrno(what, path, error);
  };

  if (const std::error_code error = writeAll(file, bytes)) fail("Cannot write file", error.value());
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(file.get()) != 0) fail("Cannot flush file", errno);
  // Some file systems report a failed write only at close, so this is checked while the old target
  // is still in place.
  if (int error = file.close(); error != 0) fail("Cannot close file", error);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int error = errno;
    ::unlink(temp.c_str());
    throwErrno("Cannot replace file", path, error);
  }
  // Make the rename itself durable; a folder that cannot be synced changes nothing above.
  const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.isOpen()) ::fsync(directory.get());
}

FileDescriptor createNewFile(const fs::path& path, unsigned mode, std::error_code& error) {
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 07777)));
  // errno is read straight after open, with no other system call between.
  error = file.isOpen() ? std::error_code() : std::error_code(errno, std::generic_category());
  return file;
}

// Empty input succeeds without calling write at all. After a failure, the part already written
// stays in the file; removing it is left to the caller, as writeAtomically does.
std::error_code writeAll(const FileDescriptor& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    // A write that takes nothing of a non-empty buffer would be tried forever.
    if (written == 0) return std::make_error_code(std::errc::io_error);
    // If 4 of 10 bytes were taken, the next turn offers the remaining 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

std::error_code readAt(const FileDescriptor& file, void* data, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  // Pointer, size and offset move together: of 100 bytes wanted at 4096, a read of 60 leaves 40 to
  // fetch at 4156. On failure, data may already be partly filled.
  while (size > 0) {
    const ssize_t n = ::pread(file.get(), bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);  // the file ended first
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::error_code writeAt(const FileDescriptor& file, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Advances as readAt does. An error midway leaves the earlier bytes in the file; nothing is
  // rolled back.
  while (size > 0) {
    const ssize_t n = ::pwrite(file.get(), bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    // A write that takes nothing of a non-empty buffer would be tried forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

RegularFile openRegularFile(const fs::path& path, OpenFor purpose, unsigned mode) {
  RegularFile result;
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  switch (purpose) {
    case OpenFor::reading:
      flags |= O_RDONLY;
      break;
    case OpenFor::readingAndWriting:
      flags |= O_RDWR;
      break;
    case OpenFor::creating:
      flags |= O_RDWR | O_CREAT;
      break;
  }
  result.file = FileDescriptor(::open(path.c_str(), flags, static_cast<mode_t>(mode & 07777)));
  if (!result.file.isOpen()) {
    // Copied at once, as the outcome below is chosen from it.
    const int error = errno;
    result.error = std::error_code(error, std::generic_category());
    // O_NOFOLLOW on a link fails with ELOOP; a folder opened for writing with EISDIR.
    result.outcome = error == ENOENT || error == ENOTDIR ? RegularFile::Outcome::missing
                     : error == ELOOP                    ? RegularFile::Outcome::link
                     : error == EISDIR || error == ENXIO ? RegularFile::Outcome::notRegular
                                                         : RegularFile::Outcome::failed;
    return result;
  }
  struct stat info {};
  if (::fstat(result.file.get(), &info) != 0) {
    // The error is stored before close(), which may overwrite errno.
    result.error = std::error_code(errno, std::generic_category());
    result.file.close();
    result.outcome = RegularFile::Outcome::failed;
    return result;
  }
  // A folder opens without error for reading, so it is caught here and not by the EISDIR case
  // above.
  if (!S_ISREG(info.st_mode)) {
    result.error = std::make_error_code(std::errc::invalid_argument);
    result.file.close();
    result.outcome = RegularFile::Outcome::notRegular;
    return result;
  }
  // F_SETFL replaces the status flags as a set, so the present ones are read first and only
  // O_NONBLOCK is taken out.
  const int status = ::fcntl(result.file.get(), F_GETFL);
  if (status < 0 || ::fcntl(result.file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    result.error = std::error_code(errno, std::generic_category());
    result.file.close();
    result.outcome = RegularFile::Outcome::failed;
    return result;
  }
  result.size = static_cast<std::uint64_t>(info.st_size);
  result.outcome = RegularFile::Outcome::opened;
  return result;
}

namespace {

// Whether `inner` (a resolved path) lies strictly below `root` (a resolved folder).
bool liesStrictlyInside(const fs::path& root, const fs::path& inner) {
  // Compares whole components, not characters: /data/in does not contain /data/inner/x, although
  // the text matches as a prefix.
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  // Equal paths use up both sides together and give false, so the root is not inside itself.
  return i != inner.end();
}

}  // namespace

BoundedFile readFileInside(const fs::path& folder, const fs::path& path, std::size_t maxBytes) {
  const auto ended = [](BoundedFile::Outcome outcome) {
    BoundedFile nothing;
    nothing.outcome = outcome;
    return nothing;
  };
  fs::path target = path;
  std::error_code error;
  // Looks at the entry itself, not at what it points to, so that a link can take its own branch.
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return ended(BoundedFile::Outcome::missing);
  if (fs::is_symlink(status)) {
    // The folder is resolved too, since it may be reached through links itself and would then not
    // match the resolved target.
    const fs::path root = fs::canonical(folder, error);
    if (error) return ended(BoundedFile::Outcome::missing);
    target = fs::canonical(path, error);
    if (error) return ended(BoundedFile::Outcome::missing);  // a dangling link
    if (!liesStrictlyInside(root, target)) return ended(BoundedFile::Outcome::linkOut);
  }

  // No link is followed from here on: the resolved path has none, and a plain entry that
  // became a link since it was looked at fails to open.
  const RegularFile opened = openRegularFile(target, OpenFor::reading);
  switch (opened.outcome) {
    case RegularFile::Outcome::opened:
      break;
    case RegularFile::Outcome::link:
      return ended(BoundedFile::Outcome::becameLink);
    case RegularFile::Outcome::notRegular:
      return ended(BoundedFile::Outcome::notRegular);
    // The entry existed a moment ago, so one that has vanished since counts as unreadable, not
    // missing.
    case RegularFile::Outcome::missing:
    case RegularFile::Outcome::failed:
      return ended(BoundedFile::Outcome::unreadable);
  }
  const FileDescriptor& descriptor = opened.file;
  struct stat info {};
  // Examined again because RegularFile carries the size but not the modification time.
  if (::fstat(descriptor.get(), &info) != 0) return ended(BoundedFile::Outcome::unreadable);
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    return ended(BoundedFile::Outcome::tooLarge);
  }

  // Read at most one byte past the limit, so a file that grows meanwhile is never read whole.
  BoundedFile file;
  const std::size_t limit = maxBytes + 1;
  // The spare byte lets an unchanged file finish without growing the buffer: 100 bytes get room
  // for 101, and the read after them finds the end.
  file.bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, limit));
  std::size_t filled = 0;
  while (filled < limit) {
    // A full buffer must grow before reading, because a read into zero bytes returns 0 and would
    // look like the end. A file reported as empty that still gives data goes from 1 to 3 to 7
    // bytes, up to the limit.
    if (filled == file.bytes.size()) file.bytes.resize(std::min(limit, file.bytes.size() * 2 + 1));
    const ssize_t n = ::read(descriptor.get(), file.bytes.data() + filled, file.bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ended(BoundedFile::Outcome::unreadable);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // With maxBytes 1000, having 1001 bytes proves the file is too large.
  if (filled > maxBytes) return ended(BoundedFile::Outcome::tooLarge);
  file.bytes.resize(filled);
  // This time was taken before the reading, so a change made during it does not show here.
  file.modified = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  file.outcome = BoundedFile::Outcome::read;
  return file;
}

std::string readFile(const fs::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) throwErrno("Cannot read file", path, errno);
  const int fd = file.get();
  std::string out;
  struct stat info {};
  // The size only reserves memory. The loop reads to the end whatever it says, so pipes and files
  // that change size work too.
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
  // The regular-file test comes first because X_OK on a folder means it may be searched. access
  // judges by the real user ID, not the effective one.
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<TimePoint> modificationTime(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  // A double near today's values steps by about a quarter of a microsecond, so nanoseconds are not
  // kept exactly.
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

}  // namespace drovi::files
