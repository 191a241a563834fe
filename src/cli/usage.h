#pragma once
#include <string>

namespace drovi::cli {

// The usage text (without the final line feed): printed on standard output for no words or
// "--help", and on standard error after a command line that is refused.
const std::string& usageText();

}  // namespace drovi::cli
