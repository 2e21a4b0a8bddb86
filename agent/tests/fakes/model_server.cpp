/*
 * Plays several language-model services at once, telling their wire formats apart by the request
 * path alone. For a model call, respond() takes the oldest pending fault or else wraps the
 * scripted text in the reply shape of that path. The script is found by the first sentence of the
 * system text, which is read from a different place in each format. Every normal reply reports 11
 * input and 7 output tokens, so tests can expect the same usage from each provider.
 */
#include "fakes/model_server.hpp"

#include <nlohmann/json.hpp>

namespace vantorel::test {

using nlohmann::json;

namespace {

json body_of(const FakeRequest& r) {
  auto j = json::parse(r.body, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

std::string text_at(const json& j, const json::json_pointer& p) {
  // A missing path or a value that is not a string gives "" instead of an exception, so a
  // malformed request simply matches no script.
  if (!j.contains(p)) return {};
  const json& v = j.at(p);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

FakeModelServer::FakeModelServer() {
  http_.set_fallback([this](const FakeRequest& r) { return respond(r); });
}

void FakeModelServer::answer(const std::string& first_sentence, const std::string& text) {
  std::lock_guard lk(m_);
  answers_[first_sentence] = text;
}

void FakeModelServer::push_fault(Fault fault) {
  std::lock_guard lk(m_);
  faults_.push_back(fault);
}

namespace {
// Matching by ending lets a base URL carry any prefix. Each path accepted here needs a branch in
// respond(); without one it would use up a fault and then get a 404.
bool is_model_path(const std::string& p) {
  return p == "/api/ai/chat" || p.ends_with("/chat/completions") || p.ends_with("/v1/messages") ||
         p.ends_with(":generateContent") || p.ends_with("/v2/chat") || p.ends_with("/api/chat");
}
}  // namespace

std::vector<FakeRequest> FakeModelServer::requests_to_chat() const {
  std::vector<FakeRequest> out;
  for (auto& r : http_.requests())
    if (is_model_path(r.path)) out.push_back(std::move(r));
  return out;
}

std::string FakeModelServer::system_text(const FakeRequest& r) {
  json j = body_of(r);
  if (r.path.ends_with(":generateContent")) return text_at(j, "/systemInstruction/parts/0/text"_json_pointer);
  if (r.path.ends_with("/v1/messages")) return text_at(j, "/system"_json_pointer);
  return text_at(j, "/messages/0/content"_json_pointer);
}

std::string FakeModelServer::user_text(const FakeRequest& r) {
  json j = body_of(r);
  if (r.path.ends_with(":generateContent")) return text_at(j, "/contents/0/parts/0/text"_json_pointer);
  if (r.path.ends_with("/v1/messages")) return text_at(j, "/messages/0/content"_json_pointer);
  // Here the system text is message 0, so the user's text is message 1; the two formats above
  // carry the system text outside the list of turns.
  return text_at(j, "/messages/1/content"_json_pointer);
}

std::string FakeModelServer::first_sentence(const FakeRequest& r) {
  std::string s = system_text(r);
  // The full stop is part of the key, so answer() must be given it too. The cut is at the first
  // dot of any kind: "Use v1.5 now." gives "Use v1.".
  auto dot = s.find('.');
  return dot == std::string::npos ? s : s.substr(0, dot + 1);
}

std::string FakeModelServer::long_error_body() {
  // 498 + 3 + 1,499 = 2,000 bytes. A client that cuts the text at 500 bytes keeps two of the three
  // bytes of the character.
  std::string body(498, 'a');
  body += "\xe2\x82\xac";  // bytes 499 to 501
  body.append(2000 - body.size(), 'b');
  return body;
}

FakeResponse FakeModelServer::respond(const FakeRequest& r) {
  // Faults are for the model calls: another request (the agent's relay link
  // knocking at a relay address that is this server) takes none.
  if (!is_model_path(r.path)) return FakeResponse::json(404, R"({"error":"no such model route"})");
  std::optional<Fault> fault;
  std::string text = "no scripted answer";
  {
    // Held only to take the fault and copy the text. The answer is looked up even when a fault
    // will replace it.
    std::lock_guard lk(m_);
    if (!faults_.empty()) {
      fault = faults_.front();
      faults_.erase(faults_.begin());
    }
    if (auto it = answers_.find(first_sentence(r)); it != answers_.end()) text = it->second;
  }
  if (fault) {
    switch (*fault) {
      case Fault::status_503: return FakeResponse::text(503, long_error_body());
      case Fault::not_json: return FakeResponse::text(200, "Sorry, I can only answer in prose today.");
      case Fault::trailing_text: return FakeResponse::json(200, R"({"content":"x"} and some more text)");
      case Fault::empty_error: return FakeResponse::json(200, R"({"content":"x","error":""})");
      case Fault::never_answers: {
        FakeResponse slow = FakeResponse::json(200, "{}");
        slow.delay = std::chrono::minutes(5);
        return slow;
      }
    }
  }
  const std::string& p = r.path;
  json out;
  if (p == "/api/ai/chat") {
    out = {{"content", text}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}}}};
  } else if (p.ends_with("/chat/completions")) {
    // json::array is spelled out because nlohmann reads a brace list of pairs that start with a
    // string as an object. Only this format reports a model name.
    out = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})},
           {"model", "reported-model-2026-01-01"},
           {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}}}};
  } else if (p.ends_with("/v1/messages")) {
    out = {{"content", json::array({{{"type", "text"}, {"text", text}}})},
           {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
  } else if (p.ends_with(":generateContent")) {
    out = {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", text}}})}}}}})},
           {"usageMetadata", {{"promptTokenCount", 11}, {"candidatesTokenCount", 7}}}};
  } else if (p.ends_with("/v2/chat")) {
    out = {{"message", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}},
           {"usage", {{"tokens", {{"input_tokens", 11}, {"output_tokens", 7}}}}}};
  } else if (p.ends_with("/api/chat")) {
    out = {{"message", {{"content", text}}}, {"prompt_eval_count", 11}, {"eval_count", 7}};
  } else {
    return FakeResponse::json(404, R"({"error":"no such model route"})");
  }
  return FakeResponse::json(200, out.dump());
}

}  // namespace vantorel::test
