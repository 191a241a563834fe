#pragma once
#include <string>

namespace drovi::cli {

// The usage text printed for no command word or an unknown one (without the final line feed).
const std::string& usageText();

}  // namespace drovi::cli
