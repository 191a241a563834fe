// The harvest timetable: slots and warnings of each mode, the reading of times, the fields
// sent to the fleet, and the stored and sent schedules through a fake dispatch.
#include "drovi/findings/harvest_schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/agents/agent_services.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using Mode = HarvestSchedule::Mode;

// The slot times of a timetable, in order.
std::vector<std::string> slotTimes(const HarvestSchedule& schedule) {
  std::vector<std::string> times;
  // Only the time is kept. The slots stay in the timetable's own order, which follows the waves
  // and not the clock, so a list may step back in time or hold the same time twice.
  for (const auto& [sphere, at] : schedule.timetable()) times.push_back(at);
  return times;
}

// Leaving out the wave times gives the three usual ones, while passing {} gives an empty list,
// which is a different case for the wave mode. The vectors are taken by value and moved in.
HarvestSchedule scheduleOf(Mode mode, std::string start,
                           std::vector<std::string> waveTimes = {"06:00", "14:00", "22:00"},
                           std::vector<std::string> disabled = {}) {
  HarvestSchedule schedule;
  schedule.mode = mode;
  schedule.start = std::move(start);
  schedule.waveTimes = std::move(waveTimes);
  schedule.disabled = std::move(disabled);
  return schedule;
}

TEST(HarvestScheduleTimes, ReadingATime) {
  // The results fit a reading that splits at colons, drops pieces that are no number and needs
  // exactly two numbers to remain. "6:x:30" leaves 6 and 30, so 6 * 60 + 30 = 390, while "6:00:00"
  // leaves three and is refused. A plus sign is accepted; a leading space or a number too large
  // for an integer makes its piece unreadable. Hours run from 0 to 23 and minutes from 0 to 59.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"06:00", 360},          {"6:00", 360},
      {"23:59", 1439},         {"0:0", 0},
      {"6:x:30", 390},         {"::6::30", 390},
      {"+6:+5", 365},          {"24:00", std::nullopt},
      {"06:60", std::nullopt}, {"-1:00", std::nullopt},
      {"noon", std::nullopt},  {"", std::nullopt},
      {"6", std::nullopt},     {"6:00:00", std::nullopt},
      {" 6:00", std::nullopt}, {"99999999999999999999:00", std::nullopt},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(HarvestSchedule::minutes(text), minutes) << text;
}

TEST(HarvestScheduleTimes, TimetablesAndWarnings) {
  struct Case {
    std::string name;
    HarvestSchedule schedule;
    std::vector<std::string> slots;
    std::optional<std::string> warning;
  };
  const std::string afterMidnight = "The last slots fall after midnight.";
  // The span is that of a full wave at five minutes a sphere: twelve spheres in two waves make six
  // each, so 30 minutes; in three waves four each, so 20.
  const auto tooClose = [](int span) {
    return "Two waves are too close: a wave takes about " + std::to_string(span) + " minutes.";
  };
  // Hourly slots are 60 minutes apart, relay slots and those within a wave five. Only the hourly
  // mode warns about midnight: from 13:00 the twelfth slot is 00:00, from 12:00 it is 23:00. For
  // waves the gap counts around the clock: from 23:50 to 00:05 are 15 minutes, less than the 30 a
  // wave takes, while 00:30 leaves 40. A time that can't be read counts as midnight in the slots
  // but is left out of the warning. An unknown name among the disabled spheres changes nothing.
  const std::vector<Case> cases = {
      {"default hourly",
       HarvestSchedule{},
       {"06:00", "07:00", "08:00", "09:00", "10:00", "11:00", "12:00", "13:00", "14:00", "15:00", "16:00", "17:00"},
       std::nullopt},
      {"hourly from 13:00",
       scheduleOf(Mode::Hourly, "13:00"),
       {"13:00", "14:00", "15:00", "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00", "00:00"},
       afterMidnight},
      {"hourly from 12:00",
       scheduleOf(Mode::Hourly, "12:00"),
       {"12:00", "13:00", "14:00", "15:00", "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00"},
       std::nullopt},
      {"hourly, five disabled",
       scheduleOf(Mode::Hourly, "06:00", {}, {"markets", "power", "belief", "society", "energy", "not-a-sphere"}),
       {"06:00", "07:00", "08:00", "09:00", "10:00", "11:00", "12:00"},
       std::nullopt},
      {"hourly, invalid start counts as midnight, no warning",
       scheduleOf(Mode::Hourly, "24:00"),
       {"00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00", "08:00", "09:00", "10:00", "11:00"},
       std::nullopt},
      {"hourly, all disabled", scheduleOf(Mode::Hourly, "23:30", {}, HarvestSchedule::order()), {}, std::nullopt},
      {"relay from 23:50",
       scheduleOf(Mode::Relay, "23:50"),
       {"23:50", "23:55", "00:00", "00:05", "00:10", "00:15", "00:20", "00:25", "00:30", "00:35", "00:40", "00:45"},
       std::nullopt},
      {"default waves",
       scheduleOf(Mode::Waves, "06:00"),
       {"06:00", "06:05", "06:10", "06:15", "14:00", "14:05", "14:10", "14:15", "22:00", "22:05", "22:10", "22:15"},
       std::nullopt},
      {"two close waves",
       scheduleOf(Mode::Waves, "06:00", {"06:00", "06:10"}),
       {"06:00", "06:05", "06:10", "06:15", "06:20", "06:25", "06:10", "06:15", "06:20", "06:25", "06:30", "06:35"},
       tooClose(30)},
      {"equal wave times",
       scheduleOf(Mode::Waves, "06:00", {"09:00", "09:00", "18:00"}),
       {"09:00", "09:05", "09:10", "09:15", "09:00", "09:05", "09:10", "09:15", "18:00", "18:05", "18:10", "18:15"},
       tooClose(20)},
      {"last wave runs into the next day's first",
       scheduleOf(Mode::Waves, "06:00", {"00:05", "23:50"}),
       {"00:05", "00:10", "00:15", "00:20", "00:25", "00:30", "23:50", "23:55", "00:00", "00:05", "00:10", "00:15"},
       tooClose(30)},
      {"waves far enough apart across midnight",
       scheduleOf(Mode::Waves, "06:00", {"00:30", "23:50"}),
       {"00:30", "00:35", "00:40", "00:45", "00:50", "00:55", "23:50", "23:55", "00:00", "00:05", "00:10", "00:15"},
       std::nullopt},
      {"an invalid wave time is skipped by the warning",
       scheduleOf(Mode::Waves, "06:00", {"06:00", "later"}),
       {"06:00", "06:05", "06:10", "06:15", "06:20", "06:25", "00:00", "00:05", "00:10", "00:15", "00:20", "00:25"},
       std::nullopt},
      {"no enabled spheres, equal times",
       scheduleOf(Mode::Waves, "06:00", {"06:00", "06:00"}, HarvestSchedule::order()),
       {},
       std::nullopt},
      {"more waves than spheres",
       scheduleOf(Mode::Waves, "06:00", {"01:00", "02:00", "03:00"},
                  {"monetary", "markets", "geopolitics", "conflict", "power", "energy", "business", "politics",
                   "society", "technology"}),
       {"01:00", "02:00"},
       std::nullopt},
      {"no wave times", scheduleOf(Mode::Waves, "06:00", {}), {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the case in every failure inside this round, since both checks share the same lines
    // for all cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slotTimes(c.schedule), c.slots);
    // A schedule without slots has no warning either, even with equal wave times or a late start,
    // because nothing would run.
    EXPECT_EQ(c.schedule.warning(), c.warning);
  }
}

TEST(HarvestScheduleTimes, SpheresAndWaveGroups) {
  // Two of the twelve spheres are off, so ten remain for five waves, two in each.
  const HarvestSchedule schedule =
      scheduleOf(Mode::Waves, "06:00", {"06:00", "12:00", "18:00", "23:00", "23:30"}, {"markets", "belief"});
  EXPECT_EQ(schedule.spheres().size(), 10u);
  // The spheres keep their standard order, and the disabled ones are just taken out of it.
  EXPECT_EQ(schedule.spheres().front(), "monetary");
  const auto waves = schedule.waves();
  ASSERT_EQ(waves.size(), 5u);
  for (const auto& wave : waves) EXPECT_EQ(wave.size(), 2u);
  // The groups are consecutive pieces of the enabled spheres. With markets off, geopolitics moves
  // up into the first wave.
  EXPECT_EQ(waves[0], (std::vector<std::string>{"monetary", "geopolitics"}));
  // Eleven over three: the first two groups hold one more.
  const auto uneven = scheduleOf(Mode::Waves, "06:00", {"a", "b", "c"}, {"belief"}).waves();
  // The wave times "a", "b" and "c" can't be read as times, which doesn't matter here: the
  // grouping depends only on how many there are.
  EXPECT_EQ(uneven[0].size(), 4u);
  EXPECT_EQ(uneven[1].size(), 4u);
  EXPECT_EQ(uneven[2].size(), 3u);
  // Belief closes the standard order and is off, so the last group ends with the sphere before it.
  EXPECT_EQ(uneven[2].back(), "environment");
  EXPECT_EQ(title(Mode::Waves), "Three waves");
  EXPECT_EQ(harvestModeFromText("relay"), Mode::Relay);
  // The stored word is matched exactly, with its case; anything else gives no mode instead of a
  // default.
  EXPECT_EQ(harvestModeFromText("Relay"), std::nullopt);
}

TEST(HarvestScheduleTimes, PayloadsSentToTheFleet) {
  const HarvestSchedule hourly = scheduleOf(Mode::Hourly, "6:00", {}, {"markets"});
  // Compared as text, so an extra or missing key would fail as well. "start" goes out as it was
  // typed, "6:00", while the computed times are padded to "06:00". Eleven enabled spheres at one
  // hour each end at 16:00.
  EXPECT_EQ(JSONValue(hourly.payload(false)).text(),
            R"({"mode":"hourly","once":false,"parallel":false,"spheres":["monetary","geopolitics","conflict","power",)"
            R"("energy","business","politics","society","technology","environment","belief"],"start":"6:00",)"
            R"("times":[{"at":"06:00","sphere":"monetary"},{"at":"07:00","sphere":"geopolitics"},)"
            R"({"at":"08:00","sphere":"conflict"},{"at":"09:00","sphere":"power"},{"at":"10:00","sphere":"energy"},)"
            R"({"at":"11:00","sphere":"business"},{"at":"12:00","sphere":"politics"},)"
            R"({"at":"13:00","sphere":"society"},{"at":"14:00","sphere":"technology"},)"
            R"({"at":"15:00","sphere":"environment"},{"at":"16:00","sphere":"belief"}],"timezone":"Europe/London"})");

  // Two enabled spheres for four waves, one of which has an unreadable time: the first two waves
  // get one sphere each and the others none.
  const HarvestSchedule waves = scheduleOf(Mode::Waves, "06:00", {"6:00", "bad", "22:00", "23:00"},
                                           {"monetary", "markets", "geopolitics", "conflict", "power", "energy",
                                            "business", "politics", "society", "technology"});
  const JSONValue later(waves.payload(false));
  EXPECT_EQ(later["mode"].stringValue(), "waves");
  // The waves carry their own times, so no common start is given.
  EXPECT_TRUE(later["start"].isNull());
  // Empty waves are still sent, and each time goes out as written, even "bad".
  EXPECT_EQ(later["waves"].text(), R"([{"at":"6:00","spheres":["environment"]},{"at":"bad","spheres":["belief"]},)"
                                   R"({"at":"22:00","spheres":[]},{"at":"23:00","spheres":[]}])");
  // The times list has one entry for each sphere, so the empty waves don't appear. The wave "bad"
  // counts as midnight here and shows as "00:00".
  EXPECT_EQ(later["times"].text(), R"([{"at":"06:00","sphere":"environment"},{"at":"00:00","sphere":"belief"}])");

  // A run now ignores the mode: even a wave schedule goes out as a relay that starts "now", with
  // the enabled spheres but without waves or times.
  const JSONValue now(waves.payload(true));
  EXPECT_EQ(now.text(), R"({"mode":"relay","once":true,"parallel":false,"spheres":["environment","belief"],)"
                        R"("start":"now","timezone":"Europe/London"})");
}

TEST(HarvestScheduleTimes, StoredFormRoundTripAndRefusals) {
  const HarvestSchedule schedule = scheduleOf(Mode::Relay, "23:50", {"01:00"}, {"power"});
  // Every field differs from the values of a default schedule, so one that got lost on the way
  // would break the equality.
  EXPECT_EQ(HarvestSchedule::fromJSON(schedule.json()), schedule);
  // In order: a missing field, an unknown mode, a number as the start, a number among the wave
  // times, and an array instead of an object. One bad element refuses the whole schedule; nothing
  // is repaired or filled in.
  const std::vector<std::string> refused = {
      R"({"mode":"hourly","start":"06:00","waveTimes":[]})",
      R"({"mode":"daily","start":"06:00","waveTimes":[],"disabled":[]})",
      R"({"mode":"hourly","start":6,"waveTimes":[],"disabled":[]})",
      R"({"mode":"hourly","start":"06:00","waveTimes":["06:00",1],"disabled":[]})",
      R"(["hourly"])",
  };
  for (const std::string& text : refused) EXPECT_FALSE(HarvestSchedule::fromJSON(JSONValue::parse(text))) << text;
  // Only the shape is checked when reading. An empty start passes, though it is no readable time,
  // and an unknown key is ignored.
  EXPECT_TRUE(HarvestSchedule::fromJSON(
      JSONValue::parse(R"({"mode":"waves","start":"","waveTimes":[],"disabled":[],"extra":1})")));
}

// The sends go through a replaced dispatch that records its arguments, while the settings are read
// and written in the fixture's real store. That lets the tests check the order of saving and
// sending.
class HarvestScheduleSending : public test::EngineFixture {
 protected:
  struct Dispatched {
    ActionKind kind;
    std::string target;
    JSONValue fields;
    std::optional<std::int64_t> question;
  };
  // Starts from the standard set and replaces just the two calls the tests need. The lambdas hold
  // a pointer to the fixture, so the result must not outlive the test.
  Commissioning fakeCommissioning(bool fail = false) {
    Commissioning commissioning = agentCommissioning();
    commissioning.dispatch = [this, fail](Engine&, ActionKind kind, const std::string& target,
                                          const JSONValue::Object& fields, std::optional<std::int64_t> question) {
      // What is stored before the send.
      savedAtSend_ = SettingsStore(store().db()).get("harvest.schedule");
      // Thrown after the stored value was noted but before the request is recorded, so a failed
      // send leaves no entry in the list.
      if (fail) throw std::runtime_error("The fleet's webhook is not set up.");
      dispatched_.push_back({kind, target, JSONValue(fields), question});
      // The entry is already in the list, so the first id ends in 1. The count belongs to the
      // fixture and runs on when a test builds a second set. A single digit keeps the part after
      // "drv-" at twelve characters.
      return "drv-00000000000" + std::to_string(dispatched_.size());
    };
    // Answers for any id and returns it in the record, so the id that comes back shows which one
    // the caller looked up.
    commissioning.action = [](Engine&, std::string_view id) -> std::optional<ActionRecord> {
      ActionRecord record;
      record.id = std::string(id);
      record.kind = ActionKind::Schedule;
      record.status = "pending";
      return record;
    };
    return commissioning;
  }
  std::vector<Dispatched> dispatched_;
  // Stays empty until a dispatch happens, so it also tells "nothing saved" from "saved before the
  // send".
  std::optional<std::string> savedAtSend_;
};

TEST_F(HarvestScheduleSending, TheStoredScheduleOrTheDefault) {
  EXPECT_EQ(harvestSchedule(engine().store()), HarvestSchedule{});
  // Text that isn't JSON leads back to the default schedule and doesn't throw, so a damaged
  // setting can't stop the caller.
  SettingsStore(store().db()).set("harvest.schedule", "{not json");
  EXPECT_EQ(harvestSchedule(engine().store()), HarvestSchedule{});
  const HarvestSchedule relay = scheduleOf(Mode::Relay, "05:00");
  saveHarvestSchedule(engine().store(), relay);
  // The stored text has its keys in alphabetical order and holds the wave times even in relay
  // mode, so they are still there when the mode is changed back.
  EXPECT_EQ(SettingsStore(store().db()).get("harvest.schedule"),
            R"({"disabled":[],"mode":"relay","start":"05:00","waveTimes":["06:00","14:00","22:00"]})");
  EXPECT_EQ(harvestSchedule(engine().store()), relay);
}

TEST_F(HarvestScheduleSending, AStandingSendSavesAndRemembersIt) {
  const HarvestSchedule waves = scheduleOf(Mode::Waves, "06:00");
  EXPECT_EQ(sendHarvestSchedule(engine(), waves, false, fakeCommissioning()), "drv-000000000001");
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(dispatched_[0].kind, ActionKind::Schedule);
  EXPECT_EQ(dispatched_[0].target, "sentrel");
  // The dispatch gets the computed payload, while the settings get the schedule's own JSON form;
  // the two are not interchangeable.
  EXPECT_EQ(dispatched_[0].fields, JSONValue(waves.payload(false)));
  EXPECT_FALSE(dispatched_[0].question);
  // Noted inside the dispatch, so this shows that the schedule was saved before the request went
  // out.
  EXPECT_EQ(savedAtSend_, waves.json().text());
  EXPECT_EQ(SettingsStore(store().db()).get("harvest.schedule.sent"), "drv-000000000001");
  // The sent schedule is kept apart from the current one, so later edits can be compared with what
  // the fleet last received.
  EXPECT_EQ(sentHarvestSchedule(engine().store()), waves);
  // The lookup goes through the id remembered by the send, and the fake returns whichever id it
  // was asked for.
  const std::optional<ActionRecord> last = lastScheduleRequest(engine(), fakeCommissioning());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, "drv-000000000001");

  // A one-off run now changes neither the stored nor the sent schedule.
  const HarvestSchedule other = scheduleOf(Mode::Hourly, "09:00");
  EXPECT_EQ(sendHarvestSchedule(engine(), other, true, fakeCommissioning()), "drv-000000000002");
  // The request itself does go out, with the one-off payload; only the stored state stays as it
  // was.
  EXPECT_EQ(dispatched_[1].fields, JSONValue(other.payload(true)));
  EXPECT_EQ(harvestSchedule(engine().store()), waves);
  EXPECT_EQ(SettingsStore(store().db()).get("harvest.schedule.sent"), "drv-000000000001");
  EXPECT_EQ(sentHarvestSchedule(engine().store()), waves);
}

TEST_F(HarvestScheduleSending, AFailedSendLeavesTheSentKeys) {
  const HarvestSchedule first = scheduleOf(Mode::Relay, "05:00");
  // A first successful send fills the sent keys, so there is something the failing send could
  // wrongly overwrite.
  sendHarvestSchedule(engine(), first, false, fakeCommissioning());
  const HarvestSchedule second = scheduleOf(Mode::Hourly, "07:00");
  try {
    sendHarvestSchedule(engine(), second, false, fakeCommissioning(true));
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test, so
    // the catch block below doesn't swallow it.
    FAIL() << "the send should fail";
  } catch (const std::runtime_error& error) {
    // The dispatch's own error reaches the caller with its text unchanged.
    EXPECT_STREQ(error.what(), "The fleet's webhook is not set up.");
  }
  EXPECT_EQ(harvestSchedule(engine().store()), second);  // saved before the send
  // The id and the sent schedule are written only after a dispatch has succeeded. Both still
  // describe the first one, while the current schedule is already the second.
  EXPECT_EQ(SettingsStore(store().db()).get("harvest.schedule.sent"), "drv-000000000001");
  EXPECT_EQ(sentHarvestSchedule(engine().store()), first);
}

TEST_F(HarvestScheduleSending, WithoutTheFleetNothingIsSent) {
  // With these two variables set, the standard dispatch finds no webhook address, which the
  // message expected below depends on.
  env_.set("DROVI_NO_KEYCHAIN", "1");
  env_.set("DROVI_SENTREL_URL", "");
  EXPECT_FALSE(sentHarvestSchedule(engine().store()));
  // No id is remembered yet, so the lookup gives nothing, although the fake would answer for any
  // id.
  EXPECT_FALSE(lastScheduleRequest(engine(), fakeCommissioning()));  // nothing sent yet
  try {
    // The standard set is used here and not the fake, so the real check for the address runs.
    sendHarvestSchedule(engine(), HarvestSchedule{}, false, agentCommissioning());
    FAIL() << "the standard dispatch should fail without the fleet's address";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Sentrel's webhook address is not set. Add it in Settings → Webhook.");
  }
  // The failed send left no id behind, just as in the test with the fake dispatch.
  EXPECT_FALSE(SettingsStore(store().db()).get("harvest.schedule.sent"));
  // The dispatch recorded the failed request.
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM action WHERE kind = 'schedule' AND status = 'error'"), 1);
  SettingsStore(store().db()).set("harvest.schedule.sent", "drv-123456789abc");
  // Needs the standard lookup: the fake would make up a record for this id and hide that the table
  // has no such row.
  EXPECT_FALSE(lastScheduleRequest(engine(), agentCommissioning()));  // the marker names no stored row
  // The row gets the same id as the marker set above, so the same lookup now succeeds without a
  // new send.
  store().db().execute(
      "INSERT INTO action(id, kind, target, status, created_at) VALUES('drv-123456789abc', 'schedule', 'sentrel', "
      "'pending', 5)");
  const std::optional<ActionRecord> stored =
      lastScheduleRequest(engine(), agentCommissioning());  // read through the store
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, ActionKind::Schedule);
  EXPECT_EQ(stored->status, "pending");
}

}  // namespace
}  // namespace drovi
