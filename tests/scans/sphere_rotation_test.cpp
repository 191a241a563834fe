// The sphere scan rotation: the need of each sphere with its reason, the order of the
// queue, and the scan of the neediest sphere with fake scans.
#include "drovi/scans/sphere_rotation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Checks how spheres are ranked for scanning and how the neediest one is scanned. The fixture
// writes scan times, flagged questions and weighted events straight into the store, all relative
// to kNow. The queue tests then read score and reason back through sphereQueue, while the scan
// tests pass recording fakes to scanNextSphere and look at the calls, the stored scan time and the
// cursor. State set before a call decides the result, so each table case clears the three kinds of
// rows first.
constexpr double kHour = 3600;

class SphereRotation : public test::EngineFixture {
 public:  // the case table's set-up steps call these through a reference
  // Stores the time as decimal text in seconds, the form the rotation reads back. A second call
  // for the same sphere replaces the first, which the wrap test relies on.
  void scannedHoursAgo(const std::string& sphere, double hours) {
    SettingsStore(store().db()).set("scan.last." + sphere, std::to_string(kNow - hours * kHour));
  }
  // An open question of the sphere that Celvar flagged with this attention.
  void flaggedQuestion(const std::string& sphere, double attention) {
    // The attention is part of the text so that two questions of one sphere differ and are not
    // taken for the same one. The flag itself is set by SQL afterwards.
    NewQuestion q;
    q.text = "flagged in " + sphere + " " + std::to_string(attention);
    q.category = sphere + " · detail";
    q.origin = "user";
    const std::int64_t id = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
    store().db().execute("UPDATE question SET fast_note = 'moving', attention = ? WHERE id = ?", {attention, id});
  }
  // A current event of the sphere with this weight, created `hours` ago.
  void weighedEvent(const std::string& sphere, double weight, double hours) {
    // The counter is static, so titles and the keys made from them stay distinct across cases and
    // tests in one run.
    static int count = 0;
    const std::string title = "event " + std::to_string(++count);
    store().db().execute(
        "INSERT INTO node(kind, subkind, title, domain, key, salience, weight, created_at, updated_at) "
        "VALUES('event', 'current', ?, ?, ?, 0.5, ?, ?, ?)",
        {title, sphere, "event:" + title, weight, kNow - hours * kHour, kNow - hours * kHour});
  }
  // Looks the sphere up by id, so the other spheres' places in the queue do not matter. An unknown
  // id records a failure and returns an empty need, which lets the test run on.
  SphereNeed need(const std::string& sphere) {
    for (const SphereNeed& n : sphereQueue(engine().store(), kNow)) {
      if (n.sphere.id == sphere) return n;
    }
    ADD_FAILURE() << "no need for " << sphere;
    return {};
  }
  // Fake scans that record what they were asked, optionally failing.
  SphereScans recordingScans(bool fail = false) {
    // Both fakes note the call before they throw, so a failing scan still shows in calls_. They
    // capture this and must not outlive the fixture.
    SphereScans scans;
    scans.model = [this, fail](Engine&, const std::string& focus, std::int64_t count) -> std::int64_t {
      calls_.push_back("model " + focus + " " + std::to_string(count));
      if (fail) throw std::runtime_error("scan failed");
      return 3;
    };
    scans.search = [this, fail](Engine&, const Sphere& sphere, std::int64_t count) -> std::int64_t {
      calls_.push_back("search " + sphere.id + " " + std::to_string(count));
      // Reads the stored scan time while the scan is running, which shows whether it was written
      // before or after.
      lastDuringScan_ = SettingsStore(store().db()).get("scan.last." + sphere.id);
      if (fail) throw std::runtime_error("scan failed");
      return 3;
    };
    return scans;
  }
  std::vector<std::string> calls_;
  std::optional<std::string> lastDuringScan_;
};

TEST_F(SphereRotation, ANewDatabaseQueuesTheSpheresInOrder) {
  const std::vector<SphereNeed> queue = sphereQueue(engine().store(), kNow);
  // Fatal, because the loop below indexes Spheres::all() by queue position.
  ASSERT_EQ(queue.size(), 12u);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    EXPECT_EQ(queue[i].sphere, Spheres::all()[i]);
    // With equal needs the position breaks the tie: each place costs 0.000001, so the third sphere
    // scores 17.999998.
    EXPECT_DOUBLE_EQ(queue[i].score, 18 - 0.000001 * static_cast<double>(i));
    EXPECT_EQ(queue[i].reason, "not scanned yet");
  }
  EXPECT_EQ(nextSphere(engine().store(), kNow).id, "geopolitics");
}

// The expected scores add up from parts. Age gives hours / 6, plus 10 from 12 hours on, so 12
// hours gives 2 + 10 = 12. Flagged attention gives 1.5 times its sum, capped at 3. Pace gives half
// of its excess over 1, with that excess capped at 2.
TEST_F(SphereRotation, ScoresAndReasons) {
  struct Case {
    std::string name;
    std::function<void(SphereRotation&)> setUp;
    double score;  // of the sphere "markets" (position 4)
    std::string reason;
  };
  // The tie-break for position 4 is far larger than the 1e-9 tolerance below, so a wrong position
  // would fail the case.
  const double tie = 0.000001 * 4;
  const std::vector<Case> cases = {
      {"11 hours", [](SphereRotation& t) { t.scannedHoursAgo("markets", 11); }, 11.0 / 6 - tie,
       "last scanned 11 h ago"},
      {"12 hours", [](SphereRotation& t) { t.scannedHoursAgo("markets", 12); }, 12 - tie, "last scanned 12 h ago"},
      {"just scanned", [](SphereRotation& t) { t.scannedHoursAgo("markets", 0.4); }, 0.2 * (0.4 / 6) - tie,
       "last scanned 0 h ago"},
      {"two flagged, attention capped at 3",
       [](SphereRotation& t) {
         // The attentions sum to 5 but count as 3, giving 1.5 * 3 = 4.5. The reason still counts
         // both questions.
         t.scannedHoursAgo("markets", 6);
         t.flaggedQuestion("markets", 2);
         t.flaggedQuestion("markets", 3);
       },
       1 + 4.5 - tie, "2 questions flagged, last scanned 6 h ago"},
      {"surge capped at 2",
       [](SphereRotation& t) {
         // Pace is the last day's weight over the month's daily mean. The event 10 days back
         // counts for the month only, and pace 3 adds 0.5 * 2 = 1.
         t.scannedHoursAgo("markets", 6);
         t.weighedEvent("markets", 3, 1);  // day 3, month (3 + 27) / 30 = 1: pace 3
         t.weighedEvent("markets", 27, 24 * 10);
       },
       1 + 1.0 - tie, "3.0× its usual pace, last scanned 6 h ago"},
      {"pace 1.4 adds without a reason",
       [](SphereRotation& t) {
         t.scannedHoursAgo("markets", 6);
         t.weighedEvent("markets", 1.4, 1);  // month (1.4 + 28.6) / 30 = 1
         t.weighedEvent("markets", 28.6, 24 * 10);
       },
       1 + 0.2 - tie, "last scanned 6 h ago"},
      {"a month below 0.05 counts as 0.05",
       [](SphereRotation& t) {
         t.scannedHoursAgo("markets", 6);
         t.weighedEvent("markets", 0.01, 1);  // day 0.01, month 0.01 / 30: pace 0.01 / 0.05
       },
       1 - tie, "last scanned 6 h ago"},
      {"flagged, pace 2, 12.6 hours",
       [](SphereRotation& t) {
         // All parts at once: 0.5 for pace 2, 2.1 for age, 0.6 for attention and 10 for passing 12
         // hours. The reason rounds 12.6 to 13 hours.
         t.scannedHoursAgo("markets", 12.6);
         t.flaggedQuestion("markets", 0.4);
         t.weighedEvent("markets", 1, 1);  // day 1, month 15 / 30: pace 2
         t.weighedEvent("markets", 14, 24 * 10);
       },
       0.5 + 12.6 / 6 + 1.5 * 0.4 + 10 - tie, "1 question flagged, 2.0× its usual pace, last scanned 13 h ago"},
      {"a flagged question of another sphere",
       [](SphereRotation& t) {
         t.scannedHoursAgo("markets", 6);
         t.flaggedQuestion("energy", 1);
       },
       1 - tie, "last scanned 6 h ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().db().execute("DELETE FROM kv WHERE key LIKE 'scan.last.%'");
    store().db().execute("DELETE FROM question");
    store().db().execute("DELETE FROM node WHERE kind = 'event' AND subkind = 'current'");
    c.setUp(*this);
    const SphereNeed n = need("markets");
    EXPECT_NEAR(n.score, c.score, 1e-9);
    EXPECT_EQ(n.reason, c.reason);
  }
}

TEST_F(SphereRotation, ALastScanThatIsNoFiniteNumberCountsAsNever) {
  // Text with a blank at either end is refused as a whole, and 1e999 is beyond the range of a
  // double.
  for (const std::string stored : {"", "soon", "nan", "inf", "-inf", "1e999", "12 ", " 12"}) {
    SettingsStore(store().db()).set("scan.last.conflict", stored);
    const SphereNeed n = need("conflict");
    EXPECT_EQ(n.reason, "not scanned yet") << '"' << stored << '"';
    EXPECT_NEAR(n.score, 18 - 0.000001, 1e-9) << '"' << stored << '"';
  }
}

TEST_F(SphereRotation, AJustScannedSphereFallsToTheEndUnlessFlagged) {
  // At 0.1 hours the score is close to 0 against about 18 for the unscanned spheres.
  scannedHoursAgo("geopolitics", 0.1);
  EXPECT_EQ(sphereQueue(engine().store(), kNow).back().sphere.id, "geopolitics");
  EXPECT_EQ(nextSphere(engine().store(), kNow).id, "conflict");
}

TEST_F(SphereRotation, ScanNextSphereRecordsTheScanBeforeRunningIt) {
  EXPECT_EQ(scanNextSphere(engine(), recordingScans()).id, "geopolitics");
  EXPECT_EQ(calls_, (std::vector<std::string>{"search geopolitics 8"}));
  ASSERT_TRUE(lastDuringScan_);
  // The search fake saw kNow already stored, so the record precedes the scan.
  EXPECT_DOUBLE_EQ(std::stod(*lastDuringScan_), kNow);
  EXPECT_EQ(settings().sphereCursor, 1);

  // The next one is the next sphere; a model scan when the setting says so.
  editSettings([](EngineSettings& s) { s.scanMethod = "model"; });
  calls_.clear();
  // The first call left geopolitics with a fresh scan time, so conflict now leads. The model scan
  // receives title and focus joined as one string, not the sphere.
  EXPECT_EQ(scanNextSphere(engine(), recordingScans()).id, "conflict");
  const Sphere& conflict = Spheres::all()[1];
  EXPECT_EQ(calls_, (std::vector<std::string>{"model " + conflict.title + ": " + conflict.focus + " 8"}));
  EXPECT_EQ(settings().sphereCursor, 2);
  // Moving the cursor must not overwrite the other settings.
  EXPECT_EQ(settings().scanMethod, "model");
}

TEST_F(SphereRotation, AFailingScanKeepsTheRecordAndTheCursor) {
  scannedHoursAgo("geopolitics", 1);
  EXPECT_THROW(scanNextSphere(engine(), recordingScans(true)), std::runtime_error);
  EXPECT_EQ(calls_, (std::vector<std::string>{"search conflict 8"}));
  // The record outlives the exception, so a sphere whose scan fails goes to the back instead of
  // being picked again at once. The fallback "0" turns a missing record into a failed comparison.
  EXPECT_DOUBLE_EQ(std::stod(SettingsStore(store().db()).get("scan.last.conflict").value_or("0")), kNow);
  EXPECT_EQ(settings().sphereCursor, 2);
  EXPECT_EQ(nextSphere(engine().store(), kNow).id, "politics");
}

TEST_F(SphereRotation, TheCursorWrapsAfterTheLastSphere) {
  for (const Sphere& sphere : Spheres::all()) scannedHoursAgo(sphere.id, 2);
  // Thirty hours give 30 / 6 + 10 = 15, against 2 / 6 at most for the others. The last sphere is
  // therefore chosen and the cursor returns to 0.
  scannedHoursAgo("environment", 30);
  EXPECT_EQ(scanNextSphere(engine(), recordingScans()).id, "environment");
  EXPECT_EQ(settings().sphereCursor, 0);
}

}  // namespace
}  // namespace drovi
