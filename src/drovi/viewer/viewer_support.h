#pragma once
// What the dashboard's documents share: the number forms of the documents and the cutting of
// texts. Their reads are DashboardStore's (database/dashboard_store.h).

#include <cstddef>
#include <string>
#include <string_view>

namespace drovi::viewer {

// `value` to `decimals` decimals: value x 10^decimals to the nearest whole number, halves
// away from zero, divided again; 0 for a value that is not finite.
double rounded(double value, int decimals);

// A time to whole seconds (halves away from zero); 0 when not finite.
inline double wholeSeconds(double time) { return rounded(time, 0); }

// The value itself, or 0 when it is not finite (a JSON document holds only finite numbers).
double finite(double value);

// The first `count` user-perceived characters of `text`.
std::string cut(std::string_view text, std::size_t count);

}  // namespace drovi::viewer
