#!/bin/sh
# The thread check on a small tree and a small program: it must name every thread let go
# unjoined in the text (the detach of a std::thread made in place, of a std::jthread, through
# a pointer, pthread_detach, a detached thread's attribute, a thread made with new, a pointer
# to std::thread::detach) and the program that calls std::thread::detach, read from its
# symbols; and pass threads joined by their owner, the words in comments and texts, and other
# functions whose names begin with "detach" (the test `threads` shows the built programs,
# which join their threads, passing); and fail.
# Usage: check_threads_test.sh CHECK_SCRIPT FIXTURE_ROOT DETACHED_PROGRAM
# (DETACHED_PROGRAM: FIXTURE_ROOT/programs/detached.cpp as the build makes it)
set -u
check="$1"
fixture="$2"
program="$3"
expected='src/drovi/engine/engine_start.cpp:3: a thread detached (detach); its owner joins it before it goes
src/drovi/engine/engine_start.cpp:5: a thread detached (detach); its owner joins it before it goes
src/drovi/engine/engine_start.cpp:6: a thread detached (detach); its owner joins it before it goes
src/drovi/engine/engine_start.cpp:7: a thread detached (pthread); its owner joins it before it goes
src/drovi/engine/engine_start.cpp:8: a thread detached (pthread); its owner joins it before it goes
src/drovi/engine/engine_start.cpp:9: a thread made with new; its owner joins it before it goes
src/drovi/engine/engine_start.cpp:10: a thread made with new; its owner joins it before it goes
src/drovi/engine/engine_start.cpp:11: a thread detached (detach); its owner joins it before it goes
'"$(basename "$program")"': uses std::thread::detach; its owner joins a thread before it goes'
set -- "$check" "$fixture" "$program"
. "$(dirname "$0")/support/expect_check_failure.sh"
