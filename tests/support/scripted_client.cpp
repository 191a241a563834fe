/*
 * Queues steps at the back and serves them from the front, one per model call, through small
 * handles that all forward to the same ScriptedClient. The mutex guards both the queue and the
 * record of calls, while errors and responders run after it is released.
 */
#include "support/scripted_client.h"

#include <utility>

namespace drovi::test {

// Holds only a reference, so the script must outlive each handle.
class ScriptedClient::Handle final : public LLMClient {
 public:
  explicit Handle(ScriptedClient& script) : script_(script) {}
  LLMResponse complete(const LLMRequest& request, const std::string& model) override {
    return script_.next(request, model);
  }
  std::vector<ModelInfo> listModels() override { return {}; }

 private:
  ScriptedClient& script_;
};

void ScriptedClient::answer(LLMResponse response) {
  std::lock_guard<std::mutex> guard(lock_);
  steps_.push_back(Step{std::move(response), nullptr, {}});
}

void ScriptedClient::fail(std::exception_ptr error) {
  std::lock_guard<std::mutex> guard(lock_);
  steps_.push_back(Step{LLMResponse{}, std::move(error), {}});
}

void ScriptedClient::respond(Responder responder) {
  std::lock_guard<std::mutex> guard(lock_);
  steps_.push_back(Step{LLMResponse{}, nullptr, std::move(responder)});
}

std::unique_ptr<LLMClient> ScriptedClient::client() { return std::make_unique<Handle>(*this); }

std::vector<ScriptedClient::Call> ScriptedClient::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::vector<std::string> ScriptedClient::models() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> models;
  for (const Call& call : calls_) models.push_back(call.model);
  return models;
}

std::size_t ScriptedClient::remaining() const {
  std::lock_guard<std::mutex> guard(lock_);
  return steps_.size();
}

LLMResponse ScriptedClient::next(const LLMRequest& request, const std::string& model) {
  Step step;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the queue is checked, so a call that finds the script exhausted still
    // appears in calls().
    calls_.push_back(Call{model, request});
    if (steps_.empty()) throw LLMError::failed("script exhausted");
    step = std::move(steps_.front());
    steps_.pop_front();
  }
  // The step is already off the queue, so a step that throws is used up. With the lock released, a
  // responder can block or queue further steps without deadlock.
  if (step.error) std::rethrow_exception(step.error);
  if (step.responder) step.response = step.responder(request, model);
  if (step.response.model.empty()) step.response.model = model;
  return step.response;
}

}  // namespace drovi::test
