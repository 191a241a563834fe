/*
 * Tallies signals by outlet class and by host, then ranks the hosts. Each mix is made by one
 * SourceMixBuilder: add() classifies a signal and updates both tallies, and finish() copies them
 * into a SourceMix without changing the builder. The sourceMix functions hand a store reader a
 * visitor that feeds the builder row by row, while the Rows constructor feeds it from rows already
 * read. In the streamed functions a failed read discards whatever was tallied before it.
 */
#include "drovi/findings/source_mix.h"

#include <algorithm>
#include <type_traits>

#include "drovi/database/findings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/clock.h"

namespace drovi {

namespace {

constexpr std::size_t kTopHosts = 8;

// Builds a mix from the signals a store reader visits, as the rows are stepped.
class StreamedMix {
 public:
  FindingsStore::SignalVisit visitor() {
    // The visitor holds a pointer to this object, so the StreamedMix must stay in place and alive
    // until the read is over.
    return [this](std::string_view kind, std::string_view url, std::string_view body) {
      any_ = true;
      builder_.add(kind, url, body);
    };
  }
  // Whether any signal was visited.
  bool any() const { return any_; }
  SourceMix finish() const { return builder_.finish(); }

 private:
  SourceMixBuilder builder_;
  bool any_ = false;
};

}  // namespace

// ---- SourceMixBuilder -------------------------------------------------------------------------

void SourceMixBuilder::add(std::string_view kind, std::string_view url, std::string_view body) {
  const Lean lean = SourceLean::classifyInto(kind, url, body, host_);
  ++counts_[lean];
  // A signal without a host still counts in its class, so the outlets' counts can add up to less
  // than total().
  if (host_.empty()) return;
  // Looking up by view builds no key string; the host is copied only when it is new.
  auto found = hosts_.find(std::string_view(host_));
  if (found == hosts_.end()) found = hosts_.emplace(host_, HostEntry{}).first;
  ++found->second.count;
  found->second.lean = lean;  // the class of the host's last signal wins
}

SourceMix SourceMixBuilder::finish() const {
  SourceMix mix;
  mix.counts = counts_;
  std::vector<SourceMix::Outlet> all;
  all.reserve(hosts_.size());
  for (const auto& [host, entry] : hosts_) all.push_back({host, entry.lean, entry.count});
  // Hosts are unique, so the name settles every tie and the order does not depend on the hash
  // map's iteration order.
  const auto before = [](const SourceMix::Outlet& a, const SourceMix::Outlet& b) {
    return a.count != b.count ? a.count > b.count : a.host < b.host;
  };
  const std::size_t kept = std::min(kTopHosts, all.size());
  // Only the kept front is put in order: of 200 hosts the best 8 are sorted, of 3 hosts all 3.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(), before);
  all.resize(kept);
  mix.top = std::move(all);
  return mix;
}

// ---- SourceMix --------------------------------------------------------------------------------

SourceMix::SourceMix(const Rows& rows) {
  SourceMixBuilder builder;
  for (const Row& row : rows) builder.add(row.textView("source_kind"), row.textView("url"), row.textView("body"));
  *this = builder.finish();
}

std::int64_t SourceMix::total() const {
  std::int64_t sum = 0;
  for (const auto& [lean, count] : counts) sum += count;
  return sum;
}

double SourceMix::share(Lean lean) const {
  const std::int64_t all = total();
  const auto found = counts.find(lean);
  if (all == 0 || found == counts.end()) return 0;
  return static_cast<double>(found->second) / static_cast<double>(all);
}

// ---- The engine's mixes -----------------------------------------------------------------------

SourceMix sourceMix(Store& store, const Clock& clock, std::string_view sphere, double days) {
  const double since = clock.now() - days * kSecondsPerDay;
  StreamedMix mix;
  if (!FindingsStore(store.db()).visitSphereSignals(sphere, since, mix.visitor())) return {};
  return mix.finish();
}

std::optional<SourceMix> sourceMix(Store& store, std::int64_t questionID) {
  StreamedMix mix;
  if (!FindingsStore(store.db()).visitLatestRunSignals(questionID, mix.visitor())) return std::nullopt;
  // A read that succeeded but visited nothing is told as no mix, not as a mix of zeros.
  if (!mix.any()) return std::nullopt;
  return mix.finish();
}

SourceMix sourceMix(Store& store, const Clock& clock, double days) {
  const double since = clock.now() - days * kSecondsPerDay;
  StreamedMix mix;
  if (!FindingsStore(store.db()).visitRecentSignals(since, mix.visitor())) return {};
  return mix.finish();
}

}  // namespace drovi
