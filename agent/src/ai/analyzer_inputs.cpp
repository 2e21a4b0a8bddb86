/*
 * Gathers what one analyzer or voice command cycle needs in a single database job, so a cycle
 * works on one set of records. Transcriptions are read for a window ending at the job's own clock
 * time, and the optional groups are read only when their flag asks for them.
 */
#include "ai/analyzer_inputs.hpp"

#include "db/clips.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/streams.hpp"
#include "infra/clock.hpp"

namespace vantorel {

Result<AnalyzerInputs> load_analyzer_inputs_job(const std::string& db_path, std::int64_t stream_id,
                                                std::int64_t lookback_s, bool load_catch_phrases, bool load_events,
                                                bool load_chat) {
  return db::run_in_job_db(db_path, [&](db::Db& conn) -> Result<AnalyzerInputs> {
    AnalyzerInputs in;
    auto now = now_unix_ms();
    // Seconds become milliseconds here: a lookback of 60 reads from now - 60000 up to now.
    in.transcriptions = VTRY(db::list_transcriptions_in_range(conn, stream_id, now - lookback_s * 1000, now));
    // A group that is switched off stays an empty vector, which looks the same to the caller as a
    // group without rows.
    if (load_catch_phrases) {
      in.catch_phrases = VTRY(db::list_enabled_catch_phrases(conn));
    }
    if (load_events) {
      in.events = VTRY(db::list_unshouted_events(conn, stream_id, kMaxAnalyzerEvents));
    }
    if (load_chat) in.chat = VTRY(db::list_recent_chat_messages(conn, stream_id, 50));
    return in;
  });
}

Result<VoiceCommandInputs> load_voice_commands_job(const std::string& db_path, std::int64_t stream_id,
                                                   std::int64_t lookback_s) {
  return db::run_in_job_db(db_path, [&](db::Db& conn) -> Result<VoiceCommandInputs> {
    VoiceCommandInputs in;
    in.config = VTRY(db::get_voice_command_config(conn));
    in.commands = VTRY(db::list_enabled_voice_commands(conn));
    auto now = now_unix_ms();
    in.transcriptions = VTRY(db::list_transcriptions_in_range(conn, stream_id, now - lookback_s * 1000, now));
    return in;
  });
}

}  // namespace vantorel
