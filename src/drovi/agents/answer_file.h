#pragma once
// Reading the fleet's answer file responses/<id>.json of one action, a file from outside the
// program: the path is made only from an id of the form the dispatch gives ("drv-" and 12
// lower-case hexadecimal characters), only a regular file inside the responses folder is
// opened (a link is followed only when it resolves inside that folder; a pipe, device or
// folder is never opened for reading, so nothing blocks), and its size is checked on the
// open file before a byte is read. The file is never moved, changed or deleted.
//
// Thread safety: pure apart from the file system; may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace drovi {

// The largest answer file read, in bytes.
inline constexpr std::uintmax_t kLargestAnswerFile = 5'000'000;

// Whether `id` has the form of an action id the dispatch makes.
bool isActionID(std::string_view id);

struct AnswerFile {
  enum class Outcome {
    Missing,   // no file (yet), or it cannot be read now: the action waits
    Refused,   // not an id of the dispatch's form, a link out of the folder, not a regular file
    TooLarge,  // larger than kLargestAnswerFile: not read
    Read,      // `bytes` holds the whole file
  };
  Outcome outcome = Outcome::Missing;
  std::string bytes;
  std::string reason;  // Refused and TooLarge: why, for the log and the action's error
};

// The answer file of action `id` in the folder `responses`.
AnswerFile readAnswerFile(const std::filesystem::path& responses, std::string_view id);

}  // namespace drovi
