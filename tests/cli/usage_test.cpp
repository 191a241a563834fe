#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct RunResult {
  int status = -1;
  std::string out;
};

RunResult runCli(const std::string& args) {
  RunResult result;
  const std::string command = std::string(DROVI_CLI_PATH) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

TEST(CliUsage, NoWordsPrintsTheUsageWithItsLayout) {
  const RunResult run = runCli("");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.rfind("drovi-cli [--db PATH] COMMAND\n\n", 0), 0u);
  // Short synopses are padded to 27 characters; long ones get two blanks.
  EXPECT_NE(run.out.find("\n  stats                      counts of everything in the database\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n  setup [--apply] [--exchange] [--brief [PATH]]  what this Mac has"), std::string::npos);
  EXPECT_NE(run.out.find("\n  distil MODULE [TOPIC] [TARGET\u2026]  distil practitioners'"), std::string::npos);
  EXPECT_NE(run.out.find("\n  use-embedding MODEL|apple  set the embedding model"), std::string::npos);
  const std::string tail =
      "\n\nKeys are read from XAI_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY,\n"
      "then from the keychain entries the app saves.\n";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  // 48 entries between the first blank line and the closing lines.
  size_t entries = 0;
  for (size_t pos = 0; (pos = run.out.find("\n  ", pos)) != std::string::npos; ++pos) ++entries;
  EXPECT_EQ(entries, 48u);
}

}  // namespace
