#!/bin/sh
# The SQL check on a small tree: it must name a statement outside the database folder (in
# capitals, in lower case, in a raw string), an undeclared one inside it (in the schema file
# too), text statements switched on in the program, a statement made by hand, a statement's file
# named by hand (as the statement's type and as the caller's), both forms of line marker, and a
# store that opens a second connection and runs text built at run time on it (sqlite3_open_v2,
# sqlite3_exec); and pass declared statements, a migration script and its parts, the pragmas of
# statements.cpp, the maker's own header, the runner's own calls of the SQLite C API (in
# sqlite_db.cpp), those names in a comment or a text, comments, a bare HTTP method, an escaped
# quote in prose, words and prose that start like SQL, and fail.
# Usage: check_sql_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/database/a.cpp:5: SQL not declared with DROVI_SQL
src/drovi/database/a.cpp:6: SQL not declared with DROVI_SQL
src/drovi/database/a.cpp:8: a statement made by hand
src/drovi/database/a.cpp:8: the file of a statement named by hand
src/drovi/database/a.cpp:8: SQL not declared with DROVI_SQL
src/drovi/database/a.cpp:9: the file of a statement named by hand
src/drovi/database/schema.cpp:4: SQL not declared with DROVI_SQL
src/drovi/database/second_connection.cpp:7: sqlite3_open_v2, which runs SQL text or opens a connection, outside sqlite_db.cpp
src/drovi/database/second_connection.cpp:8: sqlite3_exec, which runs SQL text or opens a connection, outside sqlite_db.cpp
src/drovi/net/b.cpp:3: SQL outside src/drovi/database/
src/drovi/net/c.cpp:2: text statements switched on outside the tests
src/drovi/net/c.cpp:3: a line marker (#line)
src/drovi/net/c.cpp:4: a statement made by hand
src/drovi/net/c.cpp:4: SQL outside src/drovi/database/
src/drovi/net/d.cpp:2: SQL outside src/drovi/database/
src/drovi/net/d.cpp:4: SQL outside src/drovi/database/
src/drovi/net/d.cpp:6: a line marker (# N "file")'
. "$(dirname "$0")/support/expect_check_failure.sh"
