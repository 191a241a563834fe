// drovi-dashboard as a process: the lines it prints once it listens, the dashboard served
// over loopback while it runs, SIGTERM and SIGINT ending it with status 0, a busy port
// refused with "Failed: ", and command lines it does not read refused with status 2.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/records/engine_settings.h"
#include "support/loopback_client.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::CliProcess;
using test::CliResult;

constexpr const char* kDashboardLine = "  Dashboard: http://127.0.0.1:";

class DashboardProgram : public test::CliSandbox {
 protected:
  test::CliOptions dashboardOptions() const {
    test::CliOptions result = options();
    result.program = DROVI_DASHBOARD_PATH;
    return result;
  }

  // The lines up to and including the key line; the log lines before them are passed over.
  struct Started {
    std::uint16_t port = 0;
    std::string key;
    std::vector<std::string> network;  // the "  Network: " lines, when asked
  };
  static std::optional<Started> readStart(CliProcess& process, bool network) {
    Started started;
    for (;;) {
      const std::optional<std::string> line = process.readLine();
      if (!line) return std::nullopt;
      if (line->rfind(kDashboardLine, 0) != 0) continue;
      const std::string rest = line->substr(std::string(kDashboardLine).size());
      if (rest.empty() || rest.back() != '/') return std::nullopt;
      started.port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.size() - 1)));
      break;
    }
    const std::optional<std::string> keyLine = process.readLine();
    if (!keyLine || keyLine->rfind("  Key: ", 0) != 0) return std::nullopt;
    started.key = keyLine->substr(7);
    if (network) {
      // The network lines come in the same write as the first two.
      std::string pending = process.readAvailable();
      std::size_t start = 0;
      while (start < pending.size()) {
        const std::size_t end = pending.find('\n', start);
        if (end == std::string::npos) break;
        started.network.push_back(pending.substr(start, end - start));
        start = end + 1;
      }
    }
    return started;
  }
};

TEST_F(DashboardProgram, ServesTheDashboardUntilTerminatedThenEndsWithStatusZero) {
  useFirstRunDb();
  for (const int sig : {SIGTERM, SIGINT}) {
    CliProcess dashboard({"--db", dbPath(), "--port", "0"}, dashboardOptions());
    const std::optional<Started> started = readStart(dashboard, false);
    ASSERT_TRUE(started) << dashboard.wait().err;
    ASSERT_NE(started->port, 0);
    EXPECT_EQ(started->key.size(), 20u);
    EXPECT_EQ(started->key.find_first_not_of("0123456789abcdef"), std::string::npos) << started->key;

    const test::LoopbackReply page = test::loopbackRequest(started->port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.head;
    const test::LoopbackReply graph = test::loopbackRequest(started->port, "GET", "/api/graph");
    EXPECT_EQ(graph.status, 200);
    EXPECT_FALSE(JSONValue::parse(graph.body)["nodes"].arrayValue().empty()) << graph.body.substr(0, 200);
    // A second Host header (the client sends "127.0.0.1" first) names no one host: the key is asked.
    const test::LoopbackReply foreign =
        test::loopbackRequest(started->port, "GET", "/api/graph", {{"Host", "evil.example"}});
    EXPECT_EQ(foreign.status, 401);
    EXPECT_NE(foreign.body.find("this viewer needs its key"), std::string::npos) << foreign.body;
    EXPECT_EQ(test::loopbackRequest(started->port, "GET", "/api/graph?key=" + started->key, {{"Host", "evil.example"}})
                  .status,
              200);

    const test::LoopbackReply admin = test::loopbackRequest(started->port, "GET", "/api/admin");
    EXPECT_EQ(admin.body, "{\"ok\":true}");
    // Its log line (the map preparation may log lines of its own meanwhile).
    bool logged = false;
    while (const std::optional<std::string> line = dashboard.readLine()) {
      if (*line == "  \u00b7 The dashboard asked for the admin window; this host has none") {
        logged = true;
        break;
      }
    }
    EXPECT_TRUE(logged);

    ASSERT_EQ(::kill(dashboard.pid(), sig), 0);
    const CliResult ended = dashboard.wait();
    EXPECT_EQ(ended.signal, 0) << "ended by signal " << ended.signal;
    EXPECT_EQ(ended.exitStatus, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
  }
}

// SIGTERM while the start-up still prepares the database (the local embedding server holds
// the first embedding the new model is asked for until the signal has been sent): the
// preparation stops there,
// asking the server nothing more, no dashboard is served, and the program closes the
// database and ends with status 0.
TEST_F(DashboardProgram, TerminatedWhilePreparingEndsWithStatusZero) {
  useFirstRunDb();
  {
    Store store(dbPath());
    EngineSettings settings = EngineSettings::fromText(SettingsStore(store.db()).get("settings").value_or("{}"));
    settings.embeddingModel = "nomic-embed-text";
    SettingsStore(store.db()).set("settings", settings.text());
  }
  std::mutex lock;
  std::condition_variable changed;
  bool arrived = false;
  bool released = false;
  test::StubHttpServer ollama;
  ollama.on("GET", "/api/tags", {test::StubReply::json(200, R"({"models":[{"name":"nomic-embed-text"}]})")});
  ollama.onRequest("POST", "/api/embed", [&](const test::StubRequest&) {
    std::unique_lock<std::mutex> guard(lock);
    arrived = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(120), [&] { return released; });
    return test::StubReply::json(400, R"({"error":"refused"})");
  });

  test::CliOptions sandbox = dashboardOptions();
  sandbox.env["DROVI_OLLAMA_URL"] = ollama.baseURL();
  CliProcess dashboard({"--db", dbPath(), "--port", "0"}, sandbox);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(120), [&] { return arrived; }));
  }
  // The embedding request stays held: the stop must abort it. Releasing it here would race the
  // signal, and a preparation that saw its answer before the stop would go on to its next step.
  ASSERT_EQ(::kill(dashboard.pid(), SIGTERM), 0);
  const CliResult ended = dashboard.wait();
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  EXPECT_EQ(ended.signal, 0) << "ended by signal " << ended.signal << "\n" << ended.out;
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  EXPECT_EQ(ended.out.find(kDashboardLine), std::string::npos) << ended.out;
  EXPECT_EQ(ollama.requestsTo("POST", "/api/embed").size(), 1u) << ended.out;
}

TEST_F(DashboardProgram, ASecondDashboardOnTheSamePortFailsWithStatusOne) {
  useFirstRunDb();
  CliProcess first({"--db", dbPath(), "--port", "0"}, dashboardOptions());
  const std::optional<Started> started = readStart(first, false);
  ASSERT_TRUE(started) << first.wait().err;

  CliProcess second({"--db", dbPath(), "--port", std::to_string(started->port)}, dashboardOptions());
  const CliResult refused = second.wait();
  EXPECT_EQ(refused.exitStatus, 1);
  // The failure names the port and how to take a free one.
  EXPECT_EQ(refused.err, "Failed: port " + std::to_string(started->port) +
                             " is in use (bind: Address already in use); --port 0 picks a free one\n");
  EXPECT_EQ(refused.out.find("  Dashboard: "), std::string::npos) << refused.out;

  EXPECT_EQ(test::loopbackRequest(started->port, "GET", "/").status, 200);  // the first goes on
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait().exitStatus, 0);
}

TEST_F(DashboardProgram, WithNetworkPrintsOneLinePerNetworkAddress) {
  useFirstRunDb();
  CliProcess dashboard({"--network", "--port", "0", "--db", dbPath()}, dashboardOptions());
  const std::optional<Started> started = readStart(dashboard, true);
  ASSERT_TRUE(started) << dashboard.wait().err;
  const std::string ending = ":" + std::to_string(started->port) + "/?key=" + started->key;
  for (const std::string& line : started->network) {
    EXPECT_EQ(line.rfind("  Network: http://", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(ending)) << line;
  }
  EXPECT_EQ(test::loopbackRequest(started->port, "GET", "/api/spheres").status, 200);
  ::kill(dashboard.pid(), SIGTERM);
  EXPECT_EQ(dashboard.wait().exitStatus, 0);
}

TEST_F(DashboardProgram, RefusesCommandLinesItDoesNotRead) {
  struct Case {
    std::vector<std::string> args;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {{"--port"}, "--port must be followed by a port number from 0 to 65535."},
      {{"--port", "x"}, "--port must be followed by a port number from 0 to 65535."},
      {{"--port", "65536"}, "--port must be followed by a port number from 0 to 65535."},
      {{"--port", "-1"}, "--port must be followed by a port number from 0 to 65535."},
      {{"--port", "1", "--port", "2"}, "Unknown argument: --port"},
      {{"--db"}, "--db must be followed by the path of the database, and given once."},
      {{"--db", "a.sqlite", "--db", "b.sqlite"}, "--db must be followed by the path of the database, and given once."},
      {{"serve"}, "Unknown argument: serve"},
      {{"--verbose"}, "Unknown argument: --verbose"},
      // Words and options are rows of the program's table alone: one it lacks is refused.
      {{"version"}, "Unknown argument: version"},
      {{"--version"}, "Unknown argument: --version"},
  };
  test::CliOptions sandbox = dashboardOptions();
  for (const Case& c : cases) {
    const CliResult result = test::runProgram(DROVI_DASHBOARD_PATH, c.args, sandbox);
    EXPECT_EQ(result.exitStatus, 2) << c.args.front();
    EXPECT_EQ(result.err.rfind(std::string(c.problem) + "\nUsage: drovi-dashboard", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(defaultDbPath())) << "a refused command line opened the database";

  const CliResult help = test::runProgram(DROVI_DASHBOARD_PATH, {"--help"}, sandbox);
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out.rfind("Usage: drovi-dashboard [--db PATH] [--port N] [--network]\n", 0), 0u) << help.out;

  const CliResult noFolder =
      test::runProgram(DROVI_DASHBOARD_PATH, {"--db", (temp_.path() / "missing" / "x.sqlite").string()}, sandbox);
  EXPECT_EQ(noFolder.exitStatus, 1);
  EXPECT_EQ(noFolder.err.rfind("Failed: Cannot open the database at ", 0), 0u) << noFolder.err;
}

}  // namespace
}  // namespace drovi
