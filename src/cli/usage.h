#pragma once
#include <string>

#include "commands.h"

namespace drovi::cli {

// The usage text (without the final line feed), made from the command table: a line for each
// command it lists (Command::unlisted), in the table's order. Printed on standard output for no words
// or "--help", and on standard error after a command line that is refused.
const std::string& usageText();

// What "WORD --help" prints (without the final line feed): the command's usage line, its
// description, and how to see the list of every command.
std::string commandHelp(const Command& command);

}  // namespace drovi::cli
