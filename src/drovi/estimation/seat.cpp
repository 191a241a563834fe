/*
 * Deals seats to the members of a panel and cuts out of a dossier the sections each seat is shown.
 * slice has dossierSections split the text, which asks isSectionHeading about each line, and then
 * keeps the sections whose title matches an entry of slicePrefixes. The match rests on the wording
 * of the headings, so one reworded where the dossier is written drops out of the slices without an
 * error. No state changes between calls; the lists are fixed.
 */
#include "drovi/estimation/seat.h"

#include <algorithm>

#include "drovi/platform/text.h"

namespace drovi {

namespace {

// The head of the tempo block's heading "TEMPO (spheres where events are arriving ...)".
constexpr std::string_view kTempoHead = "TEMPO";
constexpr std::size_t kHeadingCharacters = 8;
constexpr std::size_t kSliceCharacters = 60;

// Works on whole code points, so letters beyond ASCII count as well.
bool hasLetter(std::string_view s) {
  for (char32_t c : text::toUTF32(s)) {
    if (text::isLetter(c)) return true;
  }
  return false;
}

}  // namespace

std::string_view title(Seat seat) {
  switch (seat) {
    case Seat::Generalist:
      return "Generalist";
    case Seat::Historian:
      return "Historian";
    case Seat::Analyst:
      return "Current-events analyst";
    case Seat::Markets:
      return "Markets and positioning";
    case Seat::Psychologist:
      return "Human factors";
  }
  return "Generalist";
}

// seatFromText reads these texts back, so changing one makes values stored under the old text
// unreadable.
std::string_view toText(Seat seat) {
  switch (seat) {
    case Seat::Generalist:
      return "generalist";
    case Seat::Historian:
      return "historian";
    case Seat::Analyst:
      return "analyst";
    case Seat::Markets:
      return "markets";
    case Seat::Psychologist:
      return "psychologist";
  }
  return "generalist";
}

// Searches through toText instead of a second table, so the two directions can't disagree. A seat
// left out of kAllSeats would not be found.
std::optional<Seat> seatFromText(std::string_view raw) {
  for (Seat seat : kAllSeats) {
    if (toText(seat) == raw) return seat;
  }
  return std::nullopt;
}

// The lists are static, so the returned reference stays valid. An empty list means no filter to
// slice, not an empty slice. The order within a list has no effect there, because one matching
// prefix is enough. Every list that isn't empty holds "KEY FACTS" and "PRINCIPLES".
const std::vector<std::string_view>& slicePrefixes(Seat seat) {
  static const std::vector<std::string_view> none;
  static const std::vector<std::string_view> historian = {"KEY FACTS",    "REFERENCE CLASS", "HISTORICAL",
                                                          "RECURRING",    "BELIEF AND WILL", "COMMISSIONED",
                                                          "EXPERT RULES", "TEMPO",           "PRINCIPLES"};
  static const std::vector<std::string_view> analyst = {"KEY FACTS", "SEARCH RESULTS",   "RECENT",
                                                        "BODIES",    "RELATED",          "COMMISSIONED",
                                                        "TEMPO",     "COMPANY CALENDAR", "PRINCIPLES"};
  static const std::vector<std::string_view> markets = {
      "KEY FACTS",  "SEARCH RESULTS", "MARKET TAPE",  "OPTIONS MARKET", "COMPANY CALENDAR",
      "CROWD MOOD", "EXPERT MODULE",  "EXPERT RULES", "RELATED",        "PRINCIPLES"};
  static const std::vector<std::string_view> psychologist = {"KEY FACTS",       "SEARCH RESULTS", "HUMAN FACTORS",
                                                             "BELIEF AND WILL", "CROWD MOOD",     "BODIES",
                                                             "RECENT",          "PRINCIPLES"};
  switch (seat) {
    case Seat::Generalist:
      return none;
    case Seat::Historian:
      return historian;
    case Seat::Analyst:
      return analyst;
    case Seat::Markets:
      return markets;
    case Seat::Psychologist:
      return psychologist;
  }
  return none;
}

std::vector<Seat> assignSeats(std::int64_t count, std::int64_t offset, bool enabled) {
  if (count <= 0) return {};
  const auto members = static_cast<std::size_t>(count);
  if (!enabled || count == 1) return std::vector<Seat>(members, Seat::Generalist);
  static const std::vector<Seat> pair = {Seat::Generalist, Seat::Historian};
  static const std::vector<Seat> rotation = {Seat::Historian, Seat::Analyst, Seat::Markets, Seat::Psychologist,
                                             Seat::Generalist};
  const std::vector<Seat>& order = count == 2 ? pair : rotation;
  // Two members give min(max(2, 3), 2) = 2, three give 3, and seven give 5. With three members
  // only the first three entries of the rotation are in play, whatever the offset, so the
  // psychologist and the generalist are not dealt.
  const auto m = static_cast<std::int64_t>(std::min<std::size_t>(std::max<std::size_t>(members, 3), order.size()));
  // A remainder in [0, m) for any offset, a negative one included.
  const std::int64_t start = ((offset % m) + m) % m;
  std::vector<Seat> seats;
  seats.reserve(members);
  for (std::size_t i = 0; i < members; ++i) {
    // Beyond m members the seats repeat: with seven, the last two sit like the first two.
    const auto step = static_cast<std::int64_t>(i % static_cast<std::size_t>(m));
    seats.push_back(order[static_cast<std::size_t>((start + step) % m)]);
  }
  return seats;
}

bool isSectionHeading(std::string_view line) {
  // The empty test comes first because front() needs a character. List items and indented lines
  // are ruled out even when written in capitals.
  if (line.empty() || line.front() == '-' || line.front() == ' ') return false;
  const std::string_view head = line.substr(0, line.find(" ("));
  // "TEMPO" has five characters, so the length test below would refuse it.
  if (head == kTempoHead) return true;
  // Digits and signs equal their own upper-case form, so without the letter test a line such as
  // "2024-2025" would open a section.
  return text::characterCount(head) >= kHeadingCharacters && text::uppercased(head) == head && hasLetter(head);
}

std::vector<DossierSection> dossierSections(std::string_view dossier) {
  std::vector<DossierSection> sections;
  std::size_t start = 0;
  // The last line is handled before the break, with or without a line feed after it. A dossier
  // ending in a line feed yields one more empty line, which adds a line feed to the last body.
  for (;;) {
    const std::size_t end = dossier.find('\n', start);
    const std::string_view line = dossier.substr(start, end == std::string_view::npos ? end : end - start);
    if (isSectionHeading(line)) {
      sections.push_back({std::string(line), {}});
    } else if (!sections.empty()) {
      sections.back().body.append(line);
      sections.back().body.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return sections;
}

std::string slice(Seat seat, std::string_view dossier) {
  const std::vector<std::string_view>& prefixes = slicePrefixes(seat);
  if (prefixes.empty()) return std::string(dossier);
  std::string joined;
  bool first = true;
  for (const DossierSection& section : dossierSections(dossier)) {
    bool kept = false;
    for (std::string_view prefix : prefixes) {
      if (section.title.starts_with(prefix)) {
        kept = true;
        break;
      }
    }
    if (!kept) continue;
    // A body already ends in a line feed, so this one leaves a blank line between sections.
    if (!first) joined.push_back('\n');
    first = false;
    joined += section.title;
    joined.push_back('\n');
    joined += section.body;
  }
  // When no title matches, the text is empty and counts 0, so the member gets the whole dossier
  // instead of nothing.
  if (text::characterCount(text::trimmed(joined)) < kSliceCharacters) return std::string(dossier);
  return joined;
}

}  // namespace drovi
