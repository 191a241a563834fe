/*
 * Turns an action id into the content of its answer file, or into a reason why there is none. The
 * id's form is checked before it becomes part of a path, then the bounded read reports one
 * outcome, which is mapped to what the caller should do: use the bytes, give up with a reason, or
 * wait.
 */
#include "drovi/agents/answer_file.h"

#include <algorithm>
#include <utility>

#include "drovi/platform/files.h"

namespace drovi {

namespace fs = std::filesystem;

namespace {

// With the 4 characters of the prefix and 12 digits an id has exactly 16 characters.
constexpr std::string_view kIDPrefix = "drv-";
constexpr std::size_t kIDHexDigits = 12;

AnswerFile refused(std::string reason) {
  AnswerFile file;
  file.outcome = AnswerFile::Outcome::Refused;
  file.reason = std::move(reason);
  return file;
}

}  // namespace

// The length is compared first, so the iterator offset past the prefix stays within the text.
// Upper-case digits fail, as do slashes and dots, which keeps the id a plain file name.
bool isActionID(std::string_view id) {
  if (id.size() != kIDPrefix.size() + kIDHexDigits || !id.starts_with(kIDPrefix)) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(kIDPrefix.size()), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

AnswerFile readAnswerFile(const fs::path& responses, std::string_view id) {
  if (!isActionID(id)) return refused("not an action id of this engine, so no answer file is looked for");
  const std::string name = std::string(id) + ".json";
  files::BoundedFile file = files::readFileInside(responses, responses / name, kLargestAnswerFile);
  switch (file.outcome) {
    case files::BoundedFile::Outcome::read: {
      AnswerFile answer;
      answer.outcome = AnswerFile::Outcome::Read;
      // The bytes are moved, not copied, since an answer can be megabytes long.
      answer.bytes = std::move(file.bytes);
      return answer;
    }
    case files::BoundedFile::Outcome::linkOut:
      return refused("responses/" + name + " is a link out of the responses folder");
    case files::BoundedFile::Outcome::becameLink:
      return refused("responses/" + name + " became a link while it was read");
    case files::BoundedFile::Outcome::notRegular:
      return refused("responses/" + name + " is not a regular file");
    case files::BoundedFile::Outcome::tooLarge: {
      AnswerFile answer;
      answer.outcome = AnswerFile::Outcome::TooLarge;
      // The limit is written out in this text, so it must change together with kLargestAnswerFile.
      answer.reason = "the answer file responses/" + name + " is larger than the limit of 5,000,000 bytes";
      return answer;
    }
    case files::BoundedFile::Outcome::missing:
    case files::BoundedFile::Outcome::unreadable:
      break;  // not there yet, or not readable now: the action waits
  }
  // A default AnswerFile has the outcome Missing and no reason.
  return {};
}

}  // namespace drovi
