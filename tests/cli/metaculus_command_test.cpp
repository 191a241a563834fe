// End-to-end `metaculus` of drovi-cli on a temporary database, against the stub of the
// forecasting site and a cloud member (the Grok command-line tool, a script in the
// sandbox's home): one round over a tournament with a new yes/no question, one the account
// forecast by hand, an unknown type, a discrete question without a usable scale and a
// multiple-choice one, plus a local question past its deadline that the site resolved.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/records/question.h"
#include "support/site_distribution_check.h"
#include "support/stub_metaculus.h"
#include "support/text_search.h"

namespace {

using drovi::Forecast;
using drovi::JSONValue;
using drovi::NewQuestion;
using drovi::Question;
using drovi::QuestionStatus;
using drovi::SettingsStore;
using drovi::Store;
using drovi::test::CliOptions;
using drovi::test::CliProcess;
using drovi::test::CliResult;
using drovi::test::CliSandbox;
using drovi::test::SiteRequest;
using drovi::test::StubMetaculus;
using drovi::test::StubReply;
using SiteLines = std::vector<std::string>;

const std::string kCliSiteToken = "cli-site-token-0b7d21e94c";

using drovi::test::contains;

// One post of the listing, open, with extra members of its question.
JSONValue listedPost(std::int64_t postID, std::int64_t questionID, const std::string& title, const std::string& type,
                     const std::map<std::string, JSONValue>& extra = {}) {
  JSONValue question = JSONValue::object({{"id", JSONValue(questionID)},
                                          {"title", JSONValue(title)},
                                          {"type", JSONValue(type)},
                                          {"status", JSONValue("open")},
                                          {"resolution_criteria", JSONValue("As the site says.")},
                                          {"scheduled_resolve_time", JSONValue("2030-06-30T00:00:00Z")}});
  for (const auto& entry : extra) question.set(entry.first, entry.second);
  return JSONValue::object({{"id", JSONValue(postID)}, {"question", question}});
}

// A forecast answer of the cloud member (its schema names "pathways").
std::string memberForecast() {
  return JSONValue::object(
             {{"probability", 0.7},
              {"base_rate", 0.4},
              {"quality", 0.8},
              {"judgement", "Talks are stalling"},
              {"drivers",
               JSONValue::array({JSONValue::object({{"direction", "up"}, {"factor", "fear"}, {"note", "drills"}})})}})
      .text();
}

// Ends a drovi-cli process (its whole group, SIGKILL) at the first post the site accepts on
// a chosen path, before the site's answer goes out. The site's thread waits for the process
// to be named, so no moment is missed however early the post comes.
class KillAtPost {
 public:
  explicit KillAtPost(std::string sitePath) : sitePath_(std::move(sitePath)) {}
  void name(pid_t pid) {
    std::lock_guard<std::mutex> guard(lock_);
    pid_ = pid;
    named_.notify_all();
  }
  // On the site's thread.
  void accepted(const std::string& sitePath) {
    if (sitePath != sitePath_) return;
    std::unique_lock<std::mutex> guard(lock_);
    named_.wait_for(guard, std::chrono::seconds(120), [this] { return pid_ > 0; });
    if (pid_ > 0 && !fired_) ::kill(-pid_, SIGKILL);
    fired_ = true;
  }
  bool fired() {
    std::lock_guard<std::mutex> guard(lock_);
    return fired_;
  }

 private:
  const std::string sitePath_;
  std::mutex lock_;
  std::condition_variable named_;
  pid_t pid_ = 0;
  bool fired_ = false;
};

class CliMetaculusCommand : public CliSandbox {
 protected:
  CliMetaculusCommand() {
    useFirstRunDb();
    // The Grok tool at its built-in place: a forecast answer for forecast requests, an empty
    // profile for the rest.
    const std::filesystem::path tool = temp_.file(".grok/bin/grok");
    std::filesystem::create_directories(tool.parent_path());
    save(temp_.file("grok-forecast.json"),
         JSONValue::object({{"structured_output", JSONValue::parse(memberForecast())}}).text());
    save(temp_.file("grok-other.json"), JSONValue::object({{"structured_output", JSONValue::object({})}}).text());
    save(tool,
         "#!/bin/sh\n"
         "for a in \"$@\"; do\n"
         "  case \"$a\" in *'\"pathways\"'*)\n"
         "    echo forecast >> '" +
             temp_.file("grok-forecasts").string() +
             "'\n"
             "    cat '" +
             temp_.file("grok-forecast.json").string() +
             "'; exit 0;;\n"
             "  *'The option, exactly as listed.'*)\n"
             "    if [ -f '" +
             temp_.file("grok-choice.json").string() + "' ]; then cat '" + temp_.file("grok-choice.json").string() +
             "'; exit 0; fi;;\n"
             "  esac\n"
             "done\n"
             "cat '" +
             temp_.file("grok-other.json").string() + "'\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    site_.checkDistributionsWith(drovi::test::siteDistributionCheck());

    site_.setPosts(
        "T",
        {listedPost(41, 141, "Will the strait close before July?", "binary"),
         listedPost(42, 142, "Forecast by hand", "binary",
                    {{"my_forecasts", JSONValue::object({{"latest", JSONValue::object({{"probability_yes", 0.3}})}})}}),
         listedPost(43, 143, "When will it happen?", "date"),
         listedPost(
             44, 144, "How many launches?", "discrete",
             {{"scaling", JSONValue::object({{"range_min", 0}, {"range_max", 10}, {"inbound_outcome_count", 0}})}}),
         listedPost(45, 145, "Which party wins?", "multiple_choice",
                    {{"options", JSONValue::array({"Red", "Blue"})}})});
    // The post of a local question past its deadline, which the site resolved.
    site_.setPost(listedPost(50, 150, "Did the summit take place?", "binary"));
    site_.setResolution(50, "Yes");
  }

  // From now on a multiple-choice request gets option probabilities for "Red" and "Blue".
  void answerChoices() const {
    save(
        temp_.file("grok-choice.json"),
        JSONValue::object({{"structured_output", JSONValue::parse(R"({"reasoning": "A close race.", "probabilities": [)"
                                                                  R"({"option": "Red", "probability": 0.6},)"
                                                                  R"({"option": "Blue", "probability": 0.4}]})")}})
            .text());
  }

  static void save(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // A local question of the site, past its deadline, on post 50.
  std::int64_t pastDeadlineQuestion() const {
    Store store(dbPath());
    NewQuestion q;
    q.text = "Did the summit take place?";
    q.origin = "metaculus";
    q.externalID = "150";
    q.externalURL = "https://www.metaculus.com/questions/50/";
    q.deadline = 1'700'000'000.0;
    return drovi::QuestionStore(store.db(), drovi::systemClock()).upsertQuestion(q).id;
  }

  CliResult metaculus(const std::vector<std::string>& operands, bool withToken = true) const {
    std::map<std::string, std::string> env = {{"DROVI_METACULUS_URL", site_.baseURL()}};
    if (withToken) env["METACULUS_TOKEN"] = kCliSiteToken;
    return runOnDb(words("metaculus", operands), env);
  }

  // A round as a process of its own, to be ended from outside.
  std::unique_ptr<CliProcess> startMetaculus(const std::string& tournament) const {
    CliOptions changed = options();
    changed.env["DROVI_METACULUS_URL"] = site_.baseURL();
    changed.env["METACULUS_TOKEN"] = kCliSiteToken;
    return std::make_unique<CliProcess>(std::vector<std::string>{"metaculus", tournament, "--db", dbPath()}, changed);
  }

  // The forecast requests the cloud member has answered so far.
  std::size_t memberForecasts() const {
    std::ifstream file(temp_.file("grok-forecasts"));
    std::size_t lines = 0;
    for (std::string line; std::getline(file, line);) ++lines;
    return lines;
  }

  std::size_t posts(const std::string& path) const { return site_.requestsTo("POST", path).size(); }
  // Every request carried the token in its Authorization header alone.
  void expectTokenOnlyInTheHeader() const {
    for (const SiteRequest& request : site_.requests()) {
      EXPECT_EQ(request.authorization, "Token " + kCliSiteToken) << request.path;
      EXPECT_FALSE(contains(request.path + "?" + request.query, kCliSiteToken)) << request.path;
      EXPECT_FALSE(contains(request.body, kCliSiteToken)) << request.path;
    }
  }

  // Whether the token appears in the database's files.
  bool tokenStored() const {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream file(dbPath() + suffix, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (contains(bytes, kCliSiteToken)) return true;
    }
    return false;
  }

  StubMetaculus site_{kCliSiteToken};
};

TEST_F(CliMetaculusCommand, OneRoundOverATournament) {
  const std::int64_t past = pastDeadlineQuestion();

  const CliResult r = metaculus({"T"});
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  const std::string failure =
      "Which party wins?: The model's answer could not be used: the panel gave no usable option probabilities";
  EXPECT_EQ(reportLines(r.out), (SiteLines{"  5 open, 1 forecast, 1 resolved, 2 skipped", "  failed: " + failure}));

  Store store(dbPath());
  const std::optional<std::int64_t> localID =
      drovi::QuestionStore(store.db(), drovi::systemClock()).questionID("metaculus", "141");
  ASSERT_TRUE(localID);
  const std::optional<Question> local = drovi::QuestionStore(store.db(), drovi::systemClock()).question(*localID);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->externalURL.ends_with("/questions/41/")) << local->externalURL;
  const std::vector<Forecast> rows = drovi::ForecastStore(store.db(), drovi::systemClock()).forecasts(*localID, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].source, "ensemble");
  EXPECT_EQ(rows[1].source, "grok-sub");
  EXPECT_EQ(rows[1].runID, rows[0].runID);

  char percent[16];
  std::snprintf(percent, sizeof percent, "%.0f", std::min(0.99, std::max(0.01, rows[0].probability)) * 100);
  const SiteLines log = logLines(r.out);
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                std::string("Metaculus (T): forecast ") + percent + "% on \"Will the strait close before July?\""),
      log.end())
      << r.out;
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Metaculus: 1 forecast, 1 resolved, 5 open, 2 skipped (not yes/no); " + failure),
            log.end())
      << r.out;

  EXPECT_EQ(posts("/questions/forecast/"), 1u);
  EXPECT_EQ(posts("/comments/create/"), 1u);
  EXPECT_TRUE(site_.refusals().empty());
  ASSERT_EQ(site_.forecasts().size(), 1u);
  ASSERT_EQ(site_.comments().size(), 1u);
  const JSONValue comment = site_.comments()[0];
  EXPECT_EQ(comment["on_post"], JSONValue(41));
  EXPECT_TRUE(contains(comment.text(), "Talks are stalling")) << comment.text();

  EXPECT_EQ(SettingsStore(store.db()).get("metaculus.done.141"), "commented");
  EXPECT_EQ(SettingsStore(store.db()).get("metaculus.done.142"), "before");
  EXPECT_EQ(SettingsStore(store.db()).get("metaculus.skipped.143"), "date");
  EXPECT_EQ(SettingsStore(store.db()).get("metaculus.skipped.144"), "discrete");
  EXPECT_FALSE(SettingsStore(store.db()).get("metaculus.done.145"));
  EXPECT_EQ(drovi::QuestionStore(store.db(), drovi::systemClock()).question(past)->status, QuestionStatus::Yes);

  EXPECT_FALSE(contains(r.out, kCliSiteToken));
  EXPECT_FALSE(contains(r.err, kCliSiteToken));
  EXPECT_FALSE(tokenStored());
  expectTokenOnlyInTheHeader();

  // The next round posts nothing and asks no model; the multiple-choice question fails again.
  site_.clearRequests();
  const CliResult again = metaculus({"T"});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(reportLines(again.out), (SiteLines{"  5 open, 0 forecast, 0 resolved, 0 skipped", "  failed: " + failure}));
  EXPECT_EQ(posts("/questions/forecast/"), 0u);
  EXPECT_EQ(posts("/comments/create/"), 0u);
  EXPECT_EQ(drovi::ForecastStore(store.db(), drovi::systemClock()).forecasts(*localID, 10).size(), 2u);
}

TEST_F(CliMetaculusCommand, WithoutATokenOrATournamentNothingIsSent) {
  const CliResult noToken = metaculus({"T"}, false);
  ASSERT_EQ(noToken.exitStatus, 0) << noToken.err;
  EXPECT_EQ(reportLines(noToken.out), (SiteLines{"  0 open, 0 forecast, 0 resolved, 0 skipped"}));
  // No operand: the settings' tournaments, none by default.
  const CliResult noTournament = metaculus({});
  ASSERT_EQ(noTournament.exitStatus, 0) << noTournament.err;
  EXPECT_EQ(reportLines(noTournament.out), (SiteLines{"  0 open, 0 forecast, 0 resolved, 0 skipped"}));
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(CliMetaculusCommand, RefusedPostsAreTriedAgainInLaterRounds) {
  site_.setPosts("T", {listedPost(41, 141, "Will the strait close before July?", "binary")});

  // The forecast is refused: a failure line, no marker, the panel's rows stay.
  site_.refuseNextForecast();
  const CliResult refused = metaculus({"T"});
  ASSERT_EQ(refused.exitStatus, 0) << refused.err;
  const SiteLines first = reportLines(refused.out);
  ASSERT_EQ(first.size(), 2u) << refused.out;
  EXPECT_EQ(first[0], "  1 open, 0 forecast, 0 resolved, 0 skipped");
  EXPECT_EQ(first[1].rfind("  failed: Will the strait close before July?: ", 0), 0u) << first[1];
  EXPECT_TRUE(contains(first[1], "400")) << first[1];
  Store store(dbPath());
  // Refused, so nothing is on the site: as good as no mark.
  EXPECT_EQ(SettingsStore(store.db()).get("metaculus.done.141"), "not posted");
  const std::size_t asked = memberForecasts();
  EXPECT_GT(asked, 0u);

  // The next round asks the panel again and posts; the comment is refused this time.
  site_.refuseNextComment();
  const CliResult posted = metaculus({"T"});
  ASSERT_EQ(posted.exitStatus, 0) << posted.err;
  EXPECT_EQ(reportLines(posted.out), (SiteLines{"  1 open, 1 forecast, 0 resolved, 0 skipped"}));
  EXPECT_GT(memberForecasts(), asked);
  const SiteLines log = logLines(posted.out);
  const auto failed = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("Metaculus: the comment on \"Will the strait close before July?\" failed (", 0) == 0;
  });
  ASSERT_NE(failed, log.end()) << posted.out;
  EXPECT_TRUE(failed->ends_with("); trying again next round")) << *failed;
  const std::optional<std::int64_t> localID =
      drovi::QuestionStore(store.db(), drovi::systemClock()).questionID("metaculus", "141");
  ASSERT_TRUE(localID);
  const std::string runID = drovi::ForecastStore(store.db(), drovi::systemClock()).forecasts(*localID, 1).front().runID;
  EXPECT_EQ(SettingsStore(store.db()).get("metaculus.done.141"), "forecast:" + runID);
  EXPECT_EQ(site_.forecasts().size(), 1u);
  EXPECT_TRUE(site_.comments().empty());

  // The round after posts the owed comment without asking the panel.
  const std::size_t before = memberForecasts();
  const CliResult commented = metaculus({"T"});
  ASSERT_EQ(commented.exitStatus, 0) << commented.err;
  EXPECT_EQ(reportLines(commented.out), (SiteLines{"  1 open, 0 forecast, 0 resolved, 0 skipped"}));
  EXPECT_EQ(memberForecasts(), before);
  ASSERT_EQ(site_.comments().size(), 1u);
  EXPECT_TRUE(contains(site_.comments()[0]["text"].stringValue().value_or(""), "Talks are stalling"));
  EXPECT_EQ(SettingsStore(store.db()).get("metaculus.done.141"), "commented");
  EXPECT_EQ(site_.forecasts().size(), 1u);
}

// A round killed (SIGKILL) the moment the site accepted one of its posts, before the program
// heard back, then two whole rounds: neither the forecast nor the comment reaches the site a
// second time, and the comment is not lost. The forecast holds through its mark "posting:"
// and the listing, which shows the account's latest forecast, so the next round sends its
// comment; the comment holds through its mark, stored before it is sent, which the next
// round reports once as a comment that may not have arrived.
TEST_F(CliMetaculusCommand, ARoundKilledAroundItsPostsSendsNothingTwice) {
  struct Case {
    std::string killedAt;    // the site path whose acceptance ends the round
    std::int64_t question;   // the site question (post = question - 100)
    std::size_t comments;    // comments the site holds at the end
    std::string mark;        // "metaculus.done.<id>" at the end
    bool mayNotHaveArrived;  // the next round logs it
  };
  const std::vector<Case> cases = {
      {"/questions/forecast/", 146, 1, "commented", false},
      {"/comments/create/", 147, 1, "comment unconfirmed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.killedAt);
    const std::string tournament = "K" + std::to_string(c.question);
    const std::string title = "Will the strait close before July? (" + std::to_string(c.question) + ")";
    site_.setPosts(tournament, {listedPost(c.question - 100, c.question, title, "binary")});
    KillAtPost killer(c.killedAt);
    site_.onAccepted([&killer](const std::string& path) { killer.accepted(path); });
    {
      const std::unique_ptr<CliProcess> round = startMetaculus(tournament);
      killer.name(round->pid());
      const CliResult killed = round->wait();
      EXPECT_EQ(killed.signal, SIGKILL) << killed.err << killed.out;
    }
    site_.onAccepted(nullptr);
    ASSERT_TRUE(killer.fired());

    const std::string unsure = "Metaculus: the comment on \"" + title.substr(0, 60) +
                               "\" may not have arrived (the program ended while sending it); it is not sent again";
    for (const bool first : {true, false}) {
      const CliResult after = metaculus({tournament});
      ASSERT_EQ(after.exitStatus, 0) << after.err << after.out;
      const SiteLines log = logLines(after.out);
      EXPECT_EQ(std::count(log.begin(), log.end(), unsure), first && c.mayNotHaveArrived ? 1 : 0) << after.out;
    }
    const auto onQuestion = [&](const std::vector<JSONValue>& posted, const char* member, std::int64_t id) {
      return std::count_if(posted.begin(), posted.end(),
                           [&](const JSONValue& body) { return body[member] == JSONValue(id); });
    };
    EXPECT_EQ(onQuestion(site_.forecasts(), "question", c.question), 1);
    EXPECT_EQ(static_cast<std::size_t>(onQuestion(site_.comments(), "on_post", c.question - 100)), c.comments);
    Store store(dbPath());
    EXPECT_EQ(SettingsStore(store.db()).get("metaculus.done." + std::to_string(c.question)), c.mark);
  }
}

// How often the site holds a forecast of site question `question` and a comment on post `post`.
std::pair<long, long> heldBy(const StubMetaculus& site, std::int64_t question, std::int64_t post) {
  const std::vector<JSONValue> forecasts = site.forecasts(), comments = site.comments();
  return {std::count_if(forecasts.begin(), forecasts.end(),
                        [&](const JSONValue& body) { return body["question"] == JSONValue(question); }),
          std::count_if(comments.begin(), comments.end(),
                        [&](const JSONValue& body) { return body["on_post"] == JSONValue(post); })};
}

// Three yes/no and three multiple-choice questions of tournament `tournament`, site question
// ids `first` to `first` + 5 (post = question - 100).
std::vector<JSONValue> sixQuestions(const std::string& tournament, std::int64_t first) {
  std::vector<JSONValue> posts;
  for (std::int64_t id = first; id < first + 6; ++id) {
    const bool yesNo = id < first + 3;
    posts.push_back(listedPost(
        id - 100, id, tournament + " question " + std::to_string(id) + "?", yesNo ? "binary" : "multiple_choice",
        yesNo ? std::map<std::string, JSONValue>{}
              : std::map<std::string, JSONValue>{{"options", JSONValue::array({"Red", "Blue"})}}));
  }
  return posts;
}

// A site that takes each forecast and comment and then answers 502, or drops the connection:
// the program never sends one again, so the site holds each exactly once. The forecast's
// failure leaves "posting:", the next round finds the forecast in the listing and sends the
// comment; the comment's failure leaves it unconfirmed, and no round sends it again.
TEST_F(CliMetaculusCommand, ASiteThatTakesAPostAndThenFailsHoldsItOnce) {
  answerChoices();
  const struct {
    const char* name;
    StubReply reply;
    const char* error;  // in the comment's log line
  } cases[] = {
      {"502", StubReply::json(502, R"({"detail": "Bad gateway"})"), "returned HTTP 502"},
      {"dropped", StubReply::drop(), "Network error talking to 127.0.0.1"},
  };
  std::int64_t first = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tournament = std::string("F") + c.name;
    site_.setPosts(tournament, sixQuestions(tournament, first));
    site_.answerAcceptedPostsWith(c.reply);
    for (int round = 1; round <= 3; ++round) {
      const CliResult r = metaculus({tournament});
      ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
      const SiteLines log = logLines(r.out);
      const long unsure = std::count_if(log.begin(), log.end(), [&](const std::string& line) {
        return line.find("may not have arrived (") != std::string::npos && contains(line, c.error);
      });
      EXPECT_EQ(unsure, round == 2 ? 6 : 0) << "round " << round << "\n" << r.out;
    }
    site_.answerAcceptedPostsWith(std::nullopt);
    Store store(dbPath());
    for (std::int64_t id = first; id < first + 6; ++id) {
      SCOPED_TRACE(id);
      EXPECT_EQ(heldBy(site_, id, id - 100), std::make_pair(1L, 1L));
      EXPECT_EQ(SettingsStore(store.db()).get("metaculus.done." + std::to_string(id)), "comment unconfirmed");
    }
    first += 10;
  }
}

// Rounds of real processes killed (SIGKILL) at random moments: at one of the site's
// acceptances of a post before it answers, a few milliseconds after one, or at a random time
// after the start. After each, two whole rounds. Whatever the moment, every question's
// forecast reaches the site once, and its comment at most once; a comment is missing only
// when a run ended while it was out ("comment unconfirmed").
TEST_F(CliMetaculusCommand, RoundsKilledAtRandomMomentsSendEachPostAtMostOnce) {
  answerChoices();
  constexpr int kKills = 12;
  std::mt19937 random(20261216);
  int killed = 0, questions = 0;
  std::map<long, int> commentTimes;  // comments held -> questions
  std::map<std::string, int> marks;  // final marks -> questions
  for (int i = 0; i < kKills; ++i) {
    const std::string tournament = "R" + std::to_string(i);
    const std::int64_t first = 1000 + 10 * i;
    // Two yes/no questions and one multiple-choice question each time.
    std::vector<JSONValue> posts = sixQuestions(tournament, first);
    posts.erase(posts.begin() + 2, posts.begin() + 5);
    site_.setPosts(tournament, posts);
    const std::vector<std::int64_t> ids = {first, first + 1, first + 5};

    // The moment: the nth acceptance (1 to 6), before its answer or some milliseconds after;
    // or some milliseconds after the start (a kill after the round ended kills nothing).
    const int mode = std::uniform_int_distribution<int>(0, 2)(random);
    const int nth = std::uniform_int_distribution<int>(1, 6)(random);
    const int afterMs = std::uniform_int_distribution<int>(mode == 2 ? 50 : 1, mode == 2 ? 1500 : 40)(random);
    std::mutex lock;
    std::condition_variable named;
    pid_t pid = 0;
    int accepted = 0;
    std::vector<std::thread> killers;
    const auto killLater = [&](int ms, pid_t target) {
      killers.emplace_back([ms, target] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(-target, SIGKILL);
      });
    };
    site_.onAccepted([&](const std::string&) {
      std::unique_lock<std::mutex> guard(lock);
      named.wait_for(guard, std::chrono::seconds(120), [&] { return pid > 0; });
      if (mode == 2 || ++accepted != nth) return;
      if (mode == 0) {
        ::kill(-pid, SIGKILL);
      } else {
        killLater(afterMs, pid);
      }
    });
    {
      const std::unique_ptr<CliProcess> round = startMetaculus(tournament);
      {
        std::lock_guard<std::mutex> guard(lock);
        pid = round->pid();
        if (mode == 2) killLater(afterMs, pid);
      }
      named.notify_all();
      const CliResult ended = round->wait();
      site_.onAccepted(nullptr);
      for (std::thread& killer : killers) killer.join();
      if (ended.signal == SIGKILL) ++killed;
    }
    for (int after = 0; after < 2; ++after) {
      const CliResult r = metaculus({tournament});
      ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
    }
    Store store(dbPath());
    for (const std::int64_t id : ids) {
      SCOPED_TRACE("question " + std::to_string(id) + ", kill mode " + std::to_string(mode));
      const auto [forecasts, comments] = heldBy(site_, id, id - 100);
      const std::string mark = SettingsStore(store.db()).get("metaculus.done." + std::to_string(id)).value_or("(none)");
      EXPECT_EQ(forecasts, 1);
      EXPECT_LE(comments, 1);
      if (mark != "comment unconfirmed") {
        EXPECT_EQ(comments, 1) << mark;
      }
      EXPECT_TRUE(mark == "commented" || mark == "comment unconfirmed") << mark;
      ++questions;
      ++commentTimes[comments];
      ++marks[mark];
    }
  }
  std::string tally = std::to_string(killed) + " of " + std::to_string(kKills) + " rounds killed; " +
                      std::to_string(questions) + " questions; comments held";
  for (const auto& [times, count] : commentTimes) tally += " " + std::to_string(times) + "x: " + std::to_string(count);
  for (const auto& [mark, count] : marks) tally += "; " + mark + ": " + std::to_string(count);
  std::cout << tally << std::endl;
  RecordProperty("tally", tally);
  EXPECT_GT(killed, 0);
}

}  // namespace
