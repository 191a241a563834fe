/*
 * Keeps Boolean flags in a JSON file that is read again on each call, with no copy in memory, so a
 * change made by another process shows at the next read. Reader and writer share readIfPresent but
 * treat a bad file differently: boolValue answers false, while setBool throws before it writes.
 */
#include "drovi/json/user_defaults.h"

#include <sys/stat.h>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"

namespace drovi {

namespace fs = std::filesystem;

namespace {

// The file's JSON text, or nothing when there is no file. Other read failures throw.
std::optional<std::string> readIfPresent(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) {
    // exists() also answers false when the lookup itself fails, for example in a folder that may
    // not be searched. Throwing here keeps setBool from taking such a file for an absent one and
    // starting an empty document.
    if (error && error != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("Cannot read the settings file", file, error);
    }
    return std::nullopt;
  }
  return files::readFile(file);
}

}  // namespace

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(files::configHome() / "drovi" / "defaults.json");
  return defaults;
}

bool UserDefaults::boolValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  try {
    const std::optional<std::string> text = readIfPresent(file_);
    if (!text) return false;
    return JSONValue::parse(*text)[key].boolValue().value_or(false);
  } catch (const JSONParseError&) {
    return false;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

void UserDefaults::setBool(std::string_view key, bool value) {
  // Held from the read to the write: two threads setting different keys could otherwise start from
  // the same old document, and the later write would drop the earlier flag.
  std::lock_guard lock(mutex_);
  JSONValue document = JSONValue::Object{};
  if (const std::optional<std::string> text = readIfPresent(file_)) {
    std::optional<JSONValue> parsed;
    try {
      parsed = JSONValue::parse(*text);
    } catch (const JSONParseError&) {
      // Not JSON: refused below like any document that is no object.
    }
    if (!parsed || parsed->objectValue() == nullptr) {
      throw std::runtime_error("The settings file " + file_.string() +
                               " does not hold a JSON object; it was left unchanged.");
    }
    document = std::move(*parsed);
  }
  document.set(std::string(key), value);

  const fs::path folder = file_.parent_path();
  // A bare file name has an empty parent path and needs no folder.
  if (!folder.empty() && !fs::is_directory(folder)) {
    fs::create_directories(folder.parent_path().empty() ? fs::path(".") : folder.parent_path());
    // Only the last folder gets mode 0700; those above it were made with the default mode. EEXIST
    // is accepted because another process may make the folder between the check and this call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("Cannot make the settings folder", folder,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  files::writeAtomically(file_, document.text(true) + "\n", 0600);
}

}  // namespace drovi
