#pragma once
// Social posts and connected accounts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The steps a post's platform has identified (platform_steps, the JSON text
// of an object), or none.
Result<std::optional<std::string>> get_post_steps(Db& db, std::int64_t post_id);
// Replaces them. The number of changed rows.
Result<std::int64_t> write_post_steps(Db& db, std::int64_t post_id, std::string_view steps_json);

// The post with that id (all 17 columns), or none.
Result<std::optional<model::SocialPost>> get_social_post(Db& db, std::int64_t post_id);

// The posts of a reel, newest first (the later id first within one second).
Result<std::vector<model::SocialPost>> list_reel_posts(Db& db, std::int64_t reel_id);

// How many posts of the reel for the platform are still under way: pending,
// scheduled, or in one of the transfer states.
Result<std::int64_t> count_open_posts(Db& db, std::int64_t reel_id, std::string_view platform);

// How many posts of the reel are being sent: pending, or in a transfer state.
Result<std::int64_t> count_sending_posts(Db& db, std::int64_t reel_id);

// Puts a failed post back to "pending" in one transaction with its checks: a
// Conflict "a newer post of this reel exists for platform <p>" when a later
// post of the reel and platform is open or published, and "a pending post
// already exists for platform <p>" when another one is open.
Status reopen_failed_post(Db& db, std::int64_t post_id, std::int64_t reel_id, std::string_view platform);

// One post to insert for a reel. For a scheduled post, scheduled_at is the
// stored time form "%Y-%m-%d %H:%M:%S" (UTC).
struct NewPost {
  std::string platform;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> hashtags_json;
  std::optional<std::string> visibility;
};

// Inserts the posts of one publish request ("pending", progress 0), all in
// one transaction: either every row is there or none. The new ids in order.
// Both inserts refuse, in the same transaction, a platform that has an open
// post of the reel: a Conflict "a pending post already exists for platform
// <p>", and nothing is written.
Result<std::vector<std::int64_t>> insert_pending_posts(Db& db, std::int64_t reel_id, const std::vector<NewPost>& posts);

// Inserts the posts of one schedule request ("scheduled", scheduled status
// "scheduled", the time and the thumbnail time), all in one transaction. The
// new ids in order.
Result<std::vector<std::int64_t>> insert_scheduled_posts(Db& db, std::int64_t reel_id,
                                                         const std::vector<NewPost>& posts,
                                                         std::string_view scheduled_at,
                                                         std::optional<double> thumbnail_time);

// Puts a post that is still "scheduled" into "pending" (its scheduled status
// and time stay). The number of changed rows.
Result<std::int64_t> fire_scheduled_post(Db& db, std::int64_t post_id);

// Marks a post that is still "scheduled" as missed. The number of changed rows.
Result<std::int64_t> mark_post_missed(Db& db, std::int64_t post_id);

// The posts waiting for their time (status and scheduled status
// "scheduled") whose time lies more than 15 minutes back (overdue), or is
// now or earlier (due); earliest first.
Result<std::vector<model::SocialPost>> list_overdue_posts(Db& db);
Result<std::vector<model::SocialPost>> list_due_posts(Db& db);

// Gives a post that is still "scheduled" a new time and makes it scheduled
// again (also when it was missed). The number of changed rows.
Result<std::int64_t> reschedule_post(Db& db, std::int64_t post_id, std::string_view scheduled_at);

// Cancels a post that is still "scheduled"; the row stays. The number of changed rows.
Result<std::int64_t> cancel_scheduled_post(Db& db, std::int64_t post_id);

// Every post in status "scheduled" with its reel's title: missed ones
// first, then by time, earliest first.
Result<std::vector<model::ScheduledPost>> list_scheduled_posts(Db& db);

// The connected account of a social platform ("youtube", "tiktok",
// "twitter", "facebook", "instagram"), tokens still encrypted; or none.
Result<std::optional<model::SocialAccount>> get_social_account(Db& db, std::string_view platform);

}  // namespace vantorel::db
