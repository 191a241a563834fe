#include "drovi/platform/error_text.h"

namespace drovi {

std::string errorText(const std::exception_ptr& error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // catch-all: report: the text of the error, whatever it is
    try {
      return e.what();
    } catch (...) {
      // catch-all: report: what() threw (copying its text ran out of memory); "unknown error" says so
    }
  } catch (...) {
    // catch-all: report: no std::exception, so no text to take; "unknown error" stands for it
  }
  return "unknown error";
}

}  // namespace drovi
