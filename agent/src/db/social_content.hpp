#pragma once
// What the generated texts of a reel read from and write to the database:
// the chat of the clip's window and the stored content of the reel.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace vantorel::db {

// One chat message of a clip's window.
struct ChatLine {
  std::string username;
  std::string message;
};

// The stream's chat messages whose timestamp, in whole seconds since the
// epoch times 1000, lies in [from_ms, to_ms] (both ends inclusive), in
// timestamp order.
Result<std::vector<ChatLine>> list_chat_lines_in_window(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                        std::int64_t to_ms);

// Replaces the reel's stored generated content (compact JSON text) and sets
// its updated_at to now.
Status store_generated_content(Db& db, std::int64_t reel_id, std::string_view content_json);

}  // namespace vantorel::db
