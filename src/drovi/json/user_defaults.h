#pragma once
// A small store of Boolean flags that must hold across runs, standing in for the desktop
// platform's user defaults. The flags live as members of one JSON object in a file,
// by default $XDG_CONFIG_HOME/drovi/defaults.json (~/.config/drovi/defaults.json).
//
// Reading never fails: a missing or unreadable file, a file that is not a JSON object and
// a member that is not a Boolean all read as false. Writing keeps every other member
// (whatever its kind), replaces the file atomically (readers see the old or the new
// content, never a part) and throws when it cannot; a file that holds something other than
// a JSON object is never overwritten.
//
// Thread safety: one object may be used from many threads; its writes are serialised.
// Two processes writing different keys at the same moment may lose one of the two writes,
// never the file.

#include <filesystem>
#include <mutex>
#include <string_view>

namespace drovi {

class UserDefaults {
 public:
  // A store kept in `file` (made on the first write, with its folder).
  explicit UserDefaults(std::filesystem::path file);

  // The process-wide store at configHome()/drovi/defaults.json; the folder is worked out
  // on first use. Never null.
  static UserDefaults& standard();

  const std::filesystem::path& file() const { return file_; }

  // The Boolean under `key`; false when absent or not a Boolean. Never throws.
  bool boolValue(std::string_view key) const;

  // Stores `value` under `key`. Makes the folder (mode 0700) when missing and writes the
  // file with mode 0600. Throws std::filesystem::filesystem_error when the file cannot be
  // read or written, and std::runtime_error (naming the file) when it holds something
  // other than a JSON object, which is then left as it was.
  void setBool(std::string_view key, bool value);

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace drovi
