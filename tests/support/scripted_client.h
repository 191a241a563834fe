#pragma once
// A model client that answers from a script, for tests of code that calls models: each call
// takes the next step (an answer or an error), and every call is recorded with the model it
// asked, the request's purpose and its prompt. A call with no step left fails with LLMError
// failed "script exhausted". Safe to use from several threads; clients made by client() share the
// one script and may outlive neither it nor each other's use of it.

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drovi/llm/llm.h"

namespace drovi::test {

class ScriptedClient {
 public:
  struct Call {
    std::string model;
    std::string purpose;
    std::string prompt;  // the request's prompt
  };

  // Queues an answer. An empty `response.model` is filled with the model asked.
  void answer(LLMResponse response);
  // Queues a failure.
  void fail(std::exception_ptr error);
  void fail(const LLMError& error) { fail(std::make_exception_ptr(error)); }

  // A client reading this script (for an engine's client factory).
  std::unique_ptr<LLMClient> client();

  std::vector<Call> calls() const;
  // The models asked, in call order.
  std::vector<std::string> models() const;
  std::size_t remaining() const;

 private:
  class Handle;
  struct Step {
    LLMResponse response;
    std::exception_ptr error;
  };

  LLMResponse next(const LLMRequest& request, const std::string& model);

  mutable std::mutex lock_;
  std::deque<Step> steps_;
  std::vector<Call> calls_;
};

}  // namespace drovi::test
