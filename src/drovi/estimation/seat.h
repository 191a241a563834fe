#pragma once
// The five seats of the forecasting panel. A seat decides which slice of the dossier a member
// sees in round one and which brief its forecast request carries.
//
// Thread safety: constants and pure functions.

#include <array>
#include <string_view>

namespace drovi {

enum class Seat { Generalist, Historian, Analyst, Markets, Psychologist };

// Every Seat in case order.
inline constexpr std::array<Seat, 5> kAllSeats = {Seat::Generalist, Seat::Historian, Seat::Analyst, Seat::Markets,
                                                  Seat::Psychologist};

// "Generalist", "Historian", "Current-events analyst", "Markets and positioning",
// "Human factors".
std::string_view title(Seat seat);

}  // namespace drovi
