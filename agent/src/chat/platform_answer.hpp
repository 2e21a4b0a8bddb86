#pragma once
// How a failed answer of a platform's web API is quoted in an error message:
// its status as "403 Forbidden" and its body as compact JSON (object keys in
// ascending order), or "null" when the body is not JSON, scrubbed of the
// credentials of the request (infra/redactor.hpp) and then cut after its
// first 200 characters.
#include <string>
#include <string_view>

#include "infra/http_client.hpp"
#include "infra/redactor.hpp"

namespace vantorel {

// The quoted body of an answer: compact JSON or "null", scrubbed, at most 200 characters.
std::string answer_body_excerpt(std::string_view body, const Redactor& redactor);

// "<what> (<status text>): <body excerpt>", for example
// "helix ban failed (403 Forbidden): {"error":"Forbidden"}".
std::string failed_answer_message(std::string_view what, const http::Response& answer, const Redactor& redactor);

}  // namespace vantorel
