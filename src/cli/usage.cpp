#include "usage.h"

#include <string>

#include "commands.h"

namespace drovi::cli {

namespace {

// Width of a synopsis in characters; every synopsis is ASCII but for the ellipsis (3 bytes, 1 character).
size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

// One line per command the usage text lists, in the table's order: the synopsis padded to 27
// characters (two blanks after a longer one), then the description.
std::string buildUsage() {
  constexpr size_t synopsisWidth = 27;
  std::string text = "drovi-cli [--db PATH] COMMAND\n\n";
  for (const Command& command : commandTable()) {
    if (command.unlisted) continue;
    std::string synopsis(command.listedAs);
    if (synopsis.empty()) {
      synopsis = command.word;
      if (!command.operands.empty()) synopsis += " " + std::string(command.operands);
    }
    const size_t width = displayWidth(synopsis);
    text += "  " + synopsis;
    text += width >= synopsisWidth - 1 ? std::string(2, ' ') : std::string(synopsisWidth - width, ' ');
    text += std::string(command.summary) + "\n";
  }
  text += "\nKeys are read from XAI_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY,\n";
  text += "then from the keychain entries the app saves.";
  return text;
}

}  // namespace

const std::string& usageText() {
  static const std::string text = buildUsage();
  return text;
}

std::string commandHelp(const Command& command) {
  return usageLine(command) + "\n" + std::string(command.summary) + "\n\"drovi-cli --help\" lists every command.";
}

}  // namespace drovi::cli
