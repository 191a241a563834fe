#pragma once
// Forecasts of the site's numeric, discrete and multiple-choice questions: a pooled
// distribution (or option probabilities) from the panel's members, posted to the site with
// its private comment. The tournament round (metaculus_round.h) calls it for every supported
// question that is not yes/no.
//
// Thread safety: blocks its caller; asks one member at a time; holds no lock of its own.

#include <string>

namespace drovi {

class Engine;

namespace Metaculus {
struct OpenQuestion;
}

// Forecasts, posts and comments `question` (a supported question of type "multiple_choice",
// "numeric" or "discrete") of `tournament` (used in the log line). The comment's text is kept
// under "metaculus.comment.<id>" before the forecast is posted (postMetaculusForecast, with an
// empty run id), and the comment is sent with sendMetaculusComment (metaculus_round.h): each
// leaves at most once. A normal return means the forecast was posted and
// "metaculus.done.<id>" holds "forecast:", "commented" or "comment unconfirmed". Throws when
// the forecast was not posted, leaving the mark postMetaculusForecast leaves.
void forecastDistributionOnMetaculus(Engine& engine, const Metaculus::OpenQuestion& question,
                                     const std::string& tournament);

}  // namespace drovi
