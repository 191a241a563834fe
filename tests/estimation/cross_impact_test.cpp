// The cross-impact model, the seeded Monte Carlo and the outcome tree: the shifts a pair gives,
// the runs actually made, scenarios, determinism on any thread count, and the tree's levels,
// masses and pruning.
#include "drovi/estimation/cross_impact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "drovi/probability/prob.h"

namespace drovi {
namespace {

// The arguments follow the order A, B, P(B | A yes), P(B | A no), so swapping the first two
// reverses the link. With confidence left at 1 the shifts keep their full size.
CrossImpact pair(std::int64_t a, std::int64_t b, double yes, double no, double confidence = 1) {
  CrossImpact c;
  c.a = a;
  c.b = b;
  c.pGivenA = yes;
  c.pGivenNotA = no;
  c.confidence = confidence;
  return c;
}

using Questions = std::vector<std::pair<std::int64_t, double>>;

// ---- The model -------------------------------------------------------------------------------

TEST(CrossImpactModelTest, ShiftsAreMeasuredAgainstTheImpliedValue) {
  // P(A) 0.5, P(B | A yes) 0.8, P(B | A no) 0.4: implied 0.6, whatever B's own marginal.
  const CrossImpactModel model(Questions{{10, 0.5}, {20, 0.3}}, {pair(10, 20, 0.8, 0.4)});
  // A shift is a difference in log-odds: the conditional's minus the implied value's. Here that is
  // 1.386 - 0.405 = 0.981 for yes and -0.405 - 0.405 = -0.811 for no. The tables are indexed
  // [cause][effect] by position, not by question id.
  EXPECT_NEAR(model.shiftYes[0][1], std::log(0.8 / 0.2) - std::log(0.6 / 0.4), 1e-12);
  EXPECT_NEAR(model.shiftYes[0][1], 0.981, 0.001);
  EXPECT_NEAR(model.shiftNo[0][1], -0.811, 0.001);
  // A link works in one direction, so B's row stays 0 unless a pair from B to A is given.
  EXPECT_EQ(model.shiftYes[1][0], 0);
  EXPECT_EQ(model.shiftYes[0][0], 0);
  EXPECT_EQ(model.ids, (std::vector<std::int64_t>{10, 20}));
  // The implied 0.6 serves as the reference for the shifts and does not replace B's own 0.3.
  EXPECT_EQ(model.marginals, (std::vector<double>{0.5, 0.3}));
}

TEST(CrossImpactModelTest, ConfidenceOneMovesBFromItsMarginalExactlyToEachConditional) {
  // B's marginal equals the implied value 0.5 × 0.8 + 0.5 × 0.4.
  const CrossImpactModel model(Questions{{1, 0.5}, {2, 0.6}}, {pair(1, 2, 0.8, 0.4)});
  // Adding the shift to B's log-odds cancels the implied value when the two are equal: logit(0.6)
  // + logit(0.8) - logit(0.6) = logit(0.8). With a different marginal B would land elsewhere,
  // since the shift is fixed and not the target.
  const double b = Prob::logit(model.marginals[1]);
  EXPECT_NEAR(Prob::sigmoid(b + model.shiftYes[0][1]), 0.8, 1e-12);
  EXPECT_NEAR(Prob::sigmoid(b + model.shiftNo[0][1]), 0.4, 1e-12);
}

TEST(CrossImpactModelTest, ConfidenceIsClampedAndScalesTheShifts) {
  // The yes shift at full confidence, about 0.981. B's marginal is 0.5 in the models below, yet
  // 0.6 is subtracted, because the reference comes from A's marginal and the pair.
  const double full = Prob::logit(0.8) - Prob::logit(0.6);
  const struct {
    double confidence;
    double factor;
  } cases[] = {{1, 1}, {1.7, 1}, {0.5, 0.5}, {0, 0}, {-0.2, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  // Confidence multiplies the shift after being held to [0, 1], so 0.5 gives about 0.490 and 1.7
  // gives no more than 1 does. A NaN has to count as 0, or it would turn the shift, and every
  // chance computed from it, into NaN.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confidence);
    const CrossImpactModel model(Questions{{1, 0.5}, {2, 0.5}}, {pair(1, 2, 0.8, 0.4, c.confidence)});
    EXPECT_NEAR(model.shiftYes[0][1], c.factor * full, 1e-12);
  }
}

TEST(CrossImpactModelTest, PairsOutsideTheModelOrOnOneQuestionChangeNothingAndTheLaterPairWins) {
  // Question 3 is unknown to the model, first as the effect and then as the cause, and pair(2, 2)
  // links a question to itself. All three are skipped without an exception, so callers may pass
  // pairs that reach beyond the questions they chose.
  const CrossImpactModel ignored(Questions{{1, 0.5}, {2, 0.5}},
                                 {pair(1, 3, 0.9, 0.1), pair(3, 2, 0.9, 0.1), pair(2, 2, 0.9, 0.1),
                                  pair(1, 2, 0.5, 0.5)});  // equal probabilities: both shifts 0
  for (const auto& row : ignored.shiftYes) EXPECT_EQ(row, (std::vector<double>{0, 0}));
  for (const auto& row : ignored.shiftNo) EXPECT_EQ(row, (std::vector<double>{0, 0}));

  // The later pair replaces the earlier one instead of adding to it. A sum would give a yes shift
  // of 2.197 + 0.981, while the replacement leaves 0.981, equal to the last bit to a model that
  // never saw the first pair.
  const CrossImpactModel later(Questions{{1, 0.5}, {2, 0.5}}, {pair(1, 2, 0.9, 0.1), pair(1, 2, 0.8, 0.4)});
  const CrossImpactModel alone(Questions{{1, 0.5}, {2, 0.5}}, {pair(1, 2, 0.8, 0.4)});
  EXPECT_EQ(later.shiftYes, alone.shiftYes);
  EXPECT_EQ(later.shiftNo, alone.shiftNo);
}

TEST(CrossImpactModelTest, MarginalsAndPairProbabilitiesAreClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Marginals are held to [0.005, 0.995] and NaN becomes 0.5, which keeps log-odds finite. The
  // pair's probabilities go through the same rule: 2.0 becomes 0.995 and NaN becomes 0.5.
  const CrossImpactModel model(Questions{{1, 1.5}, {2, -1}, {3, nan}}, {pair(1, 2, 2.0, nan)});
  EXPECT_EQ(model.marginals, (std::vector<double>{0.995, 0.005, 0.5}));
  // The implied value is built from the clamped numbers: 0.990025 + 0.0025 = 0.992525. Against it
  // the yes shift is about 0.405 and the no shift about -4.889.
  const double implied = Prob::clamp(0.995 * 0.995 + 0.005 * 0.5, 0.005);
  EXPECT_NEAR(model.shiftYes[0][1], Prob::logit(0.995) - Prob::logit(implied), 1e-12);
  EXPECT_NEAR(model.shiftNo[0][1], Prob::logit(0.5) - Prob::logit(implied), 1e-12);
}

TEST(CrossImpactModelTest, RefusesModelsThatBreakItsShape) {
  // Ids must be unique, because pairs find their questions by id.
  EXPECT_THROW(CrossImpactModel(Questions{{1, 0.5}, {1, 0.4}}, {}), std::invalid_argument);
  EXPECT_THROW(CrossImpactModel(std::vector<std::int64_t>{1, 2}, std::vector<double>{0.5}), std::invalid_argument);
  // This constructor takes no pairs but still sizes the shift tables. They stay open to change
  // afterwards, so simulate has to check the shape itself: a row one entry short would otherwise
  // be read past its end.
  CrossImpactModel ragged(std::vector<std::int64_t>{1, 2}, std::vector<double>{0.5, 0.5});
  ragged.shiftNo[1].pop_back();
  EXPECT_THROW(CrossImpactSimulator::simulate(ragged, 16, 1, 8, 12), std::invalid_argument);
  const CrossImpactModel fine(std::vector<std::int64_t>{1, 2}, std::vector<double>{0.5, 0.5});
  // A request above kMaxRuns is refused, not cut down to the limit, so the caller can't mistake a
  // shorter simulation for the one asked for.
  EXPECT_THROW(CrossImpactSimulator::simulate(fine, CrossImpactSimulator::kMaxRuns + 1, 1, 8, 12),
               std::invalid_argument);
}

// ---- The simulation --------------------------------------------------------------------------

TEST(CrossImpactSimulatorTest, NothingRunsWithoutQuestionsOrRuns) {
  // A model without questions is valid to build; simulate then returns early even though 1000 runs
  // are asked for.
  const CrossImpactModel empty(Questions{}, {});
  const CrossImpactModel two(Questions{{1, 0.3}, {2, 0.7}}, {pair(1, 2, 0.9, 0.1)});
  const std::vector<std::pair<const CrossImpactModel*, std::int64_t>> cases = {{&empty, 1000}, {&two, 0}, {&two, -5}};
  for (const auto& [model, runs] : cases) {
    SCOPED_TRACE(runs);
    const SimulationResult result = CrossImpactSimulator::simulate(*model, runs, 7, 8, 12);
    EXPECT_EQ(result.ids, model->ids);
    EXPECT_EQ(result.runs, 0);
    // With no runs there are no counts to divide, so adjusted falls back to the marginals and runs
    // is 0. The conditional table is empty, not filled with zeros, so check it before indexing.
    EXPECT_EQ(result.adjusted, model->marginals);
    EXPECT_TRUE(result.conditional.empty());
    EXPECT_TRUE(result.scenarioIDs.empty());
    EXPECT_TRUE(result.scenarios.empty());
    EXPECT_TRUE(result.distribution.empty());
  }
}

TEST(CrossImpactSimulatorTest, RunsAreRoundedUpToSixteenEqualChunks) {
  const CrossImpactModel model(Questions{{1, 0.3}, {2, 0.7}}, {});
  // The count is divided by 16, rounded up and multiplied back: 17 needs 2 runs per chunk, hence
  // 32, and 1000 needs 63 per chunk, hence 1008. 20000 is already 16 × 1250.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 16}, {16, 16}, {17, 32}, {1000, 1008}, {20000, 20000}};
  for (const auto& [asked, made] : cases) {
    SCOPED_TRACE(asked);
    const SimulationResult result = CrossImpactSimulator::simulate(model, asked, 3, 8, 12);
    EXPECT_EQ(result.runs, made);
    // Frequencies are taken over the runs made, not those asked for. Dividing 1008 counted runs by
    // 1000 would make this total 1.008.
    double total = 0;
    for (const auto& [pattern, frequency] : result.distribution) total += frequency;
    EXPECT_NEAR(total, 1.0, 1e-12);
    // Every share is a count over the runs made.
    for (double a : result.adjusted)
      EXPECT_NEAR(a * static_cast<double>(made), std::round(a * static_cast<double>(made)), 1e-9);
  }
}

TEST(CrossImpactSimulatorTest, EachChunkDrawsFromItsOwnSeed) {
  // One question and one run per chunk: chunk c decides it with the first draw of a generator
  // seeded with seed + (c + 1) × 0x9E3779B97F4A7C15, yes when the draw's low 53 bits scaled into
  // [0, 1) fall below the question's chance.
  const std::uint64_t seed = 10510513;
  const CrossImpactModel model(Questions{{5, 0.5}}, {});
  int yes = 0;
  for (std::uint64_t c = 0; c < 16; ++c) {
    // The product and sum wrap modulo 2^64, which is defined for unsigned integers. Using c + 1
    // keeps chunk 0 off the bare seed.
    SplitMix64 generator(seed + (c + 1) * 0x9E3779B97F4A7C15ULL);
    // A double holds any 53-bit integer exactly, so the cast rounds nothing and u stays below 1.
    // The bits chosen and the scaling are part of the expected sequence; changing either changes
    // results for a given seed.
    const double u = static_cast<double>(generator.next() & ((1ULL << 53) - 1)) * 0x1p-53;
    yes += u < Prob::sigmoid(Prob::logit(0.5)) ? 1 : 0;
  }
  // Sixteen runs give each chunk exactly one, so the yes count over 16 can be compared directly
  // with the draws above.
  const SimulationResult result = CrossImpactSimulator::simulate(model, 16, seed, 1, 2);
  EXPECT_DOUBLE_EQ(result.adjusted[0], yes / 16.0);
}

TEST(CrossImpactSimulatorTest, WithoutPairsQuestionsComeOutIndependently) {
  const CrossImpactModel model(Questions{{1, 0.2}, {2, 0.5}, {3, 0.9}}, {});
  const SimulationResult result = CrossImpactSimulator::simulate(model, 20000, 11, 8, 12);
  for (std::size_t j = 0; j < 3; ++j) {
    // At 20000 runs the standard error is at most about 0.0035, so 0.015 leaves roughly four of
    // them. The seed is fixed, so the outcome doesn't vary between executions.
    EXPECT_NEAR(result.adjusted[j], model.marginals[j], 0.015);
    for (std::size_t i = 0; i < 3; ++i) {
      if (i == j) {
        // P(i | i) is a count divided by itself, so it is exactly 1.
        EXPECT_EQ(result.conditional[i][i], 1.0);
      } else {
        // The looser tolerance is needed because a conditional rests only on the runs where i came
        // out yes. For question 1 that is about 4000 of the 20000, with a standard error near
        // 0.008.
        EXPECT_NEAR(result.conditional[i][j], result.adjusted[j], 0.03) << i << " " << j;
      }
    }
  }
}

TEST(CrossImpactSimulatorTest, ALinkShiftsOnlyQuestionsNotYetDecided) {
  // B follows A only in the runs where A is decided first (half of them, by the random order);
  // in the others B keeps its own 0.6. So P(B | A yes) = (0.8 + 0.6) / 2 and P(B | A no) =
  // (0.4 + 0.6) / 2, while B stays at 0.6 overall and A, which nothing shifts, at 0.5.
  const CrossImpactModel model(Questions{{1, 0.5}, {2, 0.6}}, {pair(1, 2, 0.8, 0.4)});
  const SimulationResult result = CrossImpactSimulator::simulate(model, 40000, 10510513, 8, 12);
  EXPECT_NEAR(result.adjusted[0], 0.5, 0.012);
  EXPECT_NEAR(result.adjusted[1], 0.6, 0.012);
  EXPECT_NEAR(result.conditional[0][1], 0.7, 0.015);
  // The result holds P(B | A yes) but not P(B | A no), so the latter is solved from P(B) = P(A)P(B
  // | A) + P(not A)P(B | not A). With the expected values: (0.6 - 0.5 × 0.7) / 0.5 = 0.5.
  const double bGivenNotA =
      (result.adjusted[1] - result.adjusted[0] * result.conditional[0][1]) / (1 - result.adjusted[0]);
  EXPECT_NEAR(bGivenNotA, 0.5, 0.015);
  // The conditional table is consistent: P(A and B) read from either row is the same.
  EXPECT_NEAR(result.adjusted[0] * result.conditional[0][1], result.adjusted[1] * result.conditional[1][0], 1e-12);
}

TEST(CrossImpactSimulatorTest, AQuestionThatNeverComesOutYesHasAdjustedAsItsRow) {
  // The marginal must be exactly 0 here. Building from Questions would lift it to 0.005, and
  // question 2 would then be likely to come out yes in a few of the 2000 runs.
  CrossImpactModel model(std::vector<std::int64_t>{1, 2, 3}, std::vector<double>{0.5, 0.0, 0.5});
  model.shiftYes[0][1] = -50;  // and when question 1 is yes, it pushes 2 further down
  const SimulationResult result = CrossImpactSimulator::simulate(model, 2000, 4, 8, 12);
  // An assertion, because the fallback below applies only when question 2 had no yes at all.
  ASSERT_EQ(result.adjusted[1], 0.0);
  // Nothing can be conditioned on an outcome that never occurred, and dividing by its count would
  // be 0 / 0. The whole row is adjusted, so even the diagonal entry is 0 here and not 1.
  EXPECT_EQ(result.conditional[1], result.adjusted);
  EXPECT_EQ(result.conditional[0][0], 1.0);
}

TEST(CrossImpactSimulatorTest, ScenarioQuestionsAreTheMostUncertainAndConnectedInPositionOrder) {
  // Scores m(1 - m)(influence + 1): 3 and 4, linked to each other, lead; then 2 (0.25) just
  // ahead of 5 (0.2475); 1 is nearly settled. Taken in score order, listed in position order.
  const CrossImpactModel model(Questions{{1, 0.05}, {2, 0.5}, {3, 0.2}, {4, 0.2}, {5, 0.45}},
                               {pair(3, 4, 0.99, 0.01), pair(4, 3, 0.99, 0.01)});
  // Three scenario questions and two scenarios are asked for. Without their link, 3 and 4 would
  // score 0.2 × 0.8 = 0.16 and lose to both 2 and 5, so their place in the list shows that
  // influence counts.
  const SimulationResult result = CrossImpactSimulator::simulate(model, 3200, 9, 3, 2);
  EXPECT_EQ(result.scenarioIDs, (std::vector<std::int64_t>{2, 3, 4}));
  ASSERT_EQ(result.scenarios.size(), 2u);
  EXPECT_GE(result.scenarios[0].frequency, result.scenarios[1].frequency);
  for (const Scenario& s : result.scenarios) {
    ASSERT_EQ(s.outcomes.size(), 3u);
    std::uint64_t pattern = 0;
    // Bit t of a pattern is the outcome of the t-th scenario question, so the first question is
    // the lowest bit: yes, no, no is pattern 1 and no, no, yes is pattern 4.
    for (std::size_t t = 0; t < 3; ++t) pattern |= static_cast<std::uint64_t>(s.outcomes[t]) << t;
    // The id is the pattern in base 2, which puts the first question at the right end. Tree ids
    // run the other way, with the first question on the left.
    EXPECT_EQ(std::stoull(s.id, nullptr, 2), pattern);
    EXPECT_EQ(s.id == "0", pattern == 0);
    // A scenario's frequency is the distribution's own value, so the two can be compared exactly;
    // at() throws if the pattern is missing.
    EXPECT_EQ(s.frequency, result.distribution.at(pattern));
  }

  // More scenario questions asked for than there are: all of them.
  const SimulationResult all = CrossImpactSimulator::simulate(model, 16, 9, 50, 100);
  EXPECT_EQ(all.scenarioIDs, model.ids);
  // Sixteen runs can show at most 16 patterns, below the 100 scenarios allowed, so none is cut
  // off.
  EXPECT_EQ(all.scenarios.size(), all.distribution.size());

  // None: every run is pattern 0.
  for (int size : {0, -3}) {
    // A negative size behaves like 0. With no bits to set, the runs all fall on pattern 0, whose
    // scenario has no outcomes and frequency 1.
    const SimulationResult none = CrossImpactSimulator::simulate(model, 1000, 9, size, 12);
    EXPECT_TRUE(none.scenarioIDs.empty());
    ASSERT_EQ(none.scenarios.size(), 1u);
    EXPECT_EQ(none.scenarios[0], (Scenario{"0", {}, 1.0}));
    EXPECT_EQ(none.distribution, (std::map<std::uint64_t, double>{{0, 1.0}}));
  }
}

// A model with chains, forks and both kinds of shift, to compare whole results.
CrossImpactModel linkedModel() {
  Questions questions;
  std::vector<CrossImpact> pairs;
  // Marginals rise from 0.1 to 0.883, clear of the clamp at both ends.
  for (int i = 0; i < 30; ++i) questions.push_back({100 + i, 0.1 + 0.027 * i});
  // A chain of upward links, from 100 to 101 and on to 129.
  for (int i = 0; i < 29; ++i) pairs.push_back(pair(100 + i, 101 + i, 0.85, 0.2, 0.9));
  // Links that push down, since yes gives 0.1 and no gives 0.7. They also close loops, such as 103
  // to 121 to 127 to 109 and back to 103. For i = 0 and i = 15 the target is the question itself,
  // so those two pairs have no effect.
  for (int i = 0; i < 30; i += 3) pairs.push_back(pair(100 + i, 100 + (i * 7) % 30, 0.1, 0.7, 0.6));
  return CrossImpactModel(questions, pairs);
}

TEST(CrossImpactSimulatorTest, TheSameModelRunsAndSeedGiveTheSameResultOnAnyThreadCount) {
  const CrossImpactModel model = linkedModel();
  const SimulationResult one = CrossImpactSimulator::simulate(model, 5000, 10510513, 8, 12, 1);
  EXPECT_EQ(one.runs, 5008);
  for (std::size_t threads : {2u, 3u, 16u, 0u}) {
    SCOPED_TRACE(threads);
    // Whole results are compared with ==, so the doubles must match exactly. That needs the
    // chunks' seeds to depend on the chunk's index and not on the thread, and the merge not to
    // depend on which thread finishes first.
    EXPECT_TRUE(CrossImpactSimulator::simulate(model, 5000, 10510513, 8, 12, threads) == one);
  }
  // A neighbouring seed has to lead to different draws, which shows that the seed is really used.
  const SimulationResult other = CrossImpactSimulator::simulate(model, 5000, 10510514, 8, 12, 2);
  EXPECT_NE(other.adjusted, one.adjusted);
}

// ---- The outcome tree ------------------------------------------------------------------------

TEST(OutcomeTreeTest, TwoIndependentHalvesSplitEvenlyYesFirst) {
  const CrossImpactModel model(Questions{{7, 0.5}, {8, 0.5}}, {});
  const SimulationResult result = CrossImpactSimulator::simulate(model, 20000, 10510513, 8, 12);
  // The arguments are the depth and the smallest share a branch needs to stay; 0 keeps them all.
  const Branch root = result.tree(2, 0);
  EXPECT_EQ(root.id, "root");
  EXPECT_EQ(root.questionID, std::nullopt);
  EXPECT_EQ(root.outcome, std::nullopt);
  EXPECT_EQ(root.joint, 1.0);
  EXPECT_EQ(root.conditional, 1.0);
  ASSERT_EQ(root.children.size(), 2u);
  // An id is the path from the root, one digit per level with 1 for yes: "10" is question 7 yes,
  // then 8 no. The yes branch comes first at both levels.
  const char* ids[2][2] = {{"11", "10"}, {"01", "00"}};
  for (std::size_t a = 0; a < 2; ++a) {
    const Branch& first = root.children[a];
    EXPECT_EQ(first.id, a == 0 ? "1" : "0");
    EXPECT_EQ(first.questionID, 7);
    EXPECT_EQ(first.outcome, a == 0);
    EXPECT_NEAR(first.joint, 0.5, 0.015);
    EXPECT_NEAR(first.conditional, 0.5, 0.015);
    ASSERT_EQ(first.children.size(), 2u);
    for (std::size_t b = 0; b < 2; ++b) {
      const Branch& second = first.children[b];
      EXPECT_EQ(second.id, ids[a][b]);
      EXPECT_EQ(second.questionID, 8);
      EXPECT_EQ(second.outcome, b == 0);
      EXPECT_NEAR(second.joint, 0.25, 0.015);
      EXPECT_NEAR(second.conditional, 0.5, 0.03);
      // joint is the share of all runs and conditional the share of the parent's, so about 0.25 /
      // 0.5 = 0.5 on the second level.
      EXPECT_DOUBLE_EQ(second.conditional, second.joint / first.joint);
      EXPECT_TRUE(second.children.empty());
    }
  }
  // Each level's masses add up to the level above.
  EXPECT_NEAR(root.children[0].joint + root.children[1].joint, 1.0, 1e-12);

  // A prune between the two levels' shares keeps the halves and drops every quarter.
  const Branch pruned = result.tree(2, 0.4);
  ASSERT_EQ(pruned.children.size(), 2u);
  EXPECT_EQ(pruned.children[0].id, "1");
  EXPECT_EQ(pruned.children[1].id, "0");
  EXPECT_TRUE(pruned.children[0].children.empty());
  EXPECT_TRUE(pruned.children[1].children.empty());
}

TEST(OutcomeTreeTest, DepthIsLimitedByTheScenarioQuestionsAndNeverBelowZero) {
  const CrossImpactModel model(Questions{{7, 0.5}, {8, 0.5}}, {});
  const SimulationResult result = CrossImpactSimulator::simulate(model, 1600, 1, 8, 12);
  // A negative depth counts as 0 and leaves the root alone. The smallest int is included because
  // subtracting 1 from it would overflow.
  for (int depth : {0, -1, -1000, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(depth);
    EXPECT_TRUE(result.tree(depth, 0).children.empty());
  }
  // Depth 9 stops at the two scenario questions there are.
  EXPECT_EQ(result.tree(9, 0), result.tree(2, 0));
  EXPECT_TRUE(CrossImpactSimulator::simulate(model, 1600, 1, 0, 12).tree(5, 0).children.empty());
}

TEST(OutcomeTreeTest, BranchesThatNeverOccurredStayOnlyWithPruneZero) {
  // Question 1 always came out yes: the "0" branch has joint 0.
  SimulationResult result;
  // Filled in by hand, since tree needs just the scenario questions and the distribution here. Bit
  // 0 is question 1, so 0b01 means 1 yes and 2 no, which is the tree's "10".
  result.scenarioIDs = {1, 2};
  result.distribution = {{0b01, 0.75}, {0b11, 0.25}};
  const Branch kept = result.tree(2, 0);
  ASSERT_EQ(kept.children.size(), 2u);
  const Branch& never = kept.children[1];
  EXPECT_EQ(never.id, "0");
  EXPECT_EQ(never.joint, 0);
  ASSERT_EQ(never.children.size(), 2u);
  // The parent's joint is 0, so the usual division would be 0 / 0. The conditional is set to 0
  // instead of becoming NaN.
  EXPECT_EQ(never.children[0].conditional, 0);
  EXPECT_EQ(never.children[1].conditional, 0);
  EXPECT_EQ(kept.children[0].children[0].id, "11");
  EXPECT_EQ(kept.children[0].children[0].joint, 0.25);
  EXPECT_EQ(kept.children[0].children[1].joint, 0.75);

  // At 0.3 the "0" branch (0) and "11" (0.25) go, while "1" (1.0) and "10" (0.75) stay. A node may
  // therefore be left with a single child, so look branches up by id or outcome, not by position.
  const Branch pruned = result.tree(2, 0.3);
  ASSERT_EQ(pruned.children.size(), 1u);
  EXPECT_EQ(pruned.children[0].id, "1");
  ASSERT_EQ(pruned.children[0].children.size(), 1u);
  EXPECT_EQ(pruned.children[0].children[0].id, "10");
}

TEST(SimulationResultTest, AdjustedProbabilityByQuestionID) {
  const CrossImpactModel model(Questions{{4, 0.3}, {9, 0.6}}, {});
  const SimulationResult result = CrossImpactSimulator::simulate(model, 160, 2, 8, 12);
  EXPECT_EQ(result.adjustedProbability(9), result.adjusted[1]);
  // An unknown id gives nullopt, which can't be confused with a probability of 0.
  EXPECT_EQ(result.adjustedProbability(5), std::nullopt);

  // The first position of an id counts; an id without a value has none.
  SimulationResult made;
  // Three ids but two values: 3 is found at position 0 and gives 0.1, while 8 sits at position 2,
  // past the end of adjusted, and must not be read from there.
  made.ids = {3, 3, 8};
  made.adjusted = {0.1, 0.9};
  EXPECT_EQ(made.adjustedProbability(3), 0.1);
  EXPECT_EQ(made.adjustedProbability(8), std::nullopt);
}

}  // namespace
}  // namespace drovi
