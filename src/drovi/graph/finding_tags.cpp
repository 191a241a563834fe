// Finding tags: the theme tables, the tagging rule and table signal_tag.

#include "drovi/graph/finding_tags.h"

#include <array>
#include <limits>

#include "drovi/database/finding_tag_store.h"
#include "drovi/database/graph_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"

namespace drovi::FindingTags {
namespace {

// Decides which of six themes a finding belongs to and moves those decisions to and from the
// database. Tagging itself is plain text work: a prefix test, then the stated theme, then keyword
// tables searched in lower-cased text. The results travel to storage as raw strings keyed by
// signal address, and the readers turn stored strings back into enum values, skipping unknown
// ones. A settings marker lets the tagging of already stored findings run to completion once. The
// raw strings therefore link tagger, writers and readers, and this array's order sets the order of
// every belief loop.
constexpr std::array<FindingTag, 6> kAll = {FindingTag::historical, FindingTag::persecution, FindingTag::refusal,
                                            FindingTag::faith,      FindingTag::ingroup,     FindingTag::fanaticism};

// Entries are searched as bare substrings of lower-cased text, so they must be written in lower
// case, and a stem covers its endings: "desecrat" finds both "desecrated" and "desecration". Keep
// the array size equal to the number of entries: a larger size would leave default-constructed
// empty views at the end, and an empty view is found in any text, which would put the theme on
// every finding.
constexpr std::array<std::string_view, 28> kPersecution = {"persecut",
                                                           "blasphemy",
                                                           "apostasy",
                                                           "apostate",
                                                           "forced conversion",
                                                           "religious freedom",
                                                           "freedom of religion",
                                                           "freedom of thought",
                                                           "uscirf",
                                                           "open doors",
                                                           "forum 18",
                                                           "sectarian attack",
                                                           "church attack",
                                                           "attack on a church",
                                                           "mosque attack",
                                                           "synagogue",
                                                           "temple attack",
                                                           "desecrat",
                                                           "antisemit",
                                                           "islamophob",
                                                           "anti-christian",
                                                           "religious minorit",
                                                           "christians killed",
                                                           "pastor arrested",
                                                           "imam arrested",
                                                           "burned church",
                                                           "church burned",
                                                           "hate crime against"};

// Matching is byte for byte, so spellings and verb forms that differ inside a phrase need entries
// of their own: "mobilisation order" beside "mobilization order", "refuse to fight" beside
// "refused to fight". A stem helps only at the end of an entry, as "draft dodg" does for "dodger"
// and "dodging".
constexpr std::array<std::string_view, 30> kRefusal = {"conscientious object",
                                                       "draft evasion",
                                                       "draft dodg",
                                                       "evade the draft",
                                                       "evading the draft",
                                                       "desertion",
                                                       "deserter",
                                                       "awol",
                                                       "conscription",
                                                       "conscript",
                                                       "call-up",
                                                       "call up papers",
                                                       "mobilisation order",
                                                       "mobilization order",
                                                       "partial mobilisation",
                                                       "partial mobilization",
                                                       "military mobilisation",
                                                       "recruitment shortfall",
                                                       "recruiting shortfall",
                                                       "missed its recruiting",
                                                       "recruitment target",
                                                       "refuse to fight",
                                                       "refused to fight",
                                                       "refuse to serve",
                                                       "refused to serve",
                                                       "anti-war",
                                                       "antiwar",
                                                       "avoid military service",
                                                       "fled to avoid",
                                                       "military service"};

// The bare word "secular" is not an entry; running text needs a longer form such as "secular
// state" or "secularis". A stated theme is judged more loosely in tags(), where "secular" alone is
// enough for faith.
constexpr std::array<std::string_view, 23> kFaith = {"atheis",
                                                     "secularis",
                                                     "seculariz",
                                                     "secularism",
                                                     "secular state",
                                                     "secular and religious",
                                                     "non-religious",
                                                     "nonreligious",
                                                     "irreligio",
                                                     "the nones",
                                                     "religious nones",
                                                     "church attendance",
                                                     "mass attendance",
                                                     "religiosity",
                                                     "religious revival",
                                                     "humanists international",
                                                     "agnostic",
                                                     "losing their religion",
                                                     "decline of religion",
                                                     "religious decline",
                                                     "faith decline",
                                                     "returning to church",
                                                     "conversions to"};

// "sectarian" stands alone here, while the persecution table asks for "sectarian attack". Text
// with the longer phrase therefore gets both themes, and text with only "sectarian violence" gets
// this one.
constexpr std::array<std::string_view, 18> kIngroup = {"in-group",
                                                       "ingroup",
                                                       "out-group",
                                                       "outgroup",
                                                       "tribalism",
                                                       "us versus them",
                                                       "us-versus-them",
                                                       "religious nationalism",
                                                       "christian nationalism",
                                                       "hindu nationalism",
                                                       "hindutva",
                                                       "islamism",
                                                       "zionis",
                                                       "sectarian",
                                                       "communal violence",
                                                       "communal tension",
                                                       "religious identity",
                                                       "group identity"};

// "radicalis" also lies inside "deradicalisation", so text about leaving extremism gets this theme
// as well. "extremist" needs a following word from the table, such as "group" or "attack"; by
// itself it matches nothing here.
constexpr std::array<std::string_view, 29> kFanaticism = {
    "radicalis",          "radicaliz",           "deradicalis",        "deradicaliz", "violent extremis",
    "extremist group",    "extremist attack",    "extremist ideolog",  "jihadis",     "martyrdom",
    "suicide bomb",       "suicide attack",      "purity spiral",      "dehumanis",   "dehumaniz",
    "personality cult",   "cult of personality", "cult leader",        "fanatic",     "zealot",
    "self-immolat",       "accelerationis",      "lone-wolf",          "lone wolf",   "terror plot",
    "willing to die for", "willingness to die",  "kill for the cause", "holy war"};

// Only the text is upper-cased, so the prefix must be passed in upper case already. "  Historical:
// 1848" is trimmed, becomes "HISTORICAL: 1848" and passes for "HISTORICAL:"; text shorter than the
// prefix, empty text included, fails.
bool startsWithUpper(std::string_view text, std::string_view prefix) {
  // Spaces and tabs off both ends (the tagging rule trims nothing else).
  const std::string_view trimmed = text::trimmedSpacesAndTabs(text);
  // Upper-casing can change lengths outside ASCII, so the whole trimmed text is mapped.
  return text::uppercased(trimmed).starts_with(prefix);
}

// Every keyword is ASCII, so a plain byte search over the lower-cased UTF-8 text decides a
// keyword's presence; the text's own non-ASCII bytes can never form part of a match.
bool containsBytes(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

std::span<const FindingTag> all() { return kAll; }
// Skips element 0 of kAll, so historical must stay first there. If it moved, this span would drop
// a belief theme and hand historical to the keyword loop. The span points into a constant with
// static lifetime, so callers may keep it.
std::span<const FindingTag> beliefThemes() { return std::span<const FindingTag>(kAll).subspan(1); }

// These strings are what gets written and read back, and tags() also looks for them inside a
// stated theme. Renaming one would make fromRawValue reject rows stored under the old name. The
// views refer to string literals and stay valid for the whole run.
std::string_view rawValue(FindingTag tag) {
  switch (tag) {
    case FindingTag::historical:
      return "historical";
    case FindingTag::persecution:
      return "persecution";
    case FindingTag::refusal:
      return "refusal";
    case FindingTag::faith:
      return "faith";
    case FindingTag::ingroup:
      return "ingroup";
    case FindingTag::fanaticism:
      return "fanaticism";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default case, so a
  // compiler with switch warnings on can point out a newly added theme that lacks a case.
  return "historical";
}

// Compares against rawValue for each entry of kAll, so the two directions cannot drift apart. A
// new theme has to be added to kAll too, or its stored rows read as unknown and the readers below
// drop them.
std::optional<FindingTag> fromRawValue(std::string_view raw) {
  for (FindingTag tag : kAll) {
    if (rawValue(tag) == raw) return tag;
  }
  return std::nullopt;
}

// More than display text: tags() lower-cases these titles and searches for them in a stated theme,
// so rewording one also changes which stated themes are recognised.
std::string_view title(FindingTag tag) {
  switch (tag) {
    case FindingTag::historical:
      return "Historical";
    case FindingTag::persecution:
      return "Persecution";
    case FindingTag::refusal:
      return "Refusal to fight";
    case FindingTag::faith:
      return "Faith and unbelief";
    case FindingTag::ingroup:
      return "In-groups";
    case FindingTag::fanaticism:
      return "Fanaticism";
  }
  return "";
}

// The strings are symbol names for the host to look up, not text to show to a reader.
std::string_view icon(FindingTag tag) {
  switch (tag) {
    case FindingTag::historical:
      return "building.columns";
    case FindingTag::persecution:
      return "exclamationmark.shield";
    case FindingTag::refusal:
      return "hand.raised";
    case FindingTag::faith:
      return "sparkles";
    case FindingTag::ingroup:
      return "person.3";
    case FindingTag::fanaticism:
      return "flame";
  }
  return "";
}

// Long texts are split into adjacent literals that the language joins with nothing between them,
// so each piece but the last must end in a space to keep the words apart.
std::string_view blurb(FindingTag tag) {
  switch (tag) {
    case FindingTag::historical:
      return "Past power struggles, coups, revolutions and settlements, and what followed. Read into the historical "
             "corpus, not as news.";
    case FindingTag::persecution:
      return "Persecution of believers, non-believers and minorities: blasphemy and apostasy laws, attacks on places "
             "of worship, forced conversion.";
    case FindingTag::refusal:
      return "Refusal to fight: conscientious objection, draft evasion, desertion, emigration to avoid call-ups, "
             "recruitment shortfalls, anti-war movements.";
    case FindingTag::faith:
      return "Faith and unbelief: secularisation and revival, and how secular and religious groups differ in trust, "
             "birth rates, cohesion and willingness to fight.";
    case FindingTag::ingroup:
      return "In-groups: how belief binds groups together and sets them against outsiders.";
    case FindingTag::fanaticism:
      return "Fanaticism: radicalisation and extremism of every kind, religious, political or secular; warning signs "
             "such as purity spirals, martyrdom talk, dehumanising language, leader cults and talk turning to "
             "action; willingness to kill or die for a cause; and deradicalisation.";
  }
  return "";
}

// The tables have different lengths, hence the span with a run-time size. Historical has no words
// because the prefix test in tags() decides it. Entry order does not affect the result, since the
// search stops at a theme's first hit.
std::span<const std::string_view> words(FindingTag tag) {
  switch (tag) {
    case FindingTag::historical:
      return {};
    case FindingTag::persecution:
      return kPersecution;
    case FindingTag::refusal:
      return kRefusal;
    case FindingTag::faith:
      return kFaith;
    case FindingTag::ingroup:
      return kIngroup;
    case FindingTag::fanaticism:
      return kFanaticism;
  }
  return {};
}

// Historical does not end the search; belief themes are added after it. The title "HISTORICAL:
// Conscription riots" with an empty summary and no theme yields historical, then refusal through
// "conscription".
std::vector<FindingTag> tags(std::string_view title, std::string_view summary, std::optional<std::string_view> theme) {
  std::vector<FindingTag> result;
  // The title needs only the word, the summary needs the colon as well. A summary that opens
  // "Historical records show" is thus not tagged, while "Historical: the 1848 revolts" is.
  if (startsWithUpper(title, "HISTORICAL") || startsWithUpper(summary, "HISTORICAL:")) {
    result.push_back(FindingTag::historical);
  }

  // A stated theme that names belief themes decides alone.
  const std::string stated = text::lowercased(theme.value_or(""));
  // An absent theme and an empty one are treated alike: both go straight to the keyword search.
  if (!stated.empty()) {
    bool named = false;
    // The loop does not stop at a hit, so one stated theme can name several. "Faith and ingroup"
    // gives faith and ingroup, and the keywords are then not consulted. Historical is not among
    // the themes tried, so a stated "Historical" adds no tag and falls through to the keywords.
    for (FindingTag tag : beliefThemes()) {
      bool hit =
          containsBytes(stated, rawValue(tag)) || containsBytes(stated, text::lowercased(FindingTags::title(tag)));
      if (tag == FindingTag::faith) hit = hit || containsBytes(stated, "atheis") || containsBytes(stated, "secular");
      if (tag == FindingTag::ingroup) hit = hit || containsBytes(stated, "in-group");
      if (hit) {
        result.push_back(tag);
        named = true;
      }
    }
    // Returns whatever was collected, including a historical tag found by the prefix test. A theme
    // that names none of the five, such as "general", leaves the decision to the text.
    if (named) return result;
  }

  std::string joinedText;
  joinedText.reserve(title.size() + 1 + summary.size());
  // The space keeps the last word of the title from fusing with the first of the summary: "in"
  // followed by "group" would otherwise read as "ingroup". A phrase containing a space can still
  // match across the join.
  joinedText.append(title).append(" ").append(summary);
  const std::string lower = text::lowercased(joinedText);
  // Several themes may apply. "Sectarian attack on a church" gets persecution through "sectarian
  // attack" and ingroup through "sectarian".
  for (FindingTag tag : beliefThemes()) {
    for (std::string_view word : words(tag)) {
      if (containsBytes(lower, word)) {
        result.push_back(tag);
        // Leaves only the word loop, so a theme with several matching words is added once and the
        // next theme is still tried.
        break;
      }
    }
  }
  return result;
}

void tagSignals(Store& store, const TagMap& tags) {
  // With nothing to record, the store is not touched at all.
  if (tags.empty()) return;
  std::vector<FindingTagStore::AddressTag> entries;
  for (const auto& [url, list] : tags) {
    // Flattens the map into one entry for each address and tag: an address with two tags gives two
    // entries, one with an empty list gives none.
    for (FindingTag tag : list) entries.push_back({url, rawValue(tag)});
  }
  FindingTagStore(store.db()).tagSignals(entries);
}

void prepare(Store& store) {
  FindingTagStore tagStore(store.db());
  // Any value other than "2" leads to the backfill. The literal must equal the one written at the
  // end of this function, otherwise the backfill would run at every call. While the marker holds
  // "2", an edited keyword table does not reach findings already stored.
  if (SettingsStore(store.db()).get("tags.backfilled") == "2") return;

  const std::optional<std::vector<FindingTagStore::Finding>> findings = tagStore.findingsToTag();
  if (!findings) return;  // unread is not "nothing to tag": the marker stays unset
  TagMap map;
  for (const FindingTagStore::Finding& finding : *findings) {
    // No stated theme is passed, so the prefix test and the keywords alone decide here.
    std::vector<FindingTag> found = FindingTags::tags(finding.title, finding.body);
    // Findings without tags stay out of the map. If an address comes up twice, the later non-empty
    // list replaces the earlier one.
    if (!found.empty()) map[finding.url] = std::move(found);
  }
  // The marker goes only with a backfill that landed (a failed one throws), so a failed one
  // runs again next time.
  tagSignals(store, map);
  SettingsStore(store.db()).set("tags.backfilled", "2");
}

std::vector<FindingTag> tagsOf(Store& store, std::int64_t signalID) {
  std::vector<FindingTag> result;
  for (const std::string& raw : FindingTagStore(store.db()).tagsOf(signalID)) {
    // A stored string that matches no theme is skipped, so the result can be shorter than the rows
    // read.
    if (auto tag = fromRawValue(raw)) result.push_back(*tag);
  }
  return result;
}

namespace {
// Gives the lower time bound, in seconds: 7 days means `now` minus 604800. Without a number of
// days it is the most negative finite double, which puts no practical limit on age.
// numeric_limits::min() would not do, as for a double that is the smallest positive normal value.
TimePoint sinceFor(TimePoint now, std::optional<double> days) {
  return days ? now - *days * kSecondsPerDay : -std::numeric_limits<double>::max();
}
}  // namespace

// A theme without a row has no key in the result, so callers must read a missing key as zero, not
// expect six entries.
std::map<FindingTag, std::int64_t> tagCounts(Store& store, TimePoint now, std::optional<double> days) {
  std::map<FindingTag, std::int64_t> counts;
  for (const auto& [raw, n] : FindingTagStore(store.db()).tagCounts(sinceFor(now, days))) {
    if (auto tag = fromRawValue(raw)) counts[*tag] = n;
  }
  return counts;
}

std::vector<Signal> tagged(SignalStore& signals, FindingTag tag, TimePoint now, std::optional<double> days,
                           std::int64_t limit) {
  return signals.signalsWithTag(rawValue(tag), sinceFor(now, days), limit);
}

std::vector<Node> historicalCases(Store& store, std::int64_t limit) {
  GraphStore graph(store.db());
  std::vector<Node> result;
  // Nodes are loaded one by one in the order of the ids, so that order carries over to the result.
  // The limit caps the ids looked up, not the cases returned.
  for (const std::int64_t id : FindingTagStore(store.db()).historicalNodes(limit)) {
    std::optional<Node> node = graph.node(id);
    if (node && node->subkind == "historical") result.push_back(std::move(*node));
  }
  return result;
}

}  // namespace drovi::FindingTags
