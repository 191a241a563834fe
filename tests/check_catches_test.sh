#!/bin/sh
# The catch check on a small tree: it must name every catch-all that neither passes the
# error on nor reports it (an empty one, one that returns, one whose only brace is in a text,
# one marked without a reason, the second catch of a line, one whose comment is no marker, a
# std::exception spelled `std::exception const&` or `::std::exception`, a std::runtime_error,
# a throw under `if (false)`, a body that only reads what()), every catch of a fault that lets
# the command go on (a DataFault, a logic error and its standard children, ColumnError,
# DatabaseDamagedError translated into another error, a comment that is no marker, a marker
# without a reason) and every catch by value; pass catch-alls that rethrow, translate, hand
# the exception on, read its text or are marked with a reason, catches of faults that rethrow,
# end the command or are marked with a reason, and a narrow catch (std::system_error too); and
# fail.
# Usage: check_catches_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/low/a.cpp:5: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:11: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:17: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:24: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:30: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:33: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:37: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:40: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:43: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:46: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:49: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:52: a catch-all that neither passes the error on nor reports it
src/drovi/low/a.cpp:55: a catch of a fault (DataFault) that lets the command go on
src/drovi/low/c.cpp:4: a catch of a fault (std::logic_error) that lets the command go on
src/drovi/low/c.cpp:7: a catch of a fault (std::out_of_range) that lets the command go on
src/drovi/low/c.cpp:10: a catch of a fault (ColumnError) that lets the command go on
src/drovi/low/c.cpp:13: a catch of a fault (drovi::DatabaseDamagedError) that lets the command go on
src/drovi/low/c.cpp:16: a catch of a fault (std::invalid_argument) that lets the command go on
src/drovi/low/c.cpp:19: a catch of a fault (std::domain_error) that lets the command go on
src/drovi/low/c.cpp:24: a catch by value (std::exception); catch by reference
src/drovi/low/c.cpp:27: a catch by value (SQLiteError); catch by reference'
. "$(dirname "$0")/support/expect_check_failure.sh"
