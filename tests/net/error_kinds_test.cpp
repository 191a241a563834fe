// The kinds of failure: every outside service's failure is a ServiceError, so a caller that
// handles them alike catches one type; a damaged database file and a fault in the program's
// reading are DataFaults, which no handler of outside or ordinary database failures takes.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "drovi/database/sqlite_db.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/net/service_error.h"

namespace drovi {
namespace {

static_assert(std::is_base_of_v<ServiceError, TransportError>);
static_assert(std::is_base_of_v<ServiceError, OutsideDocumentError>);
static_assert(std::is_base_of_v<ServiceError, LLMError>);
static_assert(std::is_base_of_v<DataFault, DatabaseDamagedError>);
static_assert(std::is_base_of_v<DataFault, ColumnError>);
static_assert(!std::is_base_of_v<std::runtime_error, DataFault>);
static_assert(!std::is_base_of_v<std::logic_error, DataFault>);
static_assert(!std::is_base_of_v<SQLiteError, DataFault>);
static_assert(!std::is_base_of_v<ServiceError, SQLiteError>);

// What a handler of outside failures makes of `error`: its text, or "passed on".
template <class Error>
std::string caughtAsServiceFailure(const Error& error) {
  try {
    try {
      throw error;
    } catch (const ServiceError& caught) {
      return caught.what();
    } catch (const std::runtime_error& caught) {
      return std::string("runtime error: ") + caught.what();
    }
  } catch (...) {
    return "passed on";
  }
}

TEST(ErrorKinds, OneHandlerTakesEveryOutsideFailureAndNoFault) {
  EXPECT_EQ(caughtAsServiceFailure(TransportError(TransportError::Kind::cannotConnect, "example.org", "refused")),
            "Network error talking to example.org: refused");
  EXPECT_EQ(caughtAsServiceFailure(OutsideDocumentError("the feed at https://example.org has no items")),
            "the feed at https://example.org has no items");
  EXPECT_EQ(caughtAsServiceFailure(LLMError::http("example.org", 503, "busy")), "example.org returned HTTP 503: busy");
  EXPECT_EQ(caughtAsServiceFailure(LLMError::overBudget(12, 10)),
            "Monthly budget reached ($12.00 of $10.00). Raise it in Settings to continue.");
  EXPECT_EQ(caughtAsServiceFailure(DatabaseDamagedError("/tmp/x.sqlite", SQLiteError(11, "malformed"))), "passed on");
  EXPECT_EQ(caughtAsServiceFailure(ColumnError("the statement has no column \"x\"")), "passed on");
  EXPECT_EQ(caughtAsServiceFailure(SQLiteError(19, "refused")), "passed on");
}

TEST(ErrorKinds, AFaultKeepsItsTextWhenCopied) {
  const DatabaseDamagedError damaged("/tmp/x.sqlite", SQLiteError(26, "file is not a database"));
  const DatabaseDamagedError copy = damaged;
  EXPECT_STREQ(copy.what(), "the database at /tmp/x.sqlite is damaged (SQLite error 26: file is not a database)");
  EXPECT_EQ(copy.code(), 26);
}

}  // namespace
}  // namespace drovi
