#!/bin/sh
# The catch-all check on a small tree: it must name every catch-all that neither passes the
# error on nor reports it (an empty one, one that returns, one whose only brace is in a text,
# one marked without a reason, the second catch of a line, one whose comment is no marker, a
# std::exception spelled `std::exception const&` or `::std::exception`, a std::runtime_error,
# a DataFault, a throw under `if (false)`, a body that only reads what()),
# pass those that rethrow, translate, hand the exception on, read its text or are marked with
# a reason, pass a narrow catch, and fail.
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
src/drovi/low/a.cpp:55: a catch-all that neither passes the error on nor reports it'
. "$(dirname "$0")/support/expect_check_failure.sh"
