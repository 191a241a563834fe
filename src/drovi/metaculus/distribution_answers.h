#pragma once
// Reading one panel member's answer to a distribution request: the percentiles of a numeric
// or discrete question, or the probability per option of a multiple-choice one. A model's
// answer may hold anything; what cannot be read is skipped, never guessed.
//
// Thread safety: pure functions, callable from any thread.

#include <map>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/metaculus/cdf.h"

namespace drovi {

// The percentiles of `answer`, in the order of CDF::percentiles: for each p there, the pair
// (p / 100, value) when the answer is an object whose member "p<p>" reads as a finite number
// (JSONValue::doubleValue: a number, or text that is one once trimmed, "12.5%" reading as
// 0.125). Missing and unreadable members are skipped; so is everything for an answer that is
// not an object.
std::vector<Percentile> answerPercentiles(const JSONValue& answer);

// The probability `answer` gives each listed option: the elements of its array
// "probabilities" that are objects with a text "option" and a "probability" that reads as a
// number, in order. A probability above 1 is a percentage (divided by 100), a negative one
// counts as 0. The given name, with spaces and tabs trimmed from both ends (not line breaks),
// is matched against `options` in order ignoring case (the listed names as they are); the
// first match gets the probability added to its total, an unmatched name is ignored. Only
// options some element named are keys.
std::map<std::string, double> answerOptionProbabilities(const JSONValue& answer,
                                                        const std::vector<std::string>& options);

}  // namespace drovi
