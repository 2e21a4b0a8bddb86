// Rules and settings: voice commands and their setting. The live analyzer
// reads both again at every tick, so the routes only write the tables.
#include "db/rules.hpp"
#include "db/settings.hpp"
#include "model/request_bodies.hpp"
#include "server/routes.hpp"
#include "server/rule_routes.hpp"

namespace vantorel::server {

namespace {

// Serves the voice commands and their configuration over HTTP. Creating a command is written out
// here: it reads the body, fills in a default action, inserts the row and answers with the new id.
// The remaining routes are instances of the shared rule templates, each given the database
// function, table or update type it works on.
awaitable<Reply> create_voice_command(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::CreateCommandBody>(t); });
  if (!body) co_return std::move(body.error());
  // A body without an action is stored as "clip"; an action that is sent goes to the insert
  // unchanged.
  const std::string action = body->action.value_or("clip");
  auto id = co_await with_shared_db(ctx.state(),
                                    [&](db::Db& conn) { return db::insert_voice_command(conn, body->phrase, action); });
  if (!id) co_return ApiError::database(id.error());
  co_return rules::created_reply(*id);
}

// Carries no data of its own: it is passed to update_route as a template argument and supplies the
// body type and the statement.
struct VoiceCommandConfigUpdate : rules::StoredAsSent, rules::NoHandover {
  using Body = model::UpdateConfigBody;
  static constexpr const db::UpdateStatement& statement = db::kUpdateVoiceCommandConfig;
};

}  // namespace

RouteGroup voice_command_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/voice-command-config", rules::row_route<db::get_voice_command_config>},
      {"PUT", "/api/voice-command-config/{id}", rules::update_route<VoiceCommandConfigUpdate>},
      {"GET", "/api/voice-commands", rules::list_route<db::list_voice_commands>},
      {"POST", "/api/voice-commands", create_voice_command},
      {"PUT", "/api/voice-commands/{id}",
       rules::field_update_route<model::UpdateCommandBody, db::FieldTable::voice_commands>},
      {"DELETE", "/api/voice-commands/{id}", rules::delete_route<db::delete_voice_command>},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
