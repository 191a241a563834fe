#include "drovi/findings/source_mix.h"

#include <algorithm>
#include <type_traits>

#include "drovi/database/database_errors.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"

namespace drovi {

namespace {

constexpr std::size_t kTopHosts = 8;
constexpr double kDay = 86'400;

// The mix of the rows of `sql` (source kind, address and body, in that order), read as they
// are stepped; with `sawRow` the caller learns whether there was any row.
SourceMix streamedMix(Engine& engine, std::string_view sql, SQLArgs args, bool* sawRow = nullptr) {
  SourceMixBuilder builder;
  bool any = false;
  engine.store().db().forEachRow(sql, args, [&](const Row& row) {
    any = true;
    builder.add(row.textView(0), row.textView(1), row.textView(2));
  });
  if (sawRow != nullptr) *sawRow = any;
  return builder.finish();
}

}  // namespace

// ---- SourceMixBuilder -------------------------------------------------------------------------

void SourceMixBuilder::add(std::string_view kind, std::string_view url, std::string_view body) {
  const Lean lean = SourceLean::classifyInto(kind, url, body, host_);
  ++counts_[lean];
  if (host_.empty()) return;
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
  const auto before = [](const SourceMix::Outlet& a, const SourceMix::Outlet& b) {
    return a.count != b.count ? a.count > b.count : a.host < b.host;
  };
  const std::size_t kept = std::min(kTopHosts, all.size());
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

SourceMix sourceMix(Engine& engine, std::string_view sphere, double days) {
  const double since = engine.clock().now() - days * kDay;
  return orEmpty([&] {
    return streamedMix(engine,
                       "SELECT s.source_kind, s.url, s.body FROM signal s JOIN node n ON n.id = s.node_id "
                       "WHERE n.kind = 'event' AND n.domain = ? AND s.fetched_at > ? ORDER BY s.id",
                       {sphere, since});
  });
}

std::optional<SourceMix> sourceMix(Engine& engine, std::int64_t questionID) {
  return orEmpty([&]() -> std::optional<SourceMix> {
    bool any = false;
    SourceMix mix = streamedMix(engine,
                                "SELECT source_kind, url, body FROM signal WHERE node_id IN ("
                                "SELECT item_id FROM trace WHERE kind = 'event' AND question_id = ?1 AND run_id = ("
                                "SELECT run_id FROM forecast WHERE question_id = ?1 AND source = 'ensemble' "
                                "ORDER BY created_at DESC, id DESC LIMIT 1)) ORDER BY id",
                                {questionID}, &any);
    if (!any) return std::nullopt;
    return mix;
  });
}

SourceMix sourceMix(Engine& engine, double days) {
  const double since = engine.clock().now() - days * kDay;
  return orEmpty([&] {
    return streamedMix(engine,
                       "SELECT source_kind, url, body FROM signal WHERE fetched_at > ? AND source_kind <> 'market' "
                       "ORDER BY id",
                       {since});
  });
}

}  // namespace drovi
