#pragma once
// The stored finance readings as text for people and models: the dossier's finance block
// (the options market and the company calendar), the options-implied odds of a price
// question and its one-sentence description. Reads the database; fetches and writes
// nothing.
//
// Thread safety: any thread.

#include <optional>
#include <string>
#include <string_view>

#include "drovi/markets/yahoo_finance.h"
#include "drovi/records/question.h"

namespace drovi {

class Store;

// YahooFinance::implied for the question's text and deadline over the stored options
// readings, with the newest of a series' stored tape prices (of its newest 130 points) as
// the start, named by the tape's basket (the symbol itself when the basket lacks it).
std::optional<YahooFinance::Implied> optionsImplied(Store& store, const Question& question, TimePoint now);

// "Options imply about P% that SERIES ends above LEVEL by the deadline (now SPOT; options
// volatility V%; a rough reading with no drift)"; "trades at or above/below" for a touch.
std::string describe(const YahooFinance::Implied& implied);

// A price level in the locale's decimal form: no fraction digits from 1,000 up, at most 2
// from 10 up, at most 4 below. `locale` empty: the process's default locale.
std::string level(double x, std::string_view locale = "");

// The block of the options market (every stored reading, then the "FOR THIS QUESTION" line
// when the question has options-implied odds) and the company calendar (the first 4 stored
// equities whose name's first word, longer than 3 characters, or whose symbol as a whole word
// the question names). Empty when neither part has anything.
std::string yahooSection(Store& store, const Question& question, TimePoint now);

}  // namespace drovi
