#pragma once
// What the fake broadcaster sends over its WebSocket, shared by the client
// tests and the end-to-end tests of the running agent. Header-only.
#include <nlohmann/json.hpp>

#include <string>

namespace vantorel::test::obs_replies {

// Hello (op 0), with an authentication challenge (salt "s4lt", challenge
// "ch4llenge") when `auth`.
inline std::string hello(bool auth = false) {
  nlohmann::json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
  if (auth) d["authentication"] = {{"challenge", "ch4llenge"}, {"salt", "s4lt"}};
  return nlohmann::json{{"op", 0}, {"d", d}}.dump();
}

// Identified (op 2), the answer to the client's Identify.
inline constexpr const char* kIdentified = R"({"op":2,"d":{"negotiatedRpcVersion":1}})";

// The answer (op 7) to a request of `type` that succeeded with `data`.
inline std::string request_answer(const char* type, nlohmann::json data) {
  return nlohmann::json{{"op", 7},
                        {"d",
                         {{"requestType", type},
                          {"requestId", "x"},
                          {"requestStatus", {{"result", true}, {"code", 100}}},
                          {"responseData", std::move(data)}}}}
      .dump();
}

}  // namespace vantorel::test::obs_replies
