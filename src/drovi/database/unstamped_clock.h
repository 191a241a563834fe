#pragma once
// The clock of a store made for the writes that stamp no time: another store that writes the
// store's table inside its own work (the weighing's node weights, the vector copy's rows, the
// forgetting of every vector) makes the table's owner without the caller's clock.
//
// Thread safety: stateless, safe from any thread.

#include "drovi/platform/clock.h"

namespace drovi {

// A clock whose `now` throws std::logic_error: a store made with it that stamps a write is a
// fault of the code, not a time to write.
const Clock& unstampedClock();

}  // namespace drovi
