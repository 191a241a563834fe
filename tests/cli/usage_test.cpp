#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli/commands.h"
#include "cli_fixture.h"

namespace {

using drovi::cli::Command;
using drovi::cli::commandTable;
using drovi::test::CliResult;
using drovi::test::CliSandbox;

// Run in the sandbox: even the usage path works out the default database path first.
class CliUsage : public CliSandbox {};

TEST_F(CliUsage, NoWordsPrintsTheUsageWithItsLayout) {
  const CliResult run = CliSandbox::run({});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_EQ(run.out.rfind("drovi-cli [--db PATH] COMMAND\n\n", 0), 0u);
  // Short synopses are padded to 27 characters; long ones get two blanks.
  EXPECT_NE(run.out.find("\n  stats                      counts of everything in the database\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n  setup [--apply] [--exchange] [--brief [PATH]]  what this machine has"),
            std::string::npos);
  EXPECT_NE(run.out.find("\n  distil MODULE [TOPIC] [TARGET\u2026]  distil practitioners'"), std::string::npos);
  EXPECT_NE(run.out.find("\n  use-embedding MODEL|apple  set the embedding model"), std::string::npos);
  const std::string tail =
      "\n\nKeys are read from XAI_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY,\n"
      "then from the keychain entries the app saves.\n";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  // An entry for each command the table lists, between the first blank line and the closing
  // lines.
  size_t entries = 0;
  for (size_t pos = 0; (pos = run.out.find("\n  ", pos)) != std::string::npos; ++pos) ++entries;
  const auto listed = std::ranges::count_if(commandTable(), [](const Command& command) { return !command.unlisted; });
  EXPECT_EQ(entries, static_cast<size_t>(listed));
}

}  // namespace
