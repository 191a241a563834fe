#pragma once
// Small text helpers shared by the map layers and the gazetteer.

#include <string>
#include <string_view>

namespace drovi::places {

// `text` without the white space at both ends that is not a line break: spaces, tabs and
// the other Unicode space characters go, line feeds, carriage returns, vertical tabs, form
// feeds, next-line, line and paragraph separators stay.
std::string trimBlanks(std::string_view text);

}  // namespace drovi::places
