#include "drovi/estimation/seat.h"

namespace drovi {

std::string_view title(Seat seat) {
  switch (seat) {
    case Seat::Generalist: return "Generalist";
    case Seat::Historian: return "Historian";
    case Seat::Analyst: return "Current-events analyst";
    case Seat::Markets: return "Markets and positioning";
    case Seat::Psychologist: return "Human factors";
  }
  return "Generalist";
}

}  // namespace drovi
