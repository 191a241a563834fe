#include "drovi/platform/error_text.h"

namespace drovi {

std::string errorText(const std::exception_ptr& error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace drovi
