#pragma once
// The text of a caught error, for a log line, a stored result or an answer: what() of a
// std::exception, "unknown error" for anything else or for no error at all. Never throws.

#include <exception>
#include <string>

namespace drovi {

std::string errorText(const std::exception_ptr& error) noexcept;

}  // namespace drovi
