#!/bin/sh
# The SQL check on a small tree: it must name a statement outside the database folder (in
# capitals, in lower case, in a raw string), an undeclared one inside it (in the schema file
# too), text statements switched on in the program, a statement made by hand and both forms of
# line marker; and pass declared statements, a migration script and its parts, the pragmas of
# statements.cpp, the maker's own header, comments, a bare HTTP method, an escaped quote in
# prose, words and prose that start like SQL, and fail.
# Usage: check_sql_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/database/a.cpp:5: SQL not declared with DROVI_SQL
src/drovi/database/a.cpp:6: SQL not declared with DROVI_SQL
src/drovi/database/schema.cpp:4: SQL not declared with DROVI_SQL
src/drovi/net/b.cpp:3: SQL outside src/drovi/database/
src/drovi/net/c.cpp:2: text statements switched on outside the tests
src/drovi/net/c.cpp:3: a line marker (#line)
src/drovi/net/c.cpp:4: a statement made by hand
src/drovi/net/c.cpp:4: SQL outside src/drovi/database/
src/drovi/net/d.cpp:2: SQL outside src/drovi/database/
src/drovi/net/d.cpp:4: SQL outside src/drovi/database/
src/drovi/net/d.cpp:6: a line marker (# N "file")'
. "$(dirname "$0")/support/expect_check_failure.sh"
