#!/bin/sh
# The catch check on a small tree (tests/fixtures/catches). It must name
# - every catch-all that neither rethrows on every path nor stands at a marked place: an empty
#   one, one that returns, one whose only brace is in a text (a raw one too), the second catch
#   of a line, one whose comment is no marker, std::exception however spelled or aliased, a
#   std::runtime_error, a base of the library's errors, a throw under `if (false)` or any `if`,
#   a path that returns, a throw inside a loop, a body that reads what() and goes on, one that
#   translates the error, one that hands std::current_exception() on unmarked, a declaration
#   over two lines, and in the database layer a store that logs and goes on; a throw that only
#   a debug build keeps (#ifndef ... #endif), an if/else with a branch that does not throw, an
#   `else if` chain without its final `else`, a return after a lambda's or under an attribute,
#   an ordinary function's function-try-block (falling off it returns), a destructor's handler
#   that returns;
# - each refusal with the line where its proof gave up, and a mark on the line above the catch
#   or after its closing brace on another line with where the mark must stand;
# - every marker that does not hold: a place outside the list or without its colon, no reason,
#   "top" inside the library, "thread" that does not hand the exception on, "contract" wider than
#   std::runtime_error, "teardown" outside a noexcept function or destructor, any place but
#   "teardown" in the database layer;
# - every catch of a fault that lets the command go on: a DataFault, a logic error and its
#   standard children, ColumnError, DatabaseDamagedError translated into another error, the
#   standard library's bad_optional_access, bad_variant_access, bad_any_cast and
#   bad_function_call, a class of the library derived from a logic error, a rethrow behind an
#   `if`, a comment that is no marker, a marker without a reason;
# - every catch of a store error in the database layer that returns as if done (a writer that
#   answers false, one that logs);
# - every catch by value.
# It passes catch-alls that rethrow on every path (after a block, a nested catch, through
# std::rethrow_exception; the table of legal forms in low/d.cpp: a lambda's or a local class's
# return, a preprocessor block before the throw, if/else and `else if` chains that throw on
# every branch, the handlers of constructors' and destructors' function-try-blocks, a one-line
# catch's mark after it) and those marked at each place of the list, a program's top in a
# program's folder, catches of faults that rethrow, end the command or say "handled fault:",
# store errors passed on or marked "handled:", a digit separator, and narrow catches
# (ServiceError, which names one kind of failure, std::system_error and std::bad_alloc too).
# Usage: check_catches_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/database/forecast_store.cpp:6: a catch of a store error (SQLiteError) in the database layer that neither passes it on on every path nor says what it handles in a "handled:" comment; line 6: `return` leaves the catch without a throw
src/drovi/database/question_store.cpp:4: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 4: `return` leaves the catch without a throw
src/drovi/database/question_store.cpp:9: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 11: `return` leaves the catch without a throw
src/drovi/database/question_store.cpp:18: a catch of a store error (SQLiteError) in the database layer that neither passes it on on every path nor says what it handles in a "handled:" comment; line 20: `return` leaves the catch without a throw
src/drovi/database/question_store.cpp:24: a catch-all (...) marked "report" in the database layer, where only "teardown" stands
src/drovi/low/a.cpp:5: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 5: its body is empty
src/drovi/low/a.cpp:11: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 11: `return` leaves the catch without a throw
src/drovi/low/a.cpp:17: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 19: `return` leaves the catch without a throw
src/drovi/low/a.cpp:24: a catch-all (...) whose "catch-all:" comment names no place of the list (top, thread, request, callback, report, teardown, contract)
src/drovi/low/a.cpp:30: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 30: its body is empty
src/drovi/low/a.cpp:33: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 33: its body is empty
src/drovi/low/a.cpp:37: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 37: its body is empty
src/drovi/low/a.cpp:40: a catch-all (::std::exception) that does not rethrow on every path and stands at no marked place; line 40: its body is empty
src/drovi/low/a.cpp:43: a catch-all (std::runtime_error) that does not rethrow on every path and stands at no marked place; line 43: its body is empty
src/drovi/low/a.cpp:46: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 46: an `if` without an `else` may pass its throw by
src/drovi/low/a.cpp:49: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 49: its last statement is not a throw
src/drovi/low/a.cpp:52: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 52: its last statement is not a throw
src/drovi/low/a.cpp:55: a catch of a fault (DataFault) that lets the command go on; line 55: its body is empty
src/drovi/low/a.cpp:58: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 58: its last statement is not a throw
src/drovi/low/a.cpp:61: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 61: an `if` without an `else` may pass its throw by
src/drovi/low/a.cpp:64: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 68: `return` leaves the catch without a throw
src/drovi/low/a.cpp:73: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 73: its last statement is not a throw
src/drovi/low/a.cpp:76: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 76: its last statement is not a throw
src/drovi/low/a.cpp:79: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 79: its last statement (`for`) is not a throw
src/drovi/low/a.cpp:82: a catch-all (...) whose "catch-all:" comment names no place of the list (top, thread, request, callback, report, teardown, contract)
src/drovi/low/a.cpp:88: a catch-all (...) whose "catch-all:" comment names no place of the list (top, thread, request, callback, report, teardown, contract)
src/drovi/low/a.cpp:91: a catch-all (...) whose "catch-all:" comment gives no reason
src/drovi/low/a.cpp:96: a catch-all (std::exception) marked "top" inside src/drovi/, where no program starts
src/drovi/low/a.cpp:102: a catch-all (...) marked "thread" that does not hand on std::current_exception()
src/drovi/low/a.cpp:108: a catch-all (std::exception) marked "contract" that takes more than std::runtime_error
src/drovi/low/a.cpp:113: a catch-all (...) marked "teardown" outside a noexcept function or destructor
src/drovi/low/a.cpp:118: a catch-all (LibraryError, a base of errors) that does not rethrow on every path and stands at no marked place; line 118: `return` leaves the catch without a throw
src/drovi/low/a.cpp:121: a catch-all (AnyError) that does not rethrow on every path and stands at no marked place; line 121: its body is empty
src/drovi/low/a.cpp:124: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 124: its last statement is not a throw
src/drovi/low/a.cpp:127: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 128: its last statement is not a throw
src/drovi/low/a.cpp:134: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 134: its body is empty; the mark on line 133 stands outside the catch: the mark must stand inside the catch'\''s body
src/drovi/low/a.cpp:140: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 141: its last statement is not a throw; the mark on line 142 stands outside the catch: the mark must stand inside the catch'\''s body
src/drovi/low/a.cpp:147: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 151: `#endif` may leave out its throw
src/drovi/low/a.cpp:157: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 162: a branch'\''s last statement is not a throw
src/drovi/low/a.cpp:169: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 172: an `if` without an `else` may pass its throw by
src/drovi/low/a.cpp:180: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 182: `return` leaves the catch without a throw
src/drovi/low/a.cpp:188: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 190: `return` leaves the catch without a throw
src/drovi/low/a.cpp:197: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 198: its last statement is not a throw
src/drovi/low/a.cpp:202: a catch-all (...) that does not rethrow on every path and stands at no marked place; line 203: `return` leaves the catch without a throw
src/drovi/low/c.cpp:4: a catch of a fault (std::logic_error) that lets the command go on; line 4: its body is empty
src/drovi/low/c.cpp:7: a catch of a fault (std::out_of_range) that lets the command go on; line 7: its last statement is not a throw
src/drovi/low/c.cpp:10: a catch of a fault (ColumnError) that lets the command go on; line 10: its body is empty
src/drovi/low/c.cpp:13: a catch of a fault (drovi::DatabaseDamagedError) that lets the command go on; line 13: its last statement is not a throw
src/drovi/low/c.cpp:16: a catch of a fault (std::invalid_argument) that lets the command go on; line 16: its body is empty
src/drovi/low/c.cpp:19: a catch of a fault (::std::domain_error) that lets the command go on; line 19: its body is empty
src/drovi/low/c.cpp:24: a catch by value (std::exception); catch by reference
src/drovi/low/c.cpp:24: a catch-all (std::exception) that does not rethrow on every path and stands at no marked place; line 24: its last statement is not a throw
src/drovi/low/c.cpp:27: a catch by value (SQLiteError); catch by reference
src/drovi/low/c.cpp:47: a catch of a fault (std::bad_optional_access) that lets the command go on; line 47: `return` leaves the catch without a throw
src/drovi/low/c.cpp:50: a catch of a fault (std::bad_variant_access) that lets the command go on; line 50: `return` leaves the catch without a throw
src/drovi/low/c.cpp:53: a catch of a fault (std::bad_any_cast) that lets the command go on; line 53: `return` leaves the catch without a throw
src/drovi/low/c.cpp:56: a catch of a fault (std::bad_function_call) that lets the command go on; line 56: `return` leaves the catch without a throw
src/drovi/low/c.cpp:59: a catch of a fault (std::logic_error) that lets the command go on; line 59: an `if` without an `else` may pass its throw by
src/drovi/low/c.cpp:62: a catch of a fault (BrokenPromise) that lets the command go on; line 62: its body is empty
src/drovi/low/c.cpp:68: a catch of a fault (std::invalid_argument) that lets the command go on; line 68: its body is empty; the mark on line 67 stands outside the catch: the mark must stand inside the catch'\''s body'
. "$(dirname "$0")/support/expect_check_failure.sh"
