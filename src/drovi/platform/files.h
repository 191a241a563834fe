#pragma once
// File-system helpers: user folders (XDG), "~" expansion and atomic writes.
//
// Failures throw std::filesystem::filesystem_error (or std::runtime_error where no
// path error fits), whose what() names the path. Thread safety: every function may be
// called from any thread; they share no state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/platform/clock.h"

namespace drovi::files {

// $HOME, else the password database's home folder of the current user.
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

// A regular file (symbolic links followed) that this process may execute. Never throws.
bool isExecutableFile(const std::filesystem::path& path);

// The modification time of the item at `path` itself (a symbolic link's own, not its
// target's), with its fraction of a second; none when it cannot be read. Never throws.
std::optional<TimePoint> modificationTime(const std::filesystem::path& path);

}  // namespace drovi::files
