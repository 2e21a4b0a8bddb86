/*
 * Holds the single compiled copy of the readers declared in the header, then turns stored reel
 * texts into typed values and back. The deserialize functions pass their input to the shared
 * readers, and the two to_json overloads build the matching output.
 */
#include "model/request_bodies.hpp"

namespace vantorel::model {

#define VANTOREL_INSTANTIATE_READERS(T)                  \
  template ReadResult<T> read_json<T>(std::string_view); \
  template ReadResult<T> read_json_value<T>(const nlohmann::json&);
VANTOREL_REQUEST_TYPES(VANTOREL_INSTANTIATE_READERS)
#undef VANTOREL_INSTANTIATE_READERS

template ReadResult<std::optional<GenerateParams>> read_json<std::optional<GenerateParams>>(std::string_view);
template ReadResult<ClipSearchQuery> read_query<ClipSearchQuery>(std::string_view);
template ReadResult<ChatHistoryQuery> read_query<ChatHistoryQuery>(std::string_view);
template ReadResult<OAuthCallbackQuery> read_query<OAuthCallbackQuery>(std::string_view);

ReadResult<std::vector<CensorEntry>> deserialize_censor_entry(std::string_view text) {
  // The text must hold a JSON array (not any other value) with nothing but
  // white space around it.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size() || text[i] != '[') {
    // This path only chooses the error: blank text reports an early end, while text such as {}
    // reports a wrong type.
    JsonIn in(text, true, false);
    in.skip_ws();
    if (in.at_end()) return std::unexpected(in.eof_value());
    return std::unexpected(in.invalid_type("a sequence"));
  }
  return read_json<std::vector<CensorEntry>>(text);
}

ReadResult<JsonMap<PlatformGeneratedContent>> deserialize_platform_generated_content(std::string_view text) {
  return read_json<JsonMap<PlatformGeneratedContent>>(text);
}

ReadResult<Entity> deserialize_stt_entity(const nlohmann::json& value) { return read_json_value<Entity>(value); }

ojson to_json(const PlatformGeneratedContent& c) {
  ojson j = ojson::object();
  j["title"] = opt_json(c.title);
  j["description"] = opt_json(c.description);
  j["text"] = opt_json(c.text);
  // Starting from an explicit array makes an empty hashtag list come out as [] and not as null.
  ojson tags = ojson::array();
  for (const auto& t : c.hashtags) tags.push_back(t);
  j["hashtags"] = std::move(tags);
  return j;
}

ojson to_json(const JsonMap<PlatformGeneratedContent>& m) {
  // Likewise, an empty map gives {} and not null.
  ojson j = ojson::object();
  for (const auto& [platform, content] : m) j[platform] = to_json(content);
  return j;
}

}  // namespace vantorel::model
