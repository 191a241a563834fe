#pragma once
#include <string>

namespace drovi::cli {

// The usage text (without the final line feed), made from the command table: a line for each
// command with a description, in the table's order. Printed on standard output for no words
// or "--help", and on standard error after a command line that is refused.
const std::string& usageText();

}  // namespace drovi::cli
