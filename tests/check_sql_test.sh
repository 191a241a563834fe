#!/bin/sh
# The SQL check on a small tree: it must name a statement outside the database folder and an
# undeclared one inside it, pass declared statements, the exempt schema file, comments, a
# bare HTTP method and an escaped quote in prose, and fail.
# Usage: check_sql_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/database/a.cpp:5: SQL not declared with DROVI_SQL
src/drovi/net/b.cpp:3: SQL outside src/drovi/database/'
. "$(dirname "$0")/support/expect_check_failure.sh"
