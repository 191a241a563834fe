#pragma once
// Reading the command line of drovi-cli, before anything is opened.

#include "commands.h"

namespace drovi::cli {

// Fills `context` from the words after the program name, in the order start-up follows: the
// default database path is worked out first and always (this also moves a legacy database
// into place); the first "--db" followed by a word names the database instead, and both
// words leave the arguments (a later "--db", with its word, stays among them as ordinary
// words, and so does a "--db" that is the last word); the first remaining word is the command
// word, the rest its operands. No other word is read as an option: an operand that begins
// with "--" ("ask -- TEXT", "stats --verbose") is an operand like any other, which the
// command reads by position or ignores.
//
// Returns the command to run, or null when the words ask for none: no words, or "--help" or
// "-h" anywhere; the usage text is then printed on standard output (status 0), or, when the
// first other word (past "--db PATH") is a command word, that command's help (commandHelp).
// Refuses, with its problem and the usage text on standard error and status 1 (usageError),
// an unknown command word (a "--db" without its path in its place included); with the
// command's own message (Command::needs) and its usage line, status 1, a command given fewer
// operands than its usage line needs. Operands past the ones a command names are left to it,
// which ignores them. Nothing is opened or created here (runCommand opens what the command
// needs, after these checks).
const Command* readArguments(int argc, char** argv, Context& context);

}  // namespace drovi::cli
