// The README's quick start, run as written: the commands of the fenced blocks between its
// "quick-start" markers, in a sandbox whose HOME and data folder start empty, with the model
// server the README names served on a loopback stub. Only the program paths (the built
// programs stand in for scripts/drovi and scripts/drovi-settings, which build them first) and
// the server's address differ from what a newcomer types. The seeded sources are
// switched off before the ingest pass, which would otherwise reach the internet.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"
#include "support/text_search.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// The README's example address of another model server, which the test serves instead.
constexpr std::string_view kReadmeServerAddress = "http://192.168.1.20:8000/v1";

std::string readmeText() {
  std::ifstream file(std::string(DROVI_FIXTURES_DIR) + "/../../README.md");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The command lines of the fenced blocks between "<!-- quick-start: begin -->" and
// "<!-- quick-start: end -->", in order.
std::vector<std::string> quickStartCommands(const std::string& readme) {
  std::vector<std::string> commands;
  std::istringstream lines(readme);
  std::string line;
  bool inside = false;
  bool fenced = false;
  while (std::getline(lines, line)) {
    if (line == "<!-- quick-start: begin -->") inside = true;
    if (line == "<!-- quick-start: end -->") break;
    if (!inside) continue;
    if (line.starts_with("```")) {
      fenced = !fenced;
    } else if (fenced && !line.empty()) {
      commands.push_back(line);
    }
  }
  return commands;
}

void replaceEveryQuickStartWord(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

using test::contains;

// A forecast answer when the request asks for one (its schema names "pathways"), else a
// question profile; the usage block lets the spend be counted.
std::string quickStartModelAnswer(const StubRequest& request) {
  const JSONValue forecast = JSONValue::object(
      {{"probability", 0.2},
       {"base_rate", 0.1},
       {"quality", 0.7},
       {"judgement", "Closures have been threatened, never carried out."},
       {"drivers",
        JSONValue::array({JSONValue::object({{"direction", "up"}, {"factor", "tension"}, {"note", "drills"}})})}});
  return test::openAIChatBody(test::forecastOrProfile(request.body, forecast), 900, 120);
}

class ReadmeQuickStart : public test::CliSandbox {};

TEST_F(ReadmeQuickStart, ANewHomeReachesAStoredForecastFromTheModelServerTheReadmeNames) {
  const std::vector<std::string> commands = quickStartCommands(readmeText());
  ASSERT_FALSE(commands.empty()) << "README.md has no quick-start block";

  StubHttpServer server;
  server.onRequest("POST", "/v1/chat/completions",
                   [](const StubRequest& request) { return StubReply::json(200, quickStartModelAnswer(request)); });
  server.on("GET", "/v1/models", {StubReply::json(200, R"({"data":[{"id":"qwen3-32b"}]})")});

  std::optional<std::int64_t> asked;
  bool addressGiven = false;
  for (std::string command : commands) {
    SCOPED_TRACE(command);
    if (contains(command, kReadmeServerAddress)) addressGiven = true;
    replaceEveryQuickStartWord(command, kReadmeServerAddress, server.url("/v1"));
    replaceEveryQuickStartWord(command, "scripts/drovi-settings ", std::string(DROVI_SETTINGS_PATH) + " ");
    ASSERT_TRUE(command.starts_with("scripts/drovi ") || command.starts_with(DROVI_SETTINGS_PATH))
        << "a quick-start line the test does not know how to run";
    replaceEveryQuickStartWord(command, "scripts/drovi ", std::string(DROVI_CLI_PATH) + " ");
    if (contains(command, " ingest")) {
      // The seeded feeds and queries live on the internet.
      Store store(defaultDbPath().string());
      store.db().execute("UPDATE source SET enabled = 0");
    }
    const CliResult result = test::runProgram("/bin/sh", {"-c", command}, options());
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    if (contains(command, " ask ")) {
      const std::string prefix = "  Question ";
      const std::size_t at = result.out.find(prefix);
      ASSERT_NE(at, std::string::npos) << result.out;
      asked = std::stoll(result.out.substr(at + prefix.size()));
    }
    if (asked && contains(command, " forecast ")) {
      // The id the README forecasts is the one ask printed.
      EXPECT_TRUE(command.ends_with(" forecast " + std::to_string(*asked))) << result.out;
    }
  }
  EXPECT_TRUE(addressGiven) << "the quick start no longer names the model server's address as the test expects";
  ASSERT_TRUE(asked) << "the quick start asks no question";

  EXPECT_FALSE(server.requestsTo("POST", "/v1/chat/completions").empty());
  Store store(defaultDbPath().string());
  bool stored = false;
  for (const Forecast& row : ForecastStore(store.db(), systemClock()).forecasts(*asked, 50))
    stored = stored || row.source == "vllm";
  EXPECT_TRUE(stored) << "no forecast of question " << *asked << " from the README's model server";
  const std::optional<Question> question = QuestionStore(store.db(), systemClock()).question(*asked);
  ASSERT_TRUE(question);
  EXPECT_TRUE(question->prob) << "the pooled probability was not stored";
}

}  // namespace
}  // namespace drovi
