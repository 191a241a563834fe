#!/bin/sh
# The outside-services check on a small tree: it must name a fixed address handed to the HTTP
# helper without serviceAddress (the economic-data service's, a name that no call of
# serviceAddress hands on, a private network's, one below a marker without a reason, one past
# the marked paragraph) and every key read around the keychain (getenv of a registry's
# variable, of a name ending in _TOKEN or _SECRET, secure_getenv, a registry entry's
# .variable, a key variable handed to serviceAddress, a key variable's name kept in a
# constant of its own); and pass addresses handed to serviceAddress directly or by a
# constant's or a member's name, loopback and documentation addresses, a scheme alone,
# addresses in comments, a marked paragraph, other variables, and the keychain's own reads;
# and fail.
# Usage: check_services_test.sh CHECK_SCRIPT FIXTURE_ROOT
set -u
expected='src/drovi/intake/indicators.cpp:3: a key read from its variable (FRED_API_KEY) around the keychain; read it with Keychain::lookUp
src/drovi/intake/indicators.cpp:4: the outside address "https://api.stlouisfed.org/fred/series/observations?series_id=" not through serviceAddress; a test cannot point it at its stub
src/drovi/intake/indicators.cpp:6: the outside address "https://archive.stlouisfed.org" not through serviceAddress; a test cannot point it at its stub
src/drovi/intake/indicators.cpp:7: a key read from its variable (HF_TOKEN) around the keychain; read it with Keychain::lookUp
src/drovi/intake/indicators.cpp:7: a key read from its variable (MY_SERVICE_TOKEN) around the keychain; read it with Keychain::lookUp
src/drovi/intake/indicators.cpp:7: a key read from its variable (A_SECRET) around the keychain; read it with Keychain::lookUp
src/drovi/intake/indicators.cpp:8: a key read from its variable (DROVI_SENTREL_URL) around the keychain; read it with Keychain::lookUp
src/drovi/intake/indicators.cpp:8: a key read from its variable (KeyVariables::fred.variable) around the keychain; read it with Keychain::lookUp
src/drovi/intake/indicators.cpp:9: the outside address "http://10.0.0.5:8000/v1" not through serviceAddress; a test cannot point it at its stub
src/drovi/intake/indicators.cpp:11: the outside address "https://unsaid.example-service.io" not through serviceAddress; a test cannot point it at its stub
src/drovi/intake/indicators.cpp:12: the key variable "FRED_API_KEY" named outside the registry; read it with Keychain::lookUp of its entry
src/drovi/markets/futures_positioning.cpp:8: the outside address "https://finance.yahoo.com/after/" not through serviceAddress; a test cannot point it at its stub'
. "$(dirname "$0")/support/expect_check_failure.sh"
