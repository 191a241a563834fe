#pragma once
// A model client that answers from a script, for tests of code that calls models: each call
// takes the next step (an answer, an error, or a function that makes the answer and may block
// or throw), and every call is recorded with the model it asked and the whole request. A call with no step left fails
// with LLMError failed "script exhausted". Safe to use from several threads; clients made by client() share the one
// script and may outlive neither it nor each other's use of it.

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
    std::string model;   // the model asked
    LLMRequest request;  // the whole request, purpose and prompt included
  };
  // A step that makes the answer when the call comes: it may wait for the test (on a latch or
  // a future) or throw. It runs on the calling thread, outside the script's lock.
  using Responder = std::function<LLMResponse(const LLMRequest& request, const std::string& model)>;

  // Queues an answer. An empty `response.model` is filled with the model asked.
  void answer(LLMResponse response);
  // Queues a failure.
  void fail(std::exception_ptr error);
  void fail(const LLMError& error) { fail(std::make_exception_ptr(error)); }
  // Queues a computed step. An empty model of its response is filled with the model asked.
  void respond(Responder responder);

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
    Responder responder;
  };

  LLMResponse next(const LLMRequest& request, const std::string& model);

  mutable std::mutex lock_;
  std::deque<Step> steps_;
  std::vector<Call> calls_;
};

}  // namespace drovi::test
