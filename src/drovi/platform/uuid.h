#pragma once
// Random (version 4) UUIDs.
//
// Thread safety: may be called from any thread.

#include <string>

namespace drovi {

// A new random UUID as 36 characters of upper-case hexadecimal digits and hyphens,
// such as "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string newUUID();

}  // namespace drovi
