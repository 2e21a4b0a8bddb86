#include "social/publish_task.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/posts.hpp"
#include "infra/crypto.hpp"
#include "infra/env.hpp"
#include "infra/log.hpp"
#include "infra/redactor.hpp"
#include "model/json.hpp"
#include "social/accounts.hpp"
#include "social/platform_table.hpp"
#include "social/post_helpers.hpp"
#include "social/post_progress.hpp"
#include "social/tokens.hpp"
#include "social/upload_steps.hpp"
#include "social/uploader.hpp"

namespace vantorel::social {

namespace {

// Writes one state of the post; a failed write is dropped (the next write,
// at the latest the run's final one, brings the row up to date).
void write_publish_state(db::Db& conn, std::int64_t post_id, std::string_view status,
                         const std::optional<std::string>& error, double progress,
                         const std::optional<std::string>& platform_post_id = std::nullopt,
                         const std::optional<std::string>& platform_url = std::nullopt) {
  (void)db::write_post_state(conn, post_id, status, error, progress, platform_post_id, platform_url);
}

void announce_publish_state(const AppState& state, const PublishRun& run, std::string_view status, double progress,
                            const std::optional<std::string>& platform_url, const std::optional<std::string>& error) {
  publish_event(state, social_post_progress_event(run.post_id, run.platform, progress, status, platform_url, error));
}

// The account of the run's platform with its tokens, or the message of why
// there is none. A failure is written as the post's state through the same
// hold of the connection that found it.
struct PublishAccountLookup {
  std::optional<model::SocialAccount> account;
  AccountTokens tokens;
  std::string failure;
};

// The stored platform steps as an object; an empty one when there are none
// or the text is no JSON object.
nlohmann::json stored_platform_steps(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::object();
  auto parsed = model::parse_json(*text);
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return std::move(*parsed);
}

PublishAccountLookup look_up_publish_account(db::Db& conn, const SecretKey& key, const PublishRun& run) {
  PublishAccountLookup out;
  auto account = db::get_social_account(conn, run.platform);
  if (!account) {
    out.failure = "db error looking up account: " + account.error().message;
  } else if (!*account) {
    out.failure = fmt::format("no {} account connected", run.platform);
  } else if (auto tokens = decrypt_account_tokens(key, **account); !tokens) {
    out.failure = tokens.error().message;
  } else {
    out.account = std::move(**account);
    out.tokens = std::move(*tokens);
    return out;
  }
  log::warn(fmt::format("[publish] post_id={}: {}", run.post_id, out.failure));
  write_publish_state(conn, run.post_id, "failed", out.failure, 0.0);
  return out;
}

}  // namespace

awaitable<void> publish_social_post(std::shared_ptr<AppState> sp, PublishRun run) {
  AppState& state = *sp;
  log::info(fmt::format("[publish] starting upload post_id={} platform={}", run.post_id, run.platform));

  // What an earlier attempt left at the platform, read in the same hold:
  // the uploader asks the platform about it first.
  const std::optional<std::string> earlier_steps = co_await with_shared_db(state, [&](db::Db& c) {
    write_publish_state(c, run.post_id, "uploading", std::nullopt, 0.0);
    auto steps = db::get_post_steps(c, run.post_id);
    return steps ? *steps : std::nullopt;
  });
  announce_publish_state(state, run, "uploading", 0.0, std::nullopt, std::nullopt);

  auto found =
      co_await with_shared_db(state, [&](db::Db& c) { return look_up_publish_account(c, *state.secret_key, run); });
  if (!found.account) {
    announce_publish_state(state, run, "failed", 0.0, std::nullopt, found.failure);
    co_return;
  }
  std::string access_token = std::move(found.tokens.access_token);
  const std::optional<std::string>& refresh_token = found.tokens.refresh_token;
  // Whatever an uploader quotes, no token of the run leaves in its message.
  Redactor run_secrets{access_token};
  run_secrets.add_if_set(refresh_token);

  // A login near its expiry is renewed first; one the platform refuses
  // fails the post before any upload.
  auto login = co_await access_token_for_post(state, *found.account, access_token);
  if (!login) {
    log::warn(fmt::format("[publish] post_id={}: {}", run.post_id, login.error().message));
    co_await with_shared_db(
        state, [&](db::Db& c) { write_publish_state(c, run.post_id, "failed", login.error().message, 0.0); });
    announce_publish_state(state, run, "failed", 0.0, std::nullopt, login.error().message);
    co_return;
  }
  access_token = std::move(*login);
  run_secrets.add(access_token);

  PostProgress progress(sp, run.post_id, run.platform);
  const PlatformInfo* platform = platform_info(run.platform);
  UploadResult outcome = fail(ErrorKind::BadInput, fmt::format("unsupported platform: {}", run.platform));
  std::optional<UploadJob> job;
  if (platform) {
    job.emplace(UploadJob{state, progress, run.post_id, access_token, run.video_path, run.content,
                          stored_platform_steps(earlier_steps), found.account->platform_user_id});
    outcome = co_await platform->upload(*job);
  }

  if (outcome) {
    log::info(fmt::format("[publish] post_id={} platform={} published: {}", run.post_id, run.platform, outcome->url));
    if (platform->after_upload) co_await platform->after_upload(*job, *outcome, run.thumbnail_time);
    // Every progress report lands before the final state.
    co_await progress.settle();
    co_await with_shared_db(state, [&](db::Db& c) {
      write_publish_state(c, run.post_id, "published", std::nullopt, 100.0, outcome->post_id, outcome->url);
    });
    announce_publish_state(state, run, "published", 100.0, outcome->url, std::nullopt);
    co_return;
  }

  const std::string message = run_secrets.scrub(outcome.error().message);
  log::warn(fmt::format("[publish] post_id={} platform={} failed: {}", run.post_id, run.platform, message));
  co_await progress.settle();
  co_await with_shared_db(state, [&](db::Db& c) { write_publish_state(c, run.post_id, "failed", message, 0.0); });
  announce_publish_state(state, run, "failed", 0.0, std::nullopt, message);
}

void spawn_publish_task(const std::shared_ptr<AppState>& state, PublishRun run) {
  std::string name = fmt::format("publish post {}", run.post_id);
  spawn_job(*state, std::move(name), publish_social_post(state, std::move(run)));
}

}  // namespace vantorel::social
