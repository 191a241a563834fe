#!/bin/sh
# The link-order check on a small library of three folders whose lowest folder calls the
# highest one, each program's library and the SQLite C API, each through a declaration of its
# own, with no include the include check could see, and whose database folder has, beside its
# runner (sqlite_db.cpp), an object that opens a second connection and runs text on it: it must
# name each of those references and the second object's sqlite3_open_v2 and sqlite3_exec (and
# not the lower folder's use of its own second object or of the C library, the upper folder's
# use of the lower one, the database folder's other uses of SQLite, or the runner's own calls),
# and fail.
# Usage: check_layer_links_test.sh CHECK_SCRIPT LAYERS LOW_ARCHIVE DATABASE_ARCHIVE HIGH_ARCHIVE
#   STARTUP_ARCHIVE COMMANDS_ARCHIVE
set -u
expected='low/ uses fixture::commandWord(), defined only above it, in cli/
low/ uses fixture::programLine(), defined only above it, in startup/
low/ uses fixture::highValue(int), defined only above it, in high/
low/ uses sqlite3_exec, the SQLite C API, which only database/ calls
database/ object second_connection.cpp.o uses sqlite3_exec, which runs SQL text or opens a connection; only sqlite_db.cpp calls it
database/ object second_connection.cpp.o uses sqlite3_open_v2, which runs SQL text or opens a connection; only sqlite_db.cpp calls it'
set -- "$1" "$2" "low=$3" "database=$4" "high=$5" "+startup=$6" "+cli=$7"
. "$(dirname "$0")/support/expect_check_failure.sh"
