#!/bin/sh
# The command-word check on a small tree: it must name every comparison of a word with a text
# of its own in the code that reads the programs' command lines (drovi-cli's reading of the
# words and its table's lookup, drovi-dashboard's and drovi-settings' readings, the shared
# start-up), in each of its forms (== and != on either side, compare, strcmp, a std::string_view
# or std::string made of a literal, starts_with), and pass a comparison in a comment, a literal
# that holds "==", the lookups of a table, a named constant, and the operands the commands'
# files and their helpers compare; and fail.
# Usage: check_words_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/cli/arguments.cpp:5: a word compared with the text "version"; the words a program reads are rows of its table
src/cli/arguments.cpp:6: a word compared with the text "version"; the words a program reads are rows of its table
src/cli/arguments.cpp:7: a word compared with the text "--verbose"; the words a program reads are rows of its table
src/cli/arguments.cpp:8: a word compared with the text "version"; the words a program reads are rows of its table
src/cli/arguments.cpp:9: a word compared with the text "-V"; the words a program reads are rows of its table
src/cli/arguments.cpp:10: a word compared with the text "--vers"; the words a program reads are rows of its table
src/cli/arguments.cpp:11: a word compared with the text "help"; the words a program reads are rows of its table
src/cli/command_table.cpp:7: a word compared with the text "version"; the words a program reads are rows of its table
src/host/main.cpp:5: a word compared with the text "--verbose"; the words a program reads are rows of its table
src/host/settings_main.cpp:4: a word compared with the text "feeds"; the words a program reads are rows of its table
src/host/settings_main.cpp:5: a word compared with the text "x"; the words a program reads are rows of its table
src/startup/startup.cpp:6: a word compared with the text "--database"; the words a program reads are rows of its table'
. "$(dirname "$0")/support/expect_check_failure.sh"
