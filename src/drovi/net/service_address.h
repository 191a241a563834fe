#pragma once
// The base address of an outside service: the value of its `DROVI_<SERVICE>_URL` variable when
// that is set and not empty (so tests can point the service at a loopback stub), else the
// public address. Trailing slashes are dropped, so callers append paths that start with "/".
//
// Thread safety: reads the environment; safe as long as nothing changes it meanwhile.

#include <string>

namespace drovi {

std::string serviceAddress(const char* variable, std::string fallback);

}  // namespace drovi
