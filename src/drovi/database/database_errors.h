#pragma once
// The one way the program drops a database error.
//
// A SQLiteError is dropped only at the boundary of an operation whose contract says it may come
// back empty (a reader that answers "nothing", a writer whose failure leaves things as they
// were), or of a step whose failure is logged while the run goes on. Everywhere else it
// propagates and fails the operation. Two failures are never dropped, because neither is a
// SQLiteError: `DatabaseDamagedError` (the file is damaged: an operation must not read it as
// empty) and `ColumnError` (the program reads a column its statement does not return, or as a
// kind its declared type rules out: a fault, not "no data").

#include <type_traits>
#include <utility>

#include "drovi/database/sqlite_db.h"

namespace drovi {

// Runs `fn` and returns its result; when it throws SQLiteError, returns `onError(error)`
// instead (for a void `fn`, runs it). Every other exception passes through.
template <class Fn, class OnError>
auto onDatabaseError(Fn&& fn, OnError&& onError) -> std::invoke_result_t<Fn&> {
  try {
    return fn();
  } catch (const SQLiteError& error) {
    // handled: the caller's onError says what the failure means; every other error passes
    return onError(error);
  }
}

// Runs `fn` and returns its result, or on a SQLiteError the empty value of its result type
// (no row, 0, false, an empty list; nothing for void). Every other exception passes through.
template <class Fn>
auto orEmpty(Fn&& fn) -> std::invoke_result_t<Fn&> {
  using Result = std::invoke_result_t<Fn&>;
  return onDatabaseError(std::forward<Fn>(fn), [](const SQLiteError&) -> Result {
    if constexpr (!std::is_void_v<Result>) return Result{};
  });
}

// Runs `fn`, dropping a SQLiteError; whether it ran without one. Every other exception passes
// through.
template <class Fn>
bool withoutDatabaseError(Fn&& fn) {
  return onDatabaseError(
      [&] {
        fn();
        return true;
      },
      [](const SQLiteError&) { return false; });
}

}  // namespace drovi
