#pragma once
// Addresses of outside services.
//
// serviceAddress: the base address of an outside service: the value of its
// `DROVI_<SERVICE>_URL` variable when that is set and not empty (so tests can point the
// service at a loopback stub), else the public address. Trailing slashes are dropped, so
// callers append paths that start with "/".
//
// shownAddress: an address as it may be shown: printed, logged, or put in an error text or a
// stored failure. The user information an address may carry ("user:password@host") becomes
// "***"; everything else is kept. Every place that shows an address goes through it.
//
// Thread safety: serviceAddress reads the environment; safe as long as nothing changes it
// meanwhile. shownAddress is pure.

#include <string>
#include <string_view>

namespace drovi {

std::string serviceAddress(const char* variable, std::string fallback);

// `address` with the user information of its authority (the text before the last "@" of the
// part between "//" and the first "/", "?" or "#" after it; an address without "//" read as
// one that starts with its authority) written "***": "http://u:p@host/x" gives
// "http://***@host/x". An address without user information comes back unchanged.
std::string shownAddress(std::string_view address);

}  // namespace drovi
