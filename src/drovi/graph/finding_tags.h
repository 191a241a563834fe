#pragma once
// Finding tags: the six themes of specialists' findings (harvested and community signals),
// the rule that tags one finding from its title, summary and stated theme, and table
// signal_tag, which records the tags of each signal.
//
// `historical` sends a finding to the historical corpus instead of the news graph; the five
// belief themes feed the dossier's belief block (graph/belief_section.h). Every loop over
// the belief themes follows `beliefThemes()` order.
//
// The store operations never throw and never log: readers give empty results on a database
// error (also while the table does not exist), writers roll their one transaction back and
// drop the error. FindingTags::tags is pure and may run on any thread; its keyword table is
// built once, safely, on first use.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/platform/clock.h"
#include "drovi/records/node.h"
#include "drovi/records/signal.h"

namespace drovi {

class SignalStore;
class Store;

enum class FindingTag { historical, persecution, refusal, faith, ingroup, fanaticism };

namespace FindingTags {

// Every theme, in declaration order.
std::span<const FindingTag> all();
// The five belief themes: persecution, refusal, faith, ingroup, fanaticism.
std::span<const FindingTag> beliefThemes();

// The stored raw value ("historical", "persecution", ...), and its reverse, which accepts
// exactly the six raw values (case-sensitive).
std::string_view rawValue(FindingTag tag);
std::optional<FindingTag> fromRawValue(std::string_view raw);
// The display title ("Historical", "Persecution", "Refusal to fight", "Faith and unbelief",
// "In-groups", "Fanaticism"), the symbol name and the one-paragraph description, for a host.
std::string_view title(FindingTag tag);
std::string_view icon(FindingTag tag);
std::string_view blurb(FindingTag tag);

// The keywords of a belief theme, lower case, most of them stems; empty for historical.
std::span<const std::string_view> words(FindingTag tag);

// The tags of one finding: historical first when the title (spaces and tabs trimmed,
// upper-cased) begins with "HISTORICAL" or the summary so treated with "HISTORICAL:"; then a
// stated theme that names belief themes decides alone; otherwise each belief theme whose
// first matching keyword occurs in the lower-cased "title summary". Each tag at most once.
std::vector<FindingTag> tags(std::string_view title, std::string_view summary,
                             std::optional<std::string_view> theme = std::nullopt);

// Signal address -> its tags.
using TagMap = std::map<std::string, std::vector<FindingTag>>;

// Creates table signal_tag when missing (an error is dropped) and, unless the settings key
// "tags.backfilled" holds "2", tags every stored harvest and community signal from its
// title and body. The marker is set to "2" only when that writing committed or there was
// nothing to tag, so a failed backfill runs again at the next start.
void prepare(Store& store);

// Records the tags of the signals with these addresses, in one transaction; an address no
// signal has inserts nothing, a repeated (signal, tag) is ignored. Throws SQLiteError once
// the transaction has rolled every tag back.
void tagSignals(Store& store, const TagMap& tags);

// The tags of one signal, in the database's order.
std::vector<FindingTag> tagsOf(Store& store, std::int64_t signalID);
// How many signals fetched in the last `days` days (all signals when absent) carry each tag.
std::map<FindingTag, std::int64_t> tagCounts(Store& store, TimePoint now, std::optional<double> days);

// For a host application (no command reads them):
// The signals carrying the tag fetched in the last `days` days before `now` (all when
// absent), newest first (published, else fetched), at most `limit`.
std::vector<Signal> tagged(SignalStore& signals, FindingTag tag, TimePoint now, std::optional<double> days,
                           std::int64_t limit);
// The historical-case events (nodes of subkind "historical") that findings tagged
// historical became, most recently fetched first; of the first `limit` distinct nodes
// looked at, those that can no longer be read or are of another subkind are left out.
std::vector<Node> historicalCases(Store& store, std::int64_t limit);

}  // namespace FindingTags
}  // namespace drovi
