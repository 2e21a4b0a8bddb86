#pragma once
// Social posts and connected accounts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// Sets status and error (cleared when absent), puts progress back to 0.0,
// keeps the platform's post id and address, and stamps published_at with
// now when the new status is "published". The number of changed rows.
Result<std::int64_t> update_social_post_status(Db& db, std::int64_t post_id, std::string_view status,
                                               const std::optional<std::string>& error);

// The one statement that writes a state of a post: status, error (absent
// clears it), progress; the platform's post id and address only when given
// (absent keeps the stored ones); published_at becomes now when the status
// is "published". The number of changed rows.
Result<std::int64_t> write_post_state(Db& db, std::int64_t post_id, std::string_view status,
                                      const std::optional<std::string>& error, double progress,
                                      const std::optional<std::string>& platform_post_id,
                                      const std::optional<std::string>& platform_url);

// The connected account of a social platform ("youtube", "tiktok",
// "twitter", "facebook", "instagram"), tokens still encrypted; or none.
Result<std::optional<model::SocialAccount>> get_social_account(Db& db, std::string_view platform);

}  // namespace vantorel::db
