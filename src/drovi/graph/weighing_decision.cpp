// The deciding of a weighing pass (weighing_decision.h).
#include "drovi/graph/weighing_decision.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "drovi/graph/weighing_vectors.h"
#include "drovi/graph/weighing_writes.h"
#include "drovi/platform/clock.h"

namespace drovi::weighing {

namespace {

// A first reporter nobody else has joined counts as unconfirmed after 5 days.
constexpr double kCreditAfter = 432'000;
// An event first weighed within 48 hours of its creation takes the market's confirmation.
constexpr double kConfirmWithin = 172'800;
// A weighing due is set this much early, for the rounding of its arithmetic (seconds).
constexpr double kDueMargin = 1e-4;
// A stored row whose effective weight is within this share of the new one, and whose other
// factors but freshness, age and reliability are unchanged, is kept as it is.
constexpr double kDrift = 1e-3;

}  // namespace

void PassDecision::useRecords() {
  expectedByName_.assign(in_.names.size(), std::nullopt);
  for (std::size_t i = 0; i < in_.names.size(); ++i) {
    const auto found = records_.find(in_.names.text(static_cast<std::int32_t>(i)));
    if (found != records_.end()) expectedByName_[i] = found->second.expected();
  }
  priorByKind_.resize(in_.kinds.size());
  for (std::size_t i = 0; i < in_.kinds.size(); ++i) {
    priorByKind_[i] = EvidenceStore::priorReliability(in_.kinds.text(static_cast<std::int32_t>(i))).expected();
  }
}

void PassDecision::creditRecords() {
  records_ = in_.records;
  credited_.clear();
  addCredits();
  settleCredits();
}

void PassDecision::creditRecordsInChunks(std::size_t chunk) {
  records_ = in_.records;
  credited_.clear();
  // Only an event that some signal names and whose row is not credited can be given a credit:
  // those are read, a chunk of them at a time in the order of ids, rather than every event.
  std::vector<std::int64_t> candidates;
  in_.complete =
      in_.weighing.forEachReportedUncredited([&](std::int64_t id) { candidates.push_back(id); }) && in_.complete;
  const std::size_t step = std::max<std::size_t>(chunk, 1);
  for (std::size_t from = 0; from < candidates.size(); from += step) {
    const std::size_t to = std::min(candidates.size(), from + step);
    in_.readCreditInputsOf(std::span<const std::int64_t>(candidates.data() + from, to - from));
    addCredits();
  }
  settleCredits();
}

void PassDecision::settleCredits() {
  std::sort(credited_.begin(), credited_.end());
  credited_.erase(std::unique(credited_.begin(), credited_.end()), credited_.end());
  useRecords();
}

void PassDecision::addCredits() {
  // In the order of ids, that of the transaction's credits: the first credit of a source
  // without a record starts it from the prior of that report's kind.
  for (const auto& [id, position] : in_.eventIndex) {
    const StoredRow& row = in_.storedRows[position];
    if (row.present() && row.credited()) continue;
    const CreditRule rule = creditRuleOf(position);
    if (rule.credit == ReporterCredit::None) continue;
    const std::string& name = in_.names.text(rule.first->name);
    auto [record, made] = records_.try_emplace(name, EvidenceStore::priorReliability(in_.kinds.text(rule.first->kind)));
    // As the statement adds them: alpha + 1, beta + 0 for a confirmation, the reverse halved.
    const bool confirm = rule.credit == ReporterCredit::Confirm;
    record->second.alpha = record->second.alpha + (confirm ? 1.0 : 0.0);
    record->second.beta = record->second.beta + (confirm ? 0.0 : 0.5);
    credited_.push_back(name);
  }
}

Nature PassDecision::natureOf(std::size_t i) const {
  if (const std::optional<Nature> own = in_.events[i].nature()) return *own;
  const std::span<const Report> reports = in_.reportsOf(i);
  bool market = false;
  bool allCommunity = !reports.empty();
  for (const Report& r : reports) {
    market = market || in_.kinds.text(r.kind) == "market";
    allCommunity = allCommunity && in_.kinds.text(r.kind) == "community";
  }
  return market ? Nature::Data : allCommunity ? Nature::Rumour : Nature::Statement;
}

// Half the time in which the fastest-ageing kind moves a weight by kDrift. A row is kept only
// when it stays within kDrift of its stored value for that long, so that a pass within it
// would write no row for age alone.
double PassDecision::steadyHorizon() const {
  double shortestLife = 0;
  for (std::size_t i = 0; i < kAllNatures.size(); ++i) {
    const double life = in_.halfLifeOf(kAllNatures[i]);
    if (i == 0 || life < shortestLife) shortestLife = life;
  }
  return shortestLife * static_cast<double>(kSecondsPerDay) * -std::log2(1 - kDrift) / 2;
}

PassDecision::CreditRule PassDecision::creditRuleOf(std::size_t i) const {
  const std::span<const Report> reports = in_.reportsOf(i);
  CreditRule rule;
  if (reports.empty()) return rule;
  rule.first = &reports.front();
  for (const Report& r : reports) {
    if (r.t < rule.first->t) rule.first = &r;
  }
  bool twoNames = false;
  for (const Report& r : reports) twoNames = twoNames || r.name != reports.front().name;
  const StoredRow& row = in_.storedRows[i];
  if (twoNames) {
    rule.credit = ReporterCredit::Confirm;
  } else if (in_.now - in_.events[i].createdAt > kCreditAfter) {
    rule.credit = ReporterCredit::Unconfirm;
  } else if (!(row.present() && row.credited())) {
    rule.due = in_.events[i].createdAt + kCreditAfter;
  }
  return rule;
}

double PassDecision::weighAgeAndReliability(std::size_t i, Significance& s) const {
  const std::span<const Report> reports = in_.reportsOf(i);
  double latest = in_.events[i].createdAt;
  if (!reports.empty()) {
    latest = reports.front().t;
    for (const Report& r : reports) latest = std::max(latest, r.t);
  }
  s.ageDays = std::max(0.0, (in_.now - latest) / static_cast<double>(kSecondsPerDay));
  s.decay = Significance::freshness(s.ageDays, in_.halfLifeOf(s.nature));

  // Reliability: the mean over the reports (a source reporting twice counts twice).
  if (reports.empty()) {
    s.reliability = 0.5;
  } else {
    double sum = 0;
    for (const Report& r : reports) {
      const std::optional<double>& own = expectedByName_[static_cast<std::size_t>(r.name)];
      sum += own ? *own : priorByKind_[static_cast<std::size_t>(r.kind)];
    }
    s.reliability = sum / static_cast<double>(reports.size());
  }
  return latest;
}

EventWeighing PassDecision::weighEvent(std::size_t i, Nature nature, std::optional<double> nearest, double consequence,
                                       double horizon, std::optional<double>& due) {
  const EventRow& event = in_.events[i];
  const std::span<const Report> reports = in_.reportsOf(i);
  const StoredRow* row = in_.storedRows[i].present() ? &in_.storedRows[i] : nullptr;
  EventWeighing weighing;
  Significance& s = weighing.significance;
  s.nodeID = event.id;
  s.nature = nature;
  const double latest = weighAgeAndReliability(i, s);

  // Corroboration.
  std::vector<std::int32_t> originSet, kindSet;
  for (const Report& r : reports) {
    originSet.push_back(r.origin);
    kindSet.push_back(r.kind);
  }
  for (std::vector<std::int32_t>* set : {&originSet, &kindSet}) {
    std::sort(set->begin(), set->end());
    set->erase(std::unique(set->begin(), set->end()), set->end());
  }
  s.origins = std::max<std::int64_t>(1, static_cast<std::int64_t>(originSet.size()));
  s.independence = Significance::corroboration(s.origins, static_cast<std::int64_t>(kindSet.size()));

  // Novelty and market confirmation are fixed at the first weighing.
  if (row && row->surprise() && *row->surprise() != 0) {
    s.surprise = *row->surprise();
  } else {
    s.surprise = Significance::novelty(nearest);
  }
  if (row && row->confirmation() && *row->confirmation() != 0) {
    s.confirmation = *row->confirmation();
  } else {
    s.confirmation = in_.now - event.createdAt < kConfirmWithin ? in_.marketConfirmation() : 1.0;
  }
  s.consequence = consequence;

  // Centrality of the involved actors.
  const std::span<const std::int64_t> members = in_.membersOf(i);
  if (members.empty() || in_.degreeNorm == 0) {
    s.centrality = 0.95;
  } else {
    double sum = 0;
    for (std::int64_t member : members) {
      const auto degree = in_.degrees.find(member);
      sum += std::log(static_cast<double>(degree != in_.degrees.end() ? degree->second : 1) + 1);
    }
    s.centrality = std::min(sum / static_cast<double>(members.size()) / in_.degreeNorm, 1.0) * 0.35 + 0.85;
  }

  s.base = event.salience;
  s.cost = cost(s.nature);

  // The crediting rule, decided now and applied in the transaction.
  weighing.credited = row && row->credited();
  const CreditRule rule = creditRuleOf(i);
  weighing.credit = rule.credit;
  if (!weighing.credited && weighing.credit != ReporterCredit::None) {
    weighing.firstReporter = in_.names.text(rule.first->name);
    weighing.firstReporterKind = in_.kinds.text(rule.first->kind);
  }
  settle(weighing, i, latest, horizon, rule.due, due);
  return weighing;
}

void PassDecision::settle(EventWeighing& weighing, std::size_t i, double latest, double horizon,
                          std::optional<double> creditDue, std::optional<double>& due) const {
  const Significance& s = weighing.significance;
  const StoredRow* row = in_.storedRows[i].present() ? &in_.storedRows[i] : nullptr;
  const double halfLife = in_.halfLifeOf(s.nature);
  // A row that only aged a little, and stays so for the horizon, is kept: every start
  // weighs, and each rewritten row costs writes. Age only lowers a weight, at most by the
  // factor of freshness over the horizon. So is a row whose source's record moved by a
  // credit or two: one credit moves a record of some hundred reports by well under the
  // tolerance, and rewriting every event of the source for it would rewrite a twelfth of
  // the graph every few seconds on a large one. The credits add up against the stored row,
  // so the row is rewritten once they move its weight by more than the tolerance.
  const double effective = s.effective();
  const double ahead = effective * std::pow(2.0, -horizon / (halfLife * static_cast<double>(kSecondsPerDay)));
  weighing.write =
      !(row && row->natureCode == natureCodeOf(s.nature) && row->base == s.base && row->cost == s.cost &&
        row->independence == s.independence && row->surprise() == s.surprise && row->consequence() == s.consequence &&
        row->centrality == s.centrality && row->confirmation() == s.confirmation && row->origins == s.origins &&
        in_.events[i].weight() == row->effective &&
        std::abs(effective - row->effective) <= kDrift * std::abs(row->effective) &&
        ahead >= (1 - kDrift) * row->effective);

  // When the stored row stops being kept for age alone: when the weight, falling with age
  // from the product of the other factors, drops below what keeps it within kDrift of the
  // stored one for the horizon. (A little early rather than late: weighing an event early
  // finds the same as a pass over every event would.)
  const double stored = weighing.write ? effective : row->effective;
  due.reset();
  if (stored > 0) {
    const double product = s.base * (s.cost / 0.7) * (s.reliability + 0.5) * s.independence * s.surprise *
                           s.consequence * s.centrality * s.confirmation;
    const double floor =
        (1 - kDrift) * stored * std::pow(2.0, horizon / (halfLife * static_cast<double>(kSecondsPerDay)));
    if (!(product > 0) || !(floor <= 1.5)) {
      due = in_.now;
    } else {
      const double age = std::log2(product / floor) * halfLife * static_cast<double>(kSecondsPerDay);
      due = std::isfinite(age) ? latest + age - kDueMargin : in_.now;
    }
  }
  if (creditDue) due = due ? std::min(*due, *creditDue) : *creditDue;
}

std::optional<double> PassDecision::movedConsequence(std::int64_t id) const {
  const auto at = std::lower_bound(moved_.begin(), moved_.end(), id,
                                   [](const auto& entry, std::int64_t key) { return entry.first < key; });
  return at != moved_.end() && at->first == id ? std::optional<double>(at->second) : std::nullopt;
}

void PassDecision::reweighReliability(WeighingPlan& plan) {
  const double horizon = steadyHorizon();
  // A moved probability rewrites most of its events: grown once, not copied as it fills.
  plan.events.reserve(plan.events.size() + in_.events.size());
  plan.visited.reserve(plan.visited.size() + in_.events.size());
  plan.dues.reserve(plan.dues.size() + in_.events.size());
  for (std::size_t i = 0; i < in_.events.size(); ++i) {
    const EventRow& event = in_.events[i];
    const StoredRow& row = in_.storedRows[i];
    const Nature nature = natureOf(i);
    const CreditRule rule = creditRuleOf(i);
    const std::optional<double> consequence = movedConsequence(event.id);
    // What the stored row stands for unless a change the triggers note moved it.
    if (!row.present() || !row.surprise() || *row.surprise() == 0 || !row.confirmation() || *row.confirmation() == 0 ||
        !(consequence || row.consequence()) || row.natureCode != natureCodeOf(nature) || row.base != event.salience ||
        row.cost != cost(nature) || (!row.credited() && rule.credit != ReporterCredit::None)) {
      plan.restale.push_back(event.id);
      continue;
    }
    EventWeighing weighing;
    Significance& s = weighing.significance;
    s.nodeID = event.id;
    s.nature = nature;
    s.base = row.base;
    s.cost = row.cost;
    s.independence = row.independence;
    s.origins = row.origins;
    s.surprise = *row.surprise();
    s.confirmation = *row.confirmation();
    s.consequence = consequence ? *consequence : *row.consequence();
    s.centrality = row.centrality;
    const double latest = weighAgeAndReliability(i, s);
    weighing.credited = row.credited();
    weighing.credit = rule.credit;
    std::optional<double> due;
    settle(weighing, i, latest, horizon, rule.due, due);
    plan.visited.push_back(event.id);
    plan.dues.emplace_back(event.id, due);
    if (weighing.write) plan.events.push_back(std::move(weighing));
  }
  std::stable_sort(plan.events.begin(), plan.events.end(), [](const EventWeighing& a, const EventWeighing& b) {
    return a.significance.nodeID < b.significance.nodeID;
  });
}

WeighingPlan PassDecision::decide() {
  const std::size_t n = in_.events.size();
  VectorFactors vectors = weighByVectors(in_, stale_, moved_);
  const double horizon = steadyHorizon();

  WeighingPlan plan;
  plan.now = in_.now;
  plan.changes = in_.complete ? changes_ : std::nullopt;
  plan.steadyUntil = in_.now + horizon;
  plan.every = in_.reading == PassInputs::Reading::Every;
  if (in_.reading == PassInputs::Reading::Listed) {
    plan.visited = in_.listed;
    plan.eventCount = currentEventCount(in_.store, changes_).value_or(static_cast<std::int64_t>(n));
  } else {
    plan.eventCount = static_cast<std::int64_t>(n);
  }
  plan.dues.reserve(n);
  const auto weigh = [&](std::size_t i) {
    std::optional<double> due;
    EventWeighing weighing = weighEvent(i, natureOf(i), vectors.nearest[i], vectors.consequence[i], horizon, due);
    plan.dues.emplace_back(in_.events[i].id, due);
    // Only what the transaction writes is kept: a plan of every event would be the largest
    // thing a pass holds.
    if (weighing.write || (!weighing.credited && weighing.credit != ReporterCredit::None)) {
      plan.events.push_back(std::move(weighing));
    }
  };
  for (std::size_t i = 0; i < n; ++i) weigh(i);
  // Written in the order of ids, that of the tables' pages.
  std::stable_sort(plan.events.begin(), plan.events.end(), [](const EventWeighing& a, const EventWeighing& b) {
    return a.significance.nodeID < b.significance.nodeID;
  });
  plan.events.shrink_to_fit();
  if (stale_) {
    std::vector<std::int64_t> renewed = std::move(vectors.renewed);
    renewed.insert(renewed.end(), stale_->begin(), stale_->end());
    std::sort(renewed.begin(), renewed.end());
    renewed.erase(std::unique(renewed.begin(), renewed.end()), renewed.end());
    plan.bearingRenewed = std::move(renewed);
  }
  plan.bearing = std::move(vectors.bearing);
  std::sort(plan.bearing.begin(), plan.bearing.end());
  plan.bearing.erase(std::unique(plan.bearing.begin(), plan.bearing.end()), plan.bearing.end());
  return plan;
}

std::pair<std::int64_t, std::int64_t> PassDecision::chunkRange(std::size_t from, std::size_t chunk) const {
  const std::vector<std::int64_t>& ids = in_.everyID;
  const std::size_t to = std::min(ids.size(), from + std::max<std::size_t>(chunk, 1));
  return {from == 0 ? std::numeric_limits<std::int64_t>::min() : ids[from],
          to == ids.size() ? std::numeric_limits<std::int64_t>::max() : ids[to] - 1};
}

WeighingPlan PassDecision::decideInChunks(std::size_t chunk, const ChunkWriter& write) {
  const double horizon = steadyHorizon();
  WeighingPlan plan;
  plan.now = in_.now;
  plan.changes = changes_;
  plan.steadyUntil = in_.now + horizon;
  plan.every = true;
  plan.eventCount = static_cast<std::int64_t>(in_.everyID.size());
  WeighedChunk out;
  for (std::size_t from = 0; from < in_.everyID.size(); from += std::max<std::size_t>(chunk, 1)) {
    const auto [first, last] = chunkRange(from, chunk);
    in_.readChunk(first, last);
    // The chunk's names may be new to the pass.
    useRecords();
    VectorFactors vectors = weighByVectors(in_, stale_, moved_);
    out.events.clear();
    out.dues.clear();
    // The chunk's due rows are those of its range of ids, so that a due row of a node that is
    // no current event any more is dropped too.
    out.first = first;
    out.last = last;
    for (const auto& [id, i] : in_.eventIndex) {
      std::optional<double> due;
      EventWeighing weighing = weighEvent(i, natureOf(i), vectors.nearest[i], vectors.consequence[i], horizon, due);
      out.dues.emplace_back(id, due);
      if (weighing.write || (!weighing.credited && weighing.credit != ReporterCredit::None)) {
        out.events.push_back(std::move(weighing));
      }
    }
    // The questions the chunk's events bear on replace those they bore on: those of every node
    // of the chunk's ids when no stored vector factor is kept; otherwise those of the events
    // worked out anew, and at the first chunk also those of the events noted stale (some
    // may be no current event any more).
    out.clearBearing = !stale_;
    out.complete = in_.complete;
    out.dropBearing = std::move(vectors.renewed);
    if (from == 0 && stale_) out.dropBearing.insert(out.dropBearing.end(), stale_->begin(), stale_->end());
    std::sort(out.dropBearing.begin(), out.dropBearing.end());
    out.dropBearing.erase(std::unique(out.dropBearing.begin(), out.dropBearing.end()), out.dropBearing.end());
    out.bearing = std::move(vectors.bearing);
    std::sort(out.bearing.begin(), out.bearing.end());
    out.bearing.erase(std::unique(out.bearing.begin(), out.bearing.end()), out.bearing.end());
    write(out);
  }
  if (!in_.complete) plan.changes.reset();
  return plan;
}

}  // namespace drovi::weighing
