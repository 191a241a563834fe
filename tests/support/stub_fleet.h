#pragma once
// A stand-in for the Sentrel fleet: a loopback webhook that records every request and, when
// told to, answers a request by writing "responses/<id>.json" into an exchange folder, as
// the fleet does. Its address goes into DROVI_SENTREL_URL.
//
// Thread safety: the webhook's handler runs on a server thread; answer() may be changed
// between requests only.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "support/stub_http_server.h"

namespace drovi::test {

class StubFleet {
 public:
  // `exchange` is the exchange folder's root (the parent of its harvest folder).
  explicit StubFleet(std::filesystem::path exchange);

  // The webhook address.
  std::string url() const { return server_.url("/hook"); }
  // What the fleet writes back for a request (its decoded body); nothing: no answer file.
  void answerWith(std::function<std::optional<JSONValue>(const JSONValue& request)> answer);
  // The decoded bodies of the requests received so far, in order.
  std::vector<JSONValue> requests() const;
  // Writes the answer file of action `id` as the fleet would.
  void writeAnswer(const std::string& id, const JSONValue& answer) const;

 private:
  std::filesystem::path exchange_;
  mutable std::mutex mutex_;
  std::function<std::optional<JSONValue>(const JSONValue&)> answer_;  // guarded by mutex_
  StubHttpServer server_;
};

}  // namespace drovi::test
