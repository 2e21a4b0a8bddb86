#pragma once
// A fake language-model service on 127.0.0.1 that speaks the relay's
// managed-AI exchange and each own-key provider's wire format. It records
// every request and answers by the first sentence of the request's system
// text; scripted faults are used up one per request, in order, before the
// normal answers resume.
//
//   FakeModelServer models;
//   models.answer("You are a livestream highlight detector.", R"({"verdict":"approved"})");
//   models.push_fault(FakeModelServer::Fault::relay_503);
//   cfg.relay_url = models.url();                     // POST /api/ai/chat
//   cfg.ai_base_url = models.url() + "/v1";           // POST /v1/chat/completions
//   test::ScopedEnv e("VANTOREL_ENDPOINT_AI_GEMINI", models.url());
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace vantorel::test {

// The first sentences of the agent's system prompts, as the fake is told to answer them.
inline constexpr const char* kReviewSentence = "You are a livestream highlight detector.";
inline constexpr const char* kSummarySentence = "You are a stream analyst and social media writer.";
inline constexpr const char* kClipLoopSentence = "You are a stream clip detector for a live stream.";

class FakeModelServer {
public:
  enum class Fault {
    status_503,     // 503 with a 2,000-byte body whose 500th byte is inside a three-byte character
    not_json,       // 200 with a body that is not JSON
    trailing_text,  // 200 with a JSON object followed by more text
    empty_error,    // 200 with content and "error": ""
    never_answers,  // waits far beyond any client's time limit
  };

  FakeModelServer();

  std::string url() const { return http_.url(); }
  FakeHttpServer& http() { return http_; }

  // The reply text for every request whose system text begins with `first_sentence`.
  void answer(const std::string& first_sentence, const std::string& text);
  void push_fault(Fault fault);

  // The model requests received (method, path, headers, body).
  std::vector<FakeRequest> requests() const { return http_.requests(); }
  // The model requests only (the agent's other traffic to this address left out).
  std::vector<FakeRequest> requests_to_chat() const;
  // The first sentence of a request's system text ("" when none is found).
  static std::string first_sentence(const FakeRequest& request);
  // The system and user texts of a request, whatever the wire format.
  static std::string system_text(const FakeRequest& request);
  static std::string user_text(const FakeRequest& request);

  // The 503 body of Fault::status_503.
  static std::string long_error_body();

private:
  FakeResponse respond(const FakeRequest& request);

  FakeHttpServer http_;
  mutable std::mutex m_;
  std::map<std::string, std::string> answers_;
  std::vector<Fault> faults_;
};

}  // namespace vantorel::test
