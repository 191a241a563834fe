#pragma once
// Evidence classification: a language model says which of the seven kinds of evidence
// (records/significance.h) each current event without one is, thirty events per request;
// the kinds are written onto the event nodes and every event is re-weighed.
//
// Thread safety: any thread; requests go one at a time through the engine's gateway.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/llm/llm.h"

namespace drovi {

class Engine;

// The request for one batch of event lines ("[n] title: summary"), numbered from 1.
struct ClassifiedEvent {
  std::int64_t id = 0;
  std::string title;
  std::string summary;
};
LLMRequest classificationRequest(const std::vector<ClassifiedEvent>& batch);

// Classifies up to `limit` current events whose nature is unset, newest first, in batches of
// 30 with the reading task's provider (its cheap model when set). Each batch's answer is
// written in one transaction; a batch whose request or write fails is logged ("Batch failed: "
// and the error) and the next one goes on. Returns the kinds written by committed batches;
// when at least one was written, logs "Classified the kind of evidence for N events" and
// re-weighs every event.
// Throws LLMError notConfigured when no provider does the reading task, and the first
// batch's error when every batch failed.
std::int64_t classifyNatures(Engine& engine, std::int64_t limit);

}  // namespace drovi
