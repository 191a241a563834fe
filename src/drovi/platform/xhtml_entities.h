#pragma once
// The named character entities of XHTML 1.0 ("eacute", "nbsp", "mdash", ...), which feeds
// written for the web use without declaring them. A fixed table compiled into the program:
// reading one never loads a DTD or anything else.

#include <optional>
#include <string_view>

namespace drovi {

// The text (UTF-8) of the XHTML 1.0 entity `name` (case-sensitive, without "&" and ";"), or
// nothing when XHTML has no entity of that name. The five XML names ("amp", "lt", "gt",
// "quot", "apos") are in the table too.
std::optional<std::string_view> xhtmlEntity(std::string_view name);

}  // namespace drovi
