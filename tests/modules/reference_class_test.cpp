// The reference class: the nearest cases, the section's text and used items, the crowd's
// record and its calibration line, on cases with hand-made vectors.
#include "drovi/modules/reference_class.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/store.h"
#include "drovi/records/time_util.h"
#include "drovi/records/vector.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace reference_class_test {

// 2024-03-15 00:00:00 UTC.
constexpr TimePoint kMarch2024 = 1'710'460'800.0;

// A unit vector whose dot product with the query (1, 0) is `similarity`.
std::vector<float> closeness(double similarity) {
  return {static_cast<float>(similarity), static_cast<float>(std::sqrt(1 - similarity * similarity))};
}
const std::vector<float> kQuery = {1, 0};

class ReferenceClassTest : public test::EngineFixture {
 protected:
  ReferenceClassTest() {
    env_.set("LANG", "C");
    env_.set("LC_ALL", "C");
  }

  // Stores a market case with the given closeness to the query; returns its id.
  std::int64_t addCase(const std::string& id, double similarity, bool outcome, std::string group = "",
                       std::optional<CrowdPath> crowd = std::nullopt, std::string source = "manifold",
                       std::optional<TimePoint> resolvedAt = kMarch2024) {
    ResolvedQuestion q;
    q.source = source;
    q.externalID = id;
    q.text = "Case " + id;
    q.outcome = outcome;
    q.resolvedAt = resolvedAt;
    q.group = group.empty() ? source + ":" + id : group;
    ReferenceCaseStore(store().db()).insertReferenceCases({q});
    const std::int64_t rowID =
        store().db().scalarInt("SELECT id FROM reference_case WHERE source = ? AND external_id = ?", {source, id});
    ReferenceCaseStore(store().db()).setCaseEmbeddings({rowID}, {closeness(similarity)});
    if (crowd) ReferenceCaseStore(store().db()).setCrowdPath(rowID, crowd);
    return rowID;
  }

  // A question of the owner, resolved when `status` is given, with the given closeness.
  Question addQuestion(const std::string& text, std::optional<QuestionStatus> status, double similarity,
                       std::string origin = "user", std::string externalID = "",
                       std::optional<double> marketProb = std::nullopt) {
    NewQuestion q;
    q.text = text;
    q.origin = origin;
    q.externalID = externalID;
    q.marketProb = marketProb;
    const std::int64_t id = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
    if (status) {
      EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(id, *status));
    }
    QuestionStore(store().db(), systemClock()).setQuestionEmbedding(id, closeness(similarity));
    return *QuestionStore(store().db(), systemClock()).question(id);
  }

  std::vector<std::string> nearestIDs(const Question& question, std::size_t limit = 8) {
    std::vector<std::string> ids;
    for (const CaseMatch& m : nearestCases(engine().store(), kQuery, question, limit, 0.3))
      ids.push_back(m.item.externalID);
    return ids;
  }
};

TEST_F(ReferenceClassTest, NearestCasesKeepTheFloorLeaveTheQuestionOutAndTwoPerFamily) {
  addCase("floor", 0.3, true);
  addCase("below", 0.2999, true);
  addCase("imported", 0.95, true);  // the market the question came from
  addCase("other-source", 0.94, true, "", std::nullopt, "polymarket");
  addCase("e1", 0.9, true, "polymarket:event", std::nullopt, "polymarket");
  addCase("e2", 0.8, false, "polymarket:event", std::nullopt, "polymarket");
  addCase("e3", 0.85, false, "polymarket:event", std::nullopt, "polymarket");
  ReferenceCaseStore(store().db())
      .insertReferenceCases({ResolvedQuestion{"manifold", "unembedded", "t", true, {}, {}, "", "", "g", ""}});
  store().db().execute(
      "INSERT INTO reference_case(source, external_id, text, outcome, embedding) "
      "VALUES('manifold', 'short', 't', 1, ?)",
      {Vector::data(std::vector<float>{1, 0, 0})});
  const Question self = addQuestion("asked", QuestionStatus::Yes, 0.99, "manifold", "imported");
  const Question other = addQuestion("another own", QuestionStatus::No, 0.5);
  addQuestion("voided", QuestionStatus::Void, 0.97);
  addQuestion("open", std::nullopt, 0.96);

  // e2 is the third of its family and drops out; the question itself is left out as market
  // and as own question; voided and open questions are no cases.
  EXPECT_EQ(nearestIDs(self),
            (std::vector<std::string>{"other-source", "e1", "e3", std::to_string(other.id), "floor"}));
  const std::vector<CaseMatch> matches = nearestCases(engine().store(), kQuery, self, 8, 0.3);
  EXPECT_EQ(matches.back().item.externalID, "floor");
  EXPECT_NEAR(matches.back().similarity, 0.3, 1e-6);
  EXPECT_EQ(matches[3].item.source, "drovi");
  // The family cap frees a place within the limit for a later case.
  EXPECT_EQ(nearestIDs(self, 4), (std::vector<std::string>{"other-source", "e1", "e3", std::to_string(other.id)}));
  // Another question lists the market and the own question the first one left out.
  const std::vector<std::string> forOther = nearestIDs(other);
  ASSERT_GE(forOther.size(), 2u);
  EXPECT_EQ(forOther[0], std::to_string(self.id));
  EXPECT_EQ(forOther[1], "imported");
  // No query vector, or one of another length: nothing.
  EXPECT_TRUE(nearestCases(engine().store(), {}, self, 8, 0.3).empty());
  EXPECT_TRUE(nearestCases(engine().store(), std::vector<float>{1, 0, 0, 0}, self, 8, 0.3).empty());
}

TEST_F(ReferenceClassTest, OneCaseGivesTheWholeSection) {
  const std::int64_t id = addCase("m", 0.8, true, "", CrowdPath{0.2, 0.5, 0.9});
  const Question question = addQuestion("asked", std::nullopt, 0.1);
  std::vector<TraceItem> used;
  EXPECT_EQ(referenceSection(engine(), question, kQuery, used),
            "\nREFERENCE CLASS: SIMILAR QUESTIONS ALREADY RESOLVED (closeness; outcome; when; where asked; the "
            "crowd's price of YES early, midway and late in its life)\n"
            "1 of 1 resolved YES; weighted by closeness, 100%. Questions of the form \"will X happen by a date\" "
            "usually resolve NO: judge how alike these really are before taking this as the base rate.\n"
            "- [0.80] YES; Mar 2024; Manifold; crowd 20% \u2192 50% \u2192 90%: Case m\n");
  EXPECT_EQ(used, (std::vector<TraceItem>{{"case", id}}));
}

TEST_F(ReferenceClassTest, BaseRateWeighsTheYesCasesByCloseness) {
  addCase("y1", 0.9, true);
  addCase("y2", 0.5, true);
  addCase("y3", 0.4, true, "", std::nullopt, "polymarket", std::nullopt);
  for (int i = 0; i < 5; ++i) addCase("n" + std::to_string(i), 0.4, false);
  const Question own = addQuestion("own resolved", QuestionStatus::No, 0.35);
  const Question question = addQuestion("asked", std::nullopt, 0.1);
  std::vector<TraceItem> used = {{"event", 1}};
  const std::string text = referenceSection(engine(), question, kQuery, used);
  EXPECT_NE(text.find("\n3 of 8 resolved YES; weighted by closeness, 47%."), std::string::npos) << text;
  // The ninth case, the own question, is not among the eight.
  EXPECT_EQ(text.find("own resolved"), std::string::npos);
  EXPECT_NE(text.find("- [0.40] YES; date unknown; Polymarket: Case y3\n"), std::string::npos) << text;
  ASSERT_EQ(used.size(), 9u);
  EXPECT_EQ(used[0], (TraceItem{"event", 1}));
  EXPECT_EQ(used[1].kind, "case");

  // With fewer market cases the own question shows as the owner's, recorded as resolved.
  store().db().execute("DELETE FROM reference_case WHERE external_id LIKE 'n%'");
  used.clear();
  const std::string fewer = referenceSection(engine(), question, kQuery, used);
  EXPECT_NE(fewer.find("- [0.35] NO; "), std::string::npos);
  EXPECT_NE(fewer.find("; Drovi's own: own resolved\n"), std::string::npos) << fewer;
  EXPECT_EQ(used.back(), (TraceItem{"resolved", own.id}));

  // Nothing close enough: no section and no items.
  used.clear();
  EXPECT_EQ(referenceSection(engine(), question, std::vector<float>{0, 0, 1}, used), "");
  EXPECT_TRUE(used.empty());
}

TEST_F(ReferenceClassTest, CrowdRecordNeedsThreePathsAndCountsClearMisses) {
  auto withPath = [](double mid, bool outcome) {
    ReferenceCase c;
    c.outcome = outcome;
    c.crowd = CrowdPath{mid, mid, mid};
    return c;
  };
  std::vector<ReferenceCase> cases = {withPath(0.7, false), withPath(0.6, false), ReferenceCase{}};
  EXPECT_EQ(crowdRecord(cases), "");
  cases.push_back(withPath(0.5, true));
  // 0.7 NO is clearly wrong (0.2 from 0.5); 0.6 NO is not; 0.5 YES is not.
  EXPECT_EQ(crowdRecord(cases),
            "Midway, the crowd priced these at 60% on average; its Brier score on them was 0.37 (0.25 is always "
            "saying 50%), and it had 1 of 3 clearly the wrong way round.\n");
}

TEST_F(ReferenceClassTest, CalibrationLineNeedsTwentyCasesAndTheSetting) {
  for (int i = 0; i < 19; ++i) addCase("c" + std::to_string(i), 0.1, i < 7, "", CrowdPath{0.4, 0.42, 0.5});
  EXPECT_EQ(crowdCalibrationLine(engine().store(), 0.42), "");
  addCase("c19", 0.1, false, "", CrowdPath{0.4, 0.49, 0.5});
  EXPECT_EQ(crowdCalibrationLine(engine().store(), 0.42),
            "Across 20 resolved questions the crowd priced at 40\u201350% midway, 35% resolved YES.\n");
  EXPECT_EQ(crowdCalibrationLine(engine().store(), 0.35), "");
  EXPECT_EQ(crowdCalibrationLine(engine().store(), std::nan("")), "");

  addCase("near", 0.9, true);
  const Question priced = addQuestion("priced", std::nullopt, 0.1, "user", "", 0.42);
  const Question unpriced = addQuestion("unpriced", std::nullopt, 0.1);
  std::vector<TraceItem> used;
  EXPECT_EQ(referenceSection(engine(), priced, kQuery, used).find("Across 20"), std::string::npos);
  editSettings([](EngineSettings& s) { s.showMarketToModels = true; });
  EXPECT_NE(referenceSection(engine(), priced, kQuery, used).find("Across 20 resolved questions"), std::string::npos);
  EXPECT_EQ(referenceSection(engine(), unpriced, kQuery, used).find("Across 20"), std::string::npos);
}

}  // namespace reference_class_test
}  // namespace drovi
