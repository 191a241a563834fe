/*
 * Plays the fleet's side of the exchange: a posted JSON request goes to the function the test has
 * set, and what that returns is written as an answer file before the webhook replies 200. With no
 * function set, or no result from it, the request is only acknowledged.
 */
#include "support/stub_fleet.h"

#include <fstream>

namespace drovi::test {

StubFleet::StubFleet(std::filesystem::path exchange) : exchange_(std::move(exchange)) {
  server_.onRequest("POST", "/hook", [this](const StubRequest& request) {
    JSONValue body;
    try {
      body = JSONValue::parse(request.body);
    } catch (const std::exception&) {
      return StubReply::json(400, R"({"error":"not JSON"})");
    }
    std::function<std::optional<JSONValue>(const JSONValue&)> answer;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Copied so that the function runs without the lock, and a slow one does not hold up
      // answerWith().
      answer = answer_;
    }
    if (answer) {
      if (const std::optional<JSONValue> reply = answer(body)) {
        writeAnswer(body["id"].stringValue().value_or("unknown"), *reply);
      }
    }
    return StubReply::json(200, R"({"ok":true})");
  });
}

void StubFleet::answerWith(std::function<std::optional<JSONValue>(const JSONValue& request)> answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  answer_ = std::move(answer);
}

std::vector<JSONValue> StubFleet::requests() const {
  std::vector<JSONValue> out;
  for (const StubRequest& request : server_.requestsTo("POST", "/hook")) {
    try {
      out.push_back(JSONValue::parse(request.body));
    } catch (const std::exception&) {
      // A body that is not JSON still takes a place, so positions match the server's log.
      out.emplace_back();
    }
  }
  return out;
}

void StubFleet::writeAnswer(const std::string& id, const JSONValue& answer) const {
  std::filesystem::create_directories(exchange_ / "responses");
  std::ofstream out(exchange_ / "responses" / (id + ".json"), std::ios::binary);
  out << answer.text();
}

}  // namespace drovi::test
