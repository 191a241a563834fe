#pragma once
// Switches on SQL text of a test's own where the database takes a Statement (see
// drovi/database/statements.h): a test writes its fixtures' rows and reads what the program
// stored with statements the program does not have. Included by every test file that does so,
// and never under src/ (scripts/check-sql).

#include <type_traits>

#include "drovi/database/statements.h"

namespace drovi {

template <>
struct TextStatements<TextStatementsSwitch> : std::true_type {};

}  // namespace drovi
