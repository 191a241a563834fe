// End-to-end: drovi-cli runs a subscription model tool (a script standing in for the Grok
// command-line tool at its built-in place) during `forecast`. The tool sees no key
// variable and the whole question; it runs without a terminal, so opening /dev/tty cannot
// stop it; and when the program is interrupted, terminated or hung up, neither the tool nor
// its helpers nor its working folder outlive the program. The terminal cases run under
// `script`, which gives the program a pseudo-terminal as an interactive shell would.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/providers/provider_config.h"

namespace {

namespace fs = std::filesystem;
using drovi::ProviderConfig;
using drovi::Store;
using drovi::test::CliOptions;
using drovi::test::CliResult;
using drovi::test::CliSandbox;

const char* const kScript = "/usr/bin/script";

using drovi::test::readText;

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Single-quoted for the shell that `script` starts.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether the process runs: /proc/<pid>/stat exists and its state is not zombie.
bool isRunning(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A whole panel answer and a question profile, as the tool prints them.
const std::string kForecastReply =
    R"({"structured_output":{"probability":0.7,"base_rate":0.4,"quality":0.8,"judgement":"Grok judgement",)"
    R"("drivers":[{"direction":"up","factor":"fear","note":"drills"}]}})";
const std::string kProfileReply =
    R"({"structured_output":{"patterns":[],"factors":[],"entities":["Lisbon"],"keywords":["rain"]}})";

class CliToolProcesses : public CliSandbox {
 protected:
  CliToolProcesses() {
    fs::create_directories(tmp());
    fs::create_directories(state());
    writeText(state() / "forecast.json", kForecastReply);
    writeText(state() / "profile.json", kProfileReply);
  }

  fs::path tmp() const { return temp_.file("tmp"); }
  fs::path state() const { return temp_.file("state"); }

  // Installs the tool at the Grok tool's built-in place: `body` runs first, then the tool
  // answers by the kind of request.
  void installTool(const std::string& body) {
    const fs::path tool = temp_.file(".grok/bin/grok");
    writeText(tool, "#!/bin/sh\nd=" + quoted(state().string()) + "\n" + body +
                        "\nfor a in \"$@\"; do\n"
                        "  case \"$a\" in *'\"pathways\"'*) cat \"$d/forecast.json\"; exit 0;; esac\n"
                        "done\n"
                        "cat \"$d/profile.json\"\n");
    fs::permissions(tool, fs::perms::owner_all);
  }

  // The sandbox's environment with the temporary folder inside it and `env` added.
  CliOptions toolOptions(const std::map<std::string, std::string>& env = {}) const {
    CliOptions o = options();
    o.env["TMPDIR"] = tmp().string();
    for (const auto& [name, value] : env) o.env[name] = value;
    return o;
  }

  // The question the test forecasts.
  std::int64_t questionID_ = 0;

  std::vector<std::string> forecastWords() const { return {"forecast", std::to_string(questionID_), "--db", dbPath()}; }

  // Runs `forecast ID` of the test's question in the background, directly or under `script` (a pseudo-terminal).
  std::future<CliResult> startForecast(bool terminal, const CliOptions& o) const {
    std::vector<std::string> words = forecastWords();
    if (!terminal) return std::async(std::launch::async, [words, o] { return drovi::test::runCli(words, o); });
    std::string command = "exec " + quoted(DROVI_CLI_PATH);
    for (const std::string& word : words) command += " " + quoted(word);
    return std::async(std::launch::async, [command, o] {
      return drovi::test::runProgram(kScript, {"-qec", command, "/dev/null"}, o);
    });
  }

  // Waits until the tool has written `file` (whole: it is moved into place), or the run
  // has ended without it. The long limit only guards against a hung run.
  bool waitForFile(const fs::path& file, std::future<CliResult>& run) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(file)) {
      if (run.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return fs::exists(file);
      if (std::chrono::steady_clock::now() > limit) return false;
    }
    return true;
  }

  // Nothing of the run's tools is left in the temporary folder.
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp())) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(CliToolProcesses, TheToolGetsNoKeyVariableAndTheWholeQuestion) {
  useFirstRunDb();
  // Only the Grok tool may answer; every other provider stays off, and one more, never
  // enabled, names a variable of the owner's choosing as its key.
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  for (ProviderConfig& p : list) p.enabled = p.id == "grok-sub";
  ProviderConfig gateway = list[2];
  gateway.id = "gateway";
  gateway.name = "Gateway";
  gateway.keyEnvironmentVariable = "MY_GATEWAY_TOKEN";
  list.push_back(gateway);
  saveProviders(list);
  questionID_ = addQuestion("Will it rain in Lisbon before July?");
  {
    // The program's writes drop a NUL; a row written before they did (here by SQL) holds one.
    Store store(dbPath());
    store.db().execute("UPDATE question SET text = 'Will it rain' || char(0) || ' in Lisbon before July?' WHERE id = ?",
                       {questionID_});
  }
  installTool("printf '%s\\0' \"$@\" > \"$d/args.$$\"\nenv > \"$d/env.$$\"\ncat > \"$d/stdin.$$\"");

  const CliResult r = drovi::test::runCli(forecastWords(), toolOptions({{"MY_GATEWAY_TOKEN", "gateway-secret"},
                                                                        {"XAI_API_KEY", "xai-secret"},
                                                                        {"ANTHROPIC_API_KEY", "anthropic-secret"},
                                                                        {"FRED_API_KEY", "fred-secret"},
                                                                        {"DROVI_KEPT", "kept"}}));
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;

  int calls = 0;
  bool sawForecast = false;
  for (const auto& entry : fs::directory_iterator(state())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("args.", 0) != 0) continue;
    ++calls;
    const std::string id = name.substr(5);
    const std::string env = readText(state() / ("env." + id));
    for (const char* secret : {"gateway-secret", "xai-secret", "anthropic-secret", "fred-secret"}) {
      EXPECT_EQ(env.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(env.find("DROVI_KEPT=kept\n"), std::string::npos);
    EXPECT_EQ(readText(state() / ("stdin." + id)), "");

    std::vector<std::string> args;
    const std::string raw = readText(entry.path());
    for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(raw.substr(start, end - start));
    }
    ASSERT_GE(args.size(), 2u);
    if (args[1].find("YOUR SEAT ON THE PANEL") == std::string::npos) continue;
    // The panel's request: the question whole, with the NUL shown, then the seat, the
    // dossier and the closing instruction.
    sawForecast = true;
    const std::string& prompt = args[1];
    const size_t question = prompt.find("QUESTION\nWill it rain\uFFFD in Lisbon before July?\n");
    EXPECT_NE(question, std::string::npos) << prompt.substr(0, 600);
    EXPECT_LT(question, prompt.find("YOUR SEAT ON THE PANEL"));
    EXPECT_LT(prompt.find("YOUR SEAT ON THE PANEL"), prompt.find("\nDOSSIER\n"));
    EXPECT_NE(prompt.find("Never reply with a plan or a promise to look something up."), std::string::npos);
    EXPECT_EQ(prompt.rfind("Never reply with a plan or a promise to look something up."),
              prompt.size() - std::string("Never reply with a plan or a promise to look something up.").size());
  }
  EXPECT_GE(calls, 2);
  EXPECT_TRUE(sawForecast);
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(CliToolProcesses, ASignalToTheProgramEndsTheToolItsHelpersAndItsFolder) {
  useFirstRunDb();
  questionID_ = addQuestion("Will the strait close before July?");
  // The tool notes its helper (which ignores SIGTERM), itself, the program, the program's
  // process group and its terminal, and its working folder; then it waits.
  installTool(
      "read -r pid comm st ppid pgrp session tty rest < /proc/$PPID/stat\n"
      "(trap '' TERM; exec sleep 300) </dev/null >/dev/null 2>&1 &\n"
      "echo \"$! $$ $PPID $pgrp $tty $(pwd)\" > \"$d/running.tmp\"\n"
      "mv \"$d/running.tmp\" \"$d/running\"\n"
      "sleep 300");

  enum class Target { Program, Group };  // SIGTERM/SIGHUP to the program; Ctrl-C to its group
  struct Case {
    const char* name;
    bool terminal;
    int signal;
    Target target;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", false, SIGTERM, Target::Program},
      {"Ctrl-C", false, SIGINT, Target::Group},
      {"a hang-up", false, SIGHUP, Target::Program},
      {"Ctrl-C at a terminal", true, SIGINT, Target::Group},
      {"SIGTERM at a terminal", true, SIGTERM, Target::Program},
  };
  ASSERT_EQ(::access(kScript, X_OK), 0) << kScript << " (bsdutils) is missing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state() / "running");
    std::future<CliResult> run = startForecast(c.terminal, toolOptions());
    ASSERT_TRUE(waitForFile(state() / "running", run)) << run.get().out;

    std::istringstream fields(readText(state() / "running"));
    std::string helper, tool, program, group, tty, folder;
    fields >> helper >> tool >> program >> group >> tty >> folder;
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::exists(folder));
    // Under `script` the program has a controlling terminal, as in an interactive shell;
    // started directly it has none, whether or not the tests run at a terminal.
    EXPECT_EQ(tty != "0", c.terminal) << tty;

    ASSERT_EQ(::kill(c.target == Target::Group ? -std::stoi(group) : std::stoi(program), c.signal), 0);
    const CliResult r = run.get();
    // The program ends with the signal's own status (a shell shows 128 + its number).
    if (c.terminal) {
      EXPECT_EQ(r.exitStatus, 128 + c.signal) << r.out << r.err;
    } else {
      EXPECT_EQ(r.signal, c.signal) << r.out << r.err;
    }
    EXPECT_FALSE(r.timedOut);

    // The program sent SIGKILL before it ended; the kernel may still be finishing them (a
    // minute at most: a net against a survivor, not a timing check).
    for (int i = 0; i < 3000 && (isRunning(tool) || isRunning(helper)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(isRunning(tool)) << "the tool " << tool;
    EXPECT_FALSE(isRunning(helper)) << "its helper " << helper;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(leftInTmp().empty());
  }
}

TEST_F(CliToolProcesses, AToolThatOpensTheTerminalDoesNotStopTheProgram) {
  ASSERT_EQ(::access(kScript, X_OK), 0) << kScript << " (bsdutils) is missing";
  useFirstRunDb();
  questionID_ = addQuestion("Will the strait close before July?");
  // Reading the terminal from outside its foreground group would stop the tool; without a
  // terminal the open fails and the tool answers.
  installTool(
      "if (exec 3</dev/tty && read -r line <&3) 2>/dev/null; then echo read >> \"$d/tty\"; "
      "else echo none >> \"$d/tty\"; fi");

  std::future<CliResult> run = startForecast(true, toolOptions());
  const CliResult r = run.get();
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.out.find("grok-sub"), std::string::npos) << r.out;
  const std::string seen = readText(state() / "tty");
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.find("read"), std::string::npos) << seen;
}

}  // namespace
