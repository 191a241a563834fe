#pragma once
// What the forecasting side sees of the crowd mood: the dossier's CROWD MOOD block, the
// two-day shift of the crowd's YES share, and the X mood that the fleet reports in the
// "mood" lists of its harvest files, kept per question under the settings key "mood.x" (one
// JSON array of XMood, the latest report of each question).
//
// Failures: every reader degrades to nothing known; none of these throws (but for a damaged
// database file).
//
// Thread safety: callable from any thread. recordXMood reads and writes "mood.x" without a
// lock of its own; its one caller, the harvest reader, runs once per ingest pass.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/findings/crowd_mood.h"
#include "drovi/json/json_value.h"
#include "drovi/records/question.h"

namespace drovi {

class Clock;
class Store;

// The block headed CROWD MOOD: the latest reading of the last 14 days (sources, YES share,
// split, posts, ", too few to rely on" under 8 sided posts), the two-day shift when it is at
// least 5 points, up to 4 relevant posts of the last 7 days that take a side, and the X mood
// line. Begins with a line feed; the empty text when there is neither a reading nor an X mood.
std::string moodSection(Store& store, const Clock& clock, const Question& question);

// The change of the YES share over about two days (oldest reading first): the newest
// reading, when it has at least 8 sided posts, against the reading with as many nearest to
// 48 hours before it, taken no later than 36 hours before it (the older of two equally near).
// None without such a pair.
std::optional<double> shift(const std::vector<MoodReading>& readings);
// shift over the question's readings of the last 10 days.
std::optional<double> moodShift(Store& store, const Clock& clock, std::int64_t questionID);

// The stored X moods by question; empty when none are stored or the text does not decode.
// Of two entries for one question the later "at" wins, on equal times the later entry.
std::map<std::int64_t, XMood> xMoods(Store& store);
std::optional<XMood> xMood(Store& store, std::int64_t questionID);
// Merges the reports into "mood.x": each replaces the stored report of its question unless
// it is older. An empty list touches nothing; a failed write is dropped.
void recordXMood(Store& store, const std::vector<XMood>& reports);

// The usable X-mood reports of a harvest document's "mood" list, in list order, stamped with
// `sphere` (unless an entry names its own) and `at`. An entry needs a whole-number "question"
// and a "yes_share" (divided by 100 above 1, then within [0, 1]) or a "lean" (within
// [-1, 1]); "sample" and "summary" are optional.
std::vector<XMood> xMoodsIn(const JSONValue& document, const std::string& sphere, TimePoint at);

}  // namespace drovi
