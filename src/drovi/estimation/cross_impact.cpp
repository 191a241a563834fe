#include "drovi/estimation/cross_impact.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "drovi/platform/parallel_for.h"
#include "drovi/probability/prob.h"

namespace drovi {

namespace {

constexpr int kChunks = 16;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

double clampProbability(double p) { return Prob::clamp(p, Prob::kAnswerEpsilon); }

}  // namespace

// ---- The model -----------------------------------------------------------------------------------

CrossImpactModel::CrossImpactModel(std::vector<std::int64_t> ids_, std::vector<double> marginals_)
    : ids(std::move(ids_)), marginals(std::move(marginals_)) {
  if (ids.size() != marginals.size()) {
    throw std::invalid_argument("a cross-impact model needs one marginal per question");
  }
  const std::size_t n = ids.size();
  shiftYes.assign(n, std::vector<double>(n, 0.0));
  shiftNo.assign(n, std::vector<double>(n, 0.0));
}

CrossImpactModel::CrossImpactModel(const std::vector<std::pair<std::int64_t, double>>& questions,
                                   const std::vector<CrossImpact>& impacts) {
  const std::size_t n = questions.size();
  ids.reserve(n);
  marginals.reserve(n);
  std::unordered_map<std::int64_t, std::size_t> position;
  position.reserve(n);
  for (const auto& [id, probability] : questions) {
    if (!position.emplace(id, ids.size()).second) {
      throw std::invalid_argument("question " + std::to_string(id) + " is given twice to the cross-impact model");
    }
    ids.push_back(id);
    marginals.push_back(clampProbability(probability));
  }
  shiftYes.assign(n, std::vector<double>(n, 0.0));
  shiftNo.assign(n, std::vector<double>(n, 0.0));
  for (const CrossImpact& pair : impacts) {
    const auto a = position.find(pair.a);
    const auto b = position.find(pair.b);
    if (a == position.end() || b == position.end() || a->second == b->second) continue;
    const std::size_t i = a->second;
    const std::size_t j = b->second;
    const double yes = clampProbability(pair.pGivenA);
    const double no = clampProbability(pair.pGivenNotA);
    // What the pair and A's own chance say about B: the shifts move B away from this value,
    // so that on average over A's outcomes B keeps it.
    const double implied = clampProbability(marginals[i] * yes + (1 - marginals[i]) * no);
    // std::clamp keeps a NaN; a confidence that is not a number has no effect.
    const double weight = std::isnan(pair.confidence) ? 0.0 : std::clamp(pair.confidence, 0.0, 1.0);
    shiftYes[i][j] = weight * (Prob::logit(yes) - Prob::logit(implied));
    shiftNo[i][j] = weight * (Prob::logit(no) - Prob::logit(implied));
  }
}

// ---- The result ----------------------------------------------------------------------------------

std::optional<double> SimulationResult::adjustedProbability(std::int64_t id) const {
  for (std::size_t i = 0; i < ids.size() && i < adjusted.size(); ++i) {
    if (ids[i] == id) return adjusted[i];
  }
  return std::nullopt;
}

namespace {

// The outcome tree's walk over the distribution of joint outcomes.
class TreeBuilder {
 public:
  TreeBuilder(const SimulationResult& result, std::size_t depth, double prune)
      : result_(result), depth_(depth), prune_(prune) {}

  std::vector<Branch> children(std::vector<bool>& path, const std::string& id, double mass) const {
    std::vector<Branch> out;
    if (path.size() >= depth_) return out;
    const std::size_t level = path.size();
    for (const bool outcome : {true, false}) {
      path.push_back(outcome);
      const double m = massOf(path);
      if (m >= prune_) {
        Branch branch;
        branch.id = id + (outcome ? "1" : "0");
        branch.questionID = result_.scenarioIDs[level];
        branch.outcome = outcome;
        branch.joint = m;
        branch.conditional = mass > 0 ? m / mass : 0;
        branch.children = children(path, branch.id, m);
        out.push_back(std::move(branch));
      }
      path.pop_back();
    }
    return out;
  }

 private:
  // The summed share of the patterns that agree with every outcome of the path (a level past
  // the 64th has no bit and reads as no).
  double massOf(const std::vector<bool>& path) const {
    std::uint64_t mask = 0;
    std::uint64_t want = 0;
    for (std::size_t t = 0; t < path.size(); ++t) {
      if (t >= 64) {
        if (path[t]) return 0;  // never recorded as yes
        continue;
      }
      mask |= std::uint64_t{1} << t;
      if (path[t]) want |= std::uint64_t{1} << t;
    }
    double sum = 0;
    for (const auto& [pattern, frequency] : result_.distribution) {
      if ((pattern & mask) == want) sum += frequency;
    }
    return sum;
  }

  const SimulationResult& result_;
  const std::size_t depth_;
  const double prune_;
};

}  // namespace

Branch SimulationResult::tree(int depth, double prune) const {
  const std::size_t d = std::min<std::size_t>(depth < 0 ? 0 : static_cast<std::size_t>(depth), scenarioIDs.size());
  Branch root;
  root.id = "root";
  std::vector<bool> path;
  root.children = TreeBuilder(*this, d, prune).children(path, "", 1.0);
  return root;
}

// ---- The simulator -------------------------------------------------------------------------------

namespace {

// A uniform double in [0, 1) from the low 53 bits of one draw.
double uniform(SplitMix64& generator) {
  for (;;) {
    const double u = static_cast<double>(generator.next() & ((std::uint64_t{1} << 53) - 1)) * 0x1p-53;
    if (u != 1.0) return u;
  }
}

// A uniform integer in [0, bound), bound ≥ 1, by the multiply-and-reject method.
std::uint64_t below(SplitMix64& generator, std::uint64_t bound) {
  unsigned __int128 product = static_cast<unsigned __int128>(generator.next()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(generator.next()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

void shuffle(std::vector<std::uint32_t>& order, SplitMix64& generator) {
  const std::size_t length = order.size();
  if (length < 2) return;
  for (std::size_t i = 0; i + 1 < length; ++i) {
    const auto r = static_cast<std::size_t>(below(generator, length - i));
    if (r != 0) std::swap(order[i], order[i + r]);
  }
}

// The non-zero entries of both shift matrices, columns ascending: the shifts of question p
// coming out no are entries start[2p] to start[2p + 1], of it coming out yes start[2p + 1] to
// start[2p + 2], so that a decision picks its list by index rather than by a branch.
struct SparseShifts {
  std::vector<std::size_t> start;  // 2n + 1 offsets into the two lists below
  std::vector<std::uint32_t> column;
  std::vector<double> value;

  SparseShifts(const std::vector<std::vector<double>>& shiftNo, const std::vector<std::vector<double>>& shiftYes) {
    start.reserve(2 * shiftNo.size() + 1);
    start.push_back(0);
    for (std::size_t p = 0; p < shiftNo.size(); ++p) {
      for (const std::vector<double>* row : {&shiftNo[p], &shiftYes[p]}) {
        for (std::size_t k = 0; k < row->size(); ++k) {
          if ((*row)[k] != 0) {
            column.push_back(static_cast<std::uint32_t>(k));
            value.push_back((*row)[k]);
          }
        }
        start.push_back(column.size());
      }
    }
  }
};

// The tally of one chunk. Joint counts are kept for k ≥ j only (the matrix is symmetric), in
// one flat upper triangle: row j begins at rowStart(j).
struct Partial {
  std::vector<std::uint64_t> happened;
  std::vector<std::uint32_t> joint;
  std::unordered_map<std::uint64_t, std::uint64_t> scenarios;
};

std::size_t triangleSize(std::size_t n) { return n * (n + 1) / 2; }
// Where row j of the upper triangle begins, less j, so that entry (j, k) is at rowBase(j) + k.
std::size_t rowBase(std::size_t j, std::size_t n) { return j * n - j * (j + 1) / 2; }

// Everything a chunk reads; shared by all chunks, never written while they run.
struct Plan {
  std::size_t n = 0;
  std::vector<double> base;             // log-odds of the marginals
  std::vector<double> baseProbability;  // sigmoid of base, for questions no shift has touched
  SparseShifts shifts;
  std::vector<std::uint32_t> scenarioBits;  // the positions that have a pattern bit, bit order
  std::int64_t perChunk = 0;
  std::uint64_t seed = 0;
};

Partial runChunk(const Plan& plan, int chunk) {
  const std::size_t n = plan.n;
  Partial tally;
  tally.happened.assign(n, 0);
  tally.joint.assign(triangleSize(n), 0);

  SplitMix64 generator(plan.seed + static_cast<std::uint64_t>(chunk + 1) * kGolden);
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::vector<double> logOdds(n);
  std::vector<std::uint32_t> yesFlag(n);  // 0 or 1, added row by row into the joint counts
  std::vector<std::uint32_t> yesList;
  yesList.reserve(n);
  // Raw pointers, so that the writes to the log-odds cannot make the compiler read the
  // plan's vectors again inside the loops.
  const double* base = plan.base.data();
  const double* baseProbability = plan.baseProbability.data();
  const std::size_t* start = plan.shifts.start.data();
  const std::uint32_t* column = plan.shifts.column.data();
  const double* value = plan.shifts.value.data();
  double* odds = logOdds.data();
  std::uint32_t* flags = yesFlag.data();

  for (std::int64_t run = 0; run < plan.perChunk; ++run) {
    shuffle(order, generator);
    std::copy(base, base + n, odds);
    for (const std::uint32_t p : order) {
      const double u = uniform(generator);
      // A question no shift has reached keeps its marginal's chance, worked out once.
      const double chance = odds[p] == base[p] ? baseProbability[p] : Prob::sigmoid(odds[p]);
      const std::uint32_t yes = u < chance ? 1 : 0;
      flags[p] = yes;
      // Shifts land on every question, decided or not: a decided question's log-odds are
      // never read again in this run, and the next run starts from the base again, so only
      // the questions still undecided are in effect moved.
      const std::size_t row = 2 * static_cast<std::size_t>(p) + yes;
      for (std::size_t e = start[row]; e < start[row + 1]; ++e) odds[column[e]] += value[e];
    }

    yesList.clear();
    for (std::size_t j = 0; j < n; ++j) {
      if (yesFlag[j]) yesList.push_back(static_cast<std::uint32_t>(j));
    }
    for (const std::uint32_t j : yesList) ++tally.happened[j];
    std::uint32_t* joint = tally.joint.data();
    if (yesList.size() * 8 < n) {
      // Few yes outcomes: count their pairs one by one.
      for (std::size_t a = 0; a < yesList.size(); ++a) {
        std::uint32_t* row = joint + rowBase(yesList[a], n);
        for (std::size_t b = a; b < yesList.size(); ++b) ++row[yesList[b]];
      }
    } else {
      // Many: add the yes flags to each yes row, a plain loop the compiler vectorises.
      for (const std::uint32_t j : yesList) {
        std::uint32_t* row = joint + rowBase(j, n);
        for (std::size_t k = j; k < n; ++k) row[k] += flags[k];
      }
    }

    std::uint64_t pattern = 0;
    for (std::size_t t = 0; t < plan.scenarioBits.size(); ++t) {
      pattern |= static_cast<std::uint64_t>(yesFlag[plan.scenarioBits[t]]) << t;
    }
    ++tally.scenarios[pattern];
  }
  return tally;
}

void checkShape(const CrossImpactModel& model) {
  const std::size_t n = model.ids.size();
  bool ok = model.marginals.size() == n && model.shiftYes.size() == n && model.shiftNo.size() == n;
  for (std::size_t i = 0; ok && i < n; ++i) ok = model.shiftYes[i].size() == n && model.shiftNo[i].size() == n;
  if (!ok) throw std::invalid_argument("a cross-impact model needs n marginals and two n × n shift tables");
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("a cross-impact model holds at most 2^32 - 1 questions");
  }
}

// The positions of the scenario questions: the most uncertain and most connected first, then
// put back in position order.
std::vector<std::size_t> scenarioPositions(const CrossImpactModel& model, int scenarioSize) {
  const std::size_t n = model.ids.size();
  std::vector<double> score(n);
  for (std::size_t j = 0; j < n; ++j) {
    double influence = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == j) continue;
      influence += std::abs(model.shiftYes[j][k]) + std::abs(model.shiftNo[j][k]) + std::abs(model.shiftYes[k][j]) +
                   std::abs(model.shiftNo[k][j]);
    }
    const double m = model.marginals[j];
    score[j] = m * (1 - m) * (influence + 1);
    // A score that is not a number (a hand-built model's) ranks last rather than breaking the sort.
    if (std::isnan(score[j])) score[j] = -std::numeric_limits<double>::infinity();
  }
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = i;
  std::stable_sort(positions.begin(), positions.end(),
                   [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
  positions.resize(std::min<std::size_t>(n, static_cast<std::size_t>(std::max(scenarioSize, 0))));
  std::sort(positions.begin(), positions.end());
  return positions;
}

std::string binary(std::uint64_t pattern) {
  if (pattern == 0) return "0";
  std::string digits;
  for (; pattern != 0; pattern >>= 1) digits.push_back((pattern & 1) ? '1' : '0');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

SimulationResult CrossImpactSimulator::simulate(const CrossImpactModel& model, std::int64_t runs, std::uint64_t seed,
                                                int scenarioSize, int topScenarios, std::size_t threads) {
  checkShape(model);
  if (runs > kMaxRuns) {
    throw std::invalid_argument("a simulation runs at most " + std::to_string(kMaxRuns) + " times, not " +
                                std::to_string(runs));
  }
  SimulationResult result;
  result.ids = model.ids;
  const std::size_t n = model.ids.size();
  if (n == 0 || runs <= 0) {
    result.adjusted = model.marginals;
    return result;
  }

  Plan plan{n, {}, {}, SparseShifts(model.shiftNo, model.shiftYes), {}, runs / kChunks + (runs % kChunks != 0), seed};
  plan.base.resize(n);
  plan.baseProbability.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    plan.base[i] = Prob::logit(model.marginals[i]);
    plan.baseProbability[i] = Prob::sigmoid(plan.base[i]);
  }
  const std::vector<std::size_t> scenario = scenarioPositions(model, scenarioSize);
  for (const std::size_t p : scenario) {
    result.scenarioIDs.push_back(model.ids[p]);
    if (plan.scenarioBits.size() < 64) plan.scenarioBits.push_back(static_cast<std::uint32_t>(p));
  }

  std::array<std::optional<Partial>, kChunks> slots;
  std::mutex slotLock;
  parallelFor(
      kChunks,
      [&](std::size_t c) {
        Partial tally = runChunk(plan, static_cast<int>(c));
        std::lock_guard<std::mutex> guard(slotLock);
        slots[c] = std::move(tally);
      },
      threads);

  // Merged on this thread in slot order, so that the result never depends on which chunk
  // finished first.
  std::vector<std::uint64_t> total(n, 0);
  std::vector<std::uint64_t> joint(triangleSize(n), 0);
  std::map<std::uint64_t, std::uint64_t> patterns;
  for (std::optional<Partial>& slot : slots) {
    if (!slot) continue;
    for (std::size_t j = 0; j < n; ++j) total[j] += slot->happened[j];
    for (std::size_t e = 0; e < joint.size(); ++e) joint[e] += slot->joint[e];
    for (const auto& [pattern, count] : slot->scenarios) patterns[pattern] += count;
    slot.reset();
  }

  const std::int64_t simulated = plan.perChunk * kChunks;
  const auto N = static_cast<double>(simulated);
  result.runs = simulated;
  result.adjusted.resize(n);
  for (std::size_t j = 0; j < n; ++j) result.adjusted[j] = static_cast<double>(total[j]) / N;
  result.conditional.assign(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    if (total[i] == 0) {
      result.conditional[i] = result.adjusted;
      continue;
    }
    const auto yesRuns = static_cast<double>(total[i]);
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t both = i <= j ? joint[rowBase(i, n) + j] : joint[rowBase(j, n) + i];
      result.conditional[i][j] = static_cast<double>(both) / yesRuns;
    }
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranked(patterns.begin(), patterns.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::size_t top = std::min<std::size_t>(ranked.size(), static_cast<std::size_t>(std::max(topScenarios, 0)));
  for (std::size_t s = 0; s < top; ++s) {
    const auto [pattern, count] = ranked[s];
    Scenario entry;
    entry.id = binary(pattern);
    entry.outcomes.resize(scenario.size(), false);
    for (std::size_t t = 0; t < scenario.size() && t < 64; ++t) entry.outcomes[t] = ((pattern >> t) & 1) != 0;
    entry.frequency = static_cast<double>(count) / N;
    result.scenarios.push_back(std::move(entry));
  }
  for (const auto& [pattern, count] : patterns) result.distribution.emplace(pattern, static_cast<double>(count) / N);
  return result;
}

}  // namespace drovi
