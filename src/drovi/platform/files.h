#pragma once
// File-system helpers: user folders (XDG), "~" expansion, atomic writes, new files made
// exclusively, reads and writes at an offset, opening a file the program keeps without
// following a link or waiting on a pipe, and the bounded reading of a file that someone else
// may have placed.
//
// Failures throw std::filesystem::filesystem_error, whose what() names the path, or
// HomeFolderError when there is no home folder to be found, unless a function says it
// reports them.
// Thread safety: every function may be called from any thread; they share no state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "drovi/platform/clock.h"
#include "drovi/platform/file_descriptor.h"

namespace drovi::files {

// Neither $HOME nor the password database names a home folder for the user. what(): "Cannot
// find the home folder: HOME is not set and the user has no entry in the password database".
class HomeFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $HOME, else the password database's home folder of the current user; throws
// HomeFolderError when there is none (and so do dataHome, configHome and expandTilde when
// they need it).
std::filesystem::path homeFolder();

// $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
std::filesystem::path dataHome();

// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::filesystem::path configHome();

// "~" alone or a leading "~/" replaced by the home folder; anything else unchanged.
std::string expandTilde(std::string_view path);

// Writes `bytes` to `path` through a temporary file in the same folder that is flushed
// and renamed over `path`, so readers see the old or the new content, never a part.
// The file is created with `mode` (subject to the umask). Throws filesystem_error naming
// `path` (never the temporary file) on any failure, and then leaves no temporary file behind.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// The whole content of `path`; throws filesystem_error when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Creates `path` as a new file open for writing, with `mode` (subject to the umask), never
// over or through anything already there: O_CREAT | O_EXCL | O_NOFOLLOW, so an existing
// file or link (a dangling one included) fails with EEXIST. On failure the descriptor holds
// nothing and `error` says why (generic category); nothing is thrown.
FileDescriptor createNewFile(const std::filesystem::path& path, unsigned mode, std::error_code& error);

// Writes all of `bytes` to `file`, going on after interrupted and partial writes. The error
// of the write that failed (generic category), or none. Never throws.
std::error_code writeAll(const FileDescriptor& file, std::string_view bytes);

// Reads exactly `size` bytes of `file` at `offset` into `data` (pread: the file's own offset
// is neither used nor moved, so several threads may read one descriptor at once), going on
// after interrupted and partial reads. The error of the read that failed (generic category),
// io_error when the file ends first, or none. Never throws.
std::error_code readAt(const FileDescriptor& file, void* data, std::size_t size, std::uint64_t offset);

// Writes all `size` bytes of `data` to `file` at `offset` (pwrite), going on after interrupted
// and partial writes. The error of the write that failed (generic category), or none. Never
// throws.
std::error_code writeAt(const FileDescriptor& file, const void* data, std::size_t size, std::uint64_t offset);

// How openRegularFile opens a file.
enum class OpenFor {
  reading,
  readingAndWriting,
  creating,  // reading and writing, made (with the given mode) when nothing is there
};

// What openRegularFile found.
struct RegularFile {
  enum class Outcome {
    opened,      // `file` holds it
    missing,     // nothing there, or a folder of the path is missing
    link,        // a symbolic link: not followed
    notRegular,  // a folder, pipe, socket or device: not kept
    failed,      // it could not be opened or examined; `error` says why
  };
  Outcome outcome = Outcome::missing;
  FileDescriptor file;
  std::uint64_t size = 0;  // the file's size when it was opened
  std::error_code error;   // generic category; set for every outcome but `opened`
};

// Opens the item at `path` itself, for a file that only this program writes in a place
// where anything else found there is damage: a symbolic link in its last component is never
// followed (O_NOFOLLOW), a pipe or device never makes the open wait or becomes the
// controlling terminal (O_NONBLOCK, O_NOCTTY; O_NONBLOCK is cleared again on the file kept),
// and what opened is kept only when fstat finds a regular file. With OpenFor::creating a
// missing file is made with `mode` (subject to the umask). Never throws except
// std::bad_alloc.
RegularFile openRegularFile(const std::filesystem::path& path, OpenFor purpose, unsigned mode = 0600);

// What readFileInside found.
struct BoundedFile {
  enum class Outcome {
    read,        // `bytes` holds the whole file, `modified` its modification time
    missing,     // nothing there, a link that leads nowhere, or the folder does not resolve
    linkOut,     // a symbolic link to something outside the folder: not followed
    becameLink,  // a link appeared in the path's place after it was checked: not followed
    notRegular,  // a folder, pipe, socket or device: not read
    tooLarge,    // over the size limit (by its size, or by what a growing file gave)
    unreadable,  // it could not be opened, examined or read
  };
  Outcome outcome = Outcome::missing;
  std::string bytes;
  std::optional<TimePoint> modified;
};

// The whole content of the regular file at `path`, when it holds at most `maxBytes`, for a
// file another program may have placed in `folder`. `path` itself may be a symbolic link,
// followed only when the file it resolves to lies strictly inside `folder` (both resolved);
// from there on no link is followed (O_NOFOLLOW), a pipe opens without waiting for a writer
// and a terminal never becomes the controlling one. The size is checked on the open file
// before reading, and the reading stops one byte past the limit, so a file that grows
// meanwhile is never taken whole. Never throws except std::bad_alloc.
BoundedFile readFileInside(const std::filesystem::path& folder, const std::filesystem::path& path,
                           std::size_t maxBytes);

// A regular file (symbolic links followed) that this process may execute. Never throws.
bool isExecutableFile(const std::filesystem::path& path);

// The modification time of the item at `path` itself (a symbolic link's own, not its
// target's), with its fraction of a second; none when it cannot be read. Never throws.
std::optional<TimePoint> modificationTime(const std::filesystem::path& path);

}  // namespace drovi::files
