#pragma once
// The five seats of the forecasting panel. A seat decides which slice of the dossier a member
// sees in round one and which brief its forecast request carries. Seats are dealt to the
// members of one run by a fixed rotation, and a seat's slice is cut from the dossier by the
// titles of its sections.
//
// Thread safety: constants and pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

enum class Seat { Generalist, Historian, Analyst, Markets, Psychologist };

// Every Seat in case order.
inline constexpr std::array<Seat, 5> kAllSeats = {Seat::Generalist, Seat::Historian, Seat::Analyst, Seat::Markets,
                                                  Seat::Psychologist};

// "Generalist", "Historian", "Current-events analyst", "Markets and positioning",
// "Human factors".
std::string_view title(Seat seat);
// The stored form: "generalist", "historian", "analyst", "markets", "psychologist".
std::string_view toText(Seat seat);
// The seat whose stored form is exactly `raw` (case-sensitive); none for any other text.
std::optional<Seat> seatFromText(std::string_view raw);

// The title prefixes of the dossier sections a seat is shown, in list order; empty for the
// generalist, who sees everything.
const std::vector<std::string_view>& slicePrefixes(Seat seat);

// One seat per member, in member order. Every seat is the generalist when `enabled` is off
// or there is at most one member (no seat at all for a count of 0 or less). Otherwise two
// members sit as generalist and historian, and three or more rotate through historian,
// analyst, markets, psychologist and generalist: member i takes entry (offset + i) mod m of
// the rotation, m being 2 for two members, 3 for three, 4 for four and 5 from five on. A
// negative offset counts back from the end of the rotation, like a positive one forward.
std::vector<Seat> assignSeats(std::int64_t count, std::int64_t offset, bool enabled);

// A titled section of a dossier: the whole heading line, and the lines after it up to the
// next heading, each followed by a line feed.
struct DossierSection {
  std::string title;
  std::string body;

  bool operator==(const DossierSection&) const = default;
};

// Whether a dossier line opens a section. Its head is the part before the first " (" (the
// whole line without one). A heading's head has at least 8 characters, is its own upper-case
// form and holds a letter, and the line begins with neither "-" nor a space. The tempo
// block's heading, whose head is "TEMPO", opens a section too, so that the seats whose lists
// name it are shown the block as such and the others are not.
bool isSectionHeading(std::string_view line);

// The titled sections of a dossier in dossier order. Lines before the first heading belong
// to no section and are dropped.
std::vector<DossierSection> dossierSections(std::string_view dossier);

// The part of `dossier` that `seat` is shown in round one: for the generalist the whole of
// it; otherwise the sections whose title begins with one of the seat's prefixes, in dossier
// order, each rendered as its title, a line feed and its body, joined by one line feed. When
// that text, trimmed of blanks and line breaks, has fewer than 60 characters, the whole
// dossier instead.
std::string slice(Seat seat, std::string_view dossier);

}  // namespace drovi
