#!/bin/sh
# The SQL check on a small tree: it must name a statement outside the database folder, an
# undeclared one inside it (in the schema file too), text statements switched on in the program, a
# statement made by hand and a #line directive; and pass declared statements, a migration
# script, the pragmas of statements.cpp, the maker's own header, comments, a bare HTTP method
# and an escaped quote in prose, and fail.
# Usage: check_sql_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/database/a.cpp:5: SQL not declared with DROVI_SQL
src/drovi/database/schema.cpp:4: SQL not declared with DROVI_SQL
src/drovi/net/b.cpp:3: SQL outside src/drovi/database/
src/drovi/net/c.cpp:2: text statements switched on outside the tests
src/drovi/net/c.cpp:3: a #line directive
src/drovi/net/c.cpp:4: a statement made by hand
src/drovi/net/c.cpp:4: SQL outside src/drovi/database/'
. "$(dirname "$0")/support/expect_check_failure.sh"
