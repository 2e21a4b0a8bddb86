/*
 * Carries a clip from prompt to stored verdict: it asks the model, reads the reply leniently,
 * writes the result in one transaction and then acts on it. A single review may also re-cut the
 * clip to the suggested trim before the follow-up publishes the row and starts a clean-up or an
 * upload; a batch stores the suggestion but does not cut. Database work runs on the blocking pool
 * through short-lived connections, so none is held while the model answers or a file is cut. Rows
 * are therefore read again after such waits, since a clip may have been deleted meanwhile.
 */
#include "ai/review.hpp"

#include <filesystem>

#include "ai/fenced_json.hpp"
#include "ai/text.hpp"
#include "common/text.hpp"
#include "db/ai.hpp"
#include "db/clips.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "infra/log.hpp"
#include "library/cloud.hpp"
#include "model/json.hpp"

namespace vantorel::ai {

using nlohmann::json;

namespace {

// A setting is on only when its text is exactly "true"; a missing value, "TRUE" or "1" is off.
bool is_true(const std::optional<std::string>& v) { return v && *v == "true"; }

// `f` returns a Result; a job that throws is reported as its failure.
template <class F>
std::invoke_result_t<F&> guarded(F& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    // auto_trim_clip recognises a thrown job by the start of this message, so the two texts must
    // change together.
    return fail(std::string("blocking task failed: ") + e.what());
  }
}

// guarded(f) on the blocking pool.
template <class F>
awaitable<std::invoke_result_t<F&>> on_pool(const AiContext& ctx, F f) {
  // f lives in this coroutine's frame, and the caller waits for the result, so what f captured by
  // reference stays alive while the job runs.
  co_return co_await blocking(*ctx.pool, [&] { return guarded(f); });
}

// Removes a re-cut file that no row names.
awaitable<void> remove_trimmed_file(asio::thread_pool& pool, std::string path) {
  co_await blocking(pool, [&] {
    // With an error code the removal does not throw; a file that cannot be removed is left without
    // a report.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
}

// Takes its arguments by value because it runs detached and can outlive the frame of follow_up
// that started it. A failed upload is only logged, and no cloud address is stored.
awaitable<void> upload_approved_clip(AiContext ctx, relay::Access relay, std::string clip_path, std::int64_t clip_id) {
  auto key = co_await ctx.hooks->upload_clip_to_cloud(relay, clip_id, clip_path);
  if (!key) {
    log::warn("cloud upload failed for clip " + std::to_string(clip_id) + ": " + key.error().message);
    co_return;
  }
  (void)co_await db::with_job_db(*ctx.pool, ctx.db_path,
                                 [&](db::Db& conn) { return db::set_clip_cloud_url(conn, clip_id, *key); });
}

// The event, the clean-up and the upload after a clip's update step.
awaitable<void> follow_up(const AiContext& ctx, const Config& config, std::int64_t clip_id,
                          const ClipReviewAnswer& answer, const std::optional<model::Clip>& clip) {
  // A hand-made clip gets its event like any other, but the AI's verdict leads to no clean-up or
  // upload for it.
  const bool hand_made = clip && is_hand_made(*clip);
  if (clip) ctx.publish(SseKind::ClipVerdictUpdate, model::serialize_clip(*clip));
  const auto decision = answer.decision();
  if (hand_made || !decision) co_return;
  const auto relay = relay::access(relay_credentials(config));
  if (*decision == Verdict::rejected) {
    ctx.hooks->schedule_rejected_cleanup(ctx.db_path, clip_id, relay);
    co_return;
  }
  if (!relay) co_return;
  // The cloud copy follows the user's choice of cloud_upload_enabled.
  if (!is_true(setting_text(config, "cloud_upload_enabled"))) co_return;
  // Looks at the row again rather than at the clip passed in, to pick up its present file. A clip
  // that is gone, has no file or already has a cloud copy yields nothing to upload.
  auto target = co_await db::with_job_db(*ctx.pool, ctx.db_path, [&](db::Db& conn) -> std::optional<std::string> {
    auto c = db::get_clip(conn, clip_id);
    if (!c || !*c || !(*c)->clip_path || (*c)->cloud_url) return std::nullopt;
    return (*c)->clip_path;
  });
  // The outer test is for a database that could not be opened, the inner one for a clip with
  // nothing to upload.
  if (!target || !*target) co_return;
  spawn_detached(ctx.executor, "approved clip upload", upload_approved_clip(ctx, *relay, **target, clip_id), ctx.jobs);
}

}  // namespace

// "Approved" counts as approved, but a missing verdict or another word such as "maybe" is no
// decision. Callers branch on this result instead of the raw text.
std::optional<Verdict> ClipReviewAnswer::decision() const {
  if (!verdict) return std::nullopt;
  if (text::iequals_ascii(*verdict, "approved")) return Verdict::approved;
  if (text::iequals_ascii(*verdict, "rejected")) return Verdict::rejected;
  return std::nullopt;
}

// Clips asked for by hand or through the API keep their status whatever the AI decides:
// apply_clip_review stores the verdict but leaves the status alone.
bool is_hand_made(const model::Clip& clip) { return clip.trigger_type == "manual" || clip.trigger_type == "api"; }

ClipReviewAnswer answer_from_value(const json& value) {
  ClipReviewAnswer a;
  // A value that is not an object, such as a bare string in a batch array, gives an empty answer
  // without a decision.
  if (!value.is_object()) return a;
  a.verdict = string_member(value, "verdict");
  a.reasoning = string_member(value, "reasoning").value_or("");
  a.title = unquote_llm_text(string_member(value, "title"));
  a.description = unquote_llm_text(string_member(value, "description"));
  return a;
}

// A reply that is not readable JSON becomes the reasoning in full, with no verdict.
ClipReviewAnswer read_clip_review_answer(std::string_view reply) {
  auto parsed = read_fenced_json(reply);
  if (!parsed) {
    ClipReviewAnswer a;
    a.reasoning = std::string(reply);
    return a;
  }
  return answer_from_value(*parsed);
}

// A lone object counts as a batch of one, and an unreadable reply gives no results, so each clip
// is then skipped.
std::vector<json> read_batch_results(std::string_view reply) {
  auto parsed = read_fenced_json(reply);
  if (!parsed) return {};
  if (parsed->is_array()) return std::vector<json>(parsed->begin(), parsed->end());
  return {std::move(*parsed)};
}

// Finds the answer for one clip, first by the clip_id it names, then by position. With clips 7 and
// 8 and two answers that name no id, the second goes to 8. Null means there is no usable answer.
const json* find_batch_result(const std::vector<json>& results, const std::vector<ReviewWindow>& windows,
                              std::size_t index) {
  const std::int64_t id = windows[index].clip_id;
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    auto it = r.find("clip_id");
    if (it == r.end() || !it->is_number_integer()) continue;
    // An unsigned number above the int64 range would turn negative in the conversion below and
    // could match a wrong id.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    if (it->get<std::int64_t>() == id) return &r;
  }
  // Takes the position of the id's first window, so an id listed twice shares one answer: for 7,
  // 8, 7 the third entry also reads position 0.
  std::size_t p = index;
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (windows[i].clip_id == id) {
      p = i;
      break;
    }
  if (p >= results.size()) return nullptr;
  const json& at = results[p];
  // An element that names a clip belongs to that clip alone.
  if (at.is_object() && at.contains("clip_id")) return nullptr;
  return &at;
}

Result<std::optional<model::Clip>> apply_clip_review(const std::string& db_path, const ClipReviewAnswer& answer,
                                                     const ReviewWindow& w) {
  return db::run_in_job_db(db_path, [&](db::Db& db) -> Result<std::optional<model::Clip>> {
    // One review lands whole: a reader never sees its verdict without the
    // status it sets, and a failure part-way leaves the clip as it was.
    auto tx = db::Transaction::begin(db, db::Transaction::Kind::Immediate);
    if (!tx) return fail(tx.error());
    // The verdict is stored as its word ("approved" or "rejected"), whatever
    // its case in the answer; any other text is no verdict and is not stored.
    const auto decided = answer.decision();
    // Stays a success when there is neither a verdict nor any reasoning to store.
    Status st;
    if (decided)
      st = db::set_clip_verdict(db, w.clip_id, *decided == Verdict::approved ? "approved" : "rejected",
                                answer.reasoning);
    else if (!answer.reasoning.empty())
      st = db::set_clip_reasoning(db, w.clip_id, answer.reasoning);
    if (!st) return fail(st.error());
    // An absent title or description leaves the stored one as it was, unlike the trim below, which
    // is overwritten even with nothing.
    if (answer.title)
      if (auto s = db::set_clip_ai_title(db, w.clip_id, *answer.title); !s) return fail(s.error());
    if (answer.description)
      if (auto s = db::set_clip_ai_description(db, w.clip_id, *answer.description); !s) return fail(s.error());

    // The trim suggestion of this review replaces any earlier one.
    auto speech = db::list_transcriptions_in_range(db, w.stream_id, w.clip_start_ms, w.clip_end_ms);
    if (!speech) return fail(speech.error());
    std::optional<double> trim_start, trim_end;
    if (!speech->empty()) {
      // Silence of more than 2 seconds before the first speech suggests a later start, half a
      // second ahead of it. Speech starting 5 seconds in gives start + 4.5. Speech already running
      // at the clip's start makes lead negative and suggests nothing.
      const double lead = static_cast<double>(speech->front().start_time - w.clip_start_ms) / 1000.0;
      if (lead > 2.0) trim_start = w.start_seconds + lead - 0.5;
      // The end works alike but keeps 1.5 seconds after the last speech: a tail of 4 seconds gives
      // end - 2.5.
      const double tail = static_cast<double>(w.clip_end_ms - speech->back().end_time) / 1000.0;
      if (tail > 2.0) trim_end = w.end_seconds - (tail - 1.5);
    }
    if (auto s = db::set_clip_trim(db, w.clip_id, trim_start, trim_end); !s) return fail(s.error());

    auto clip = db::get_clip(db, w.clip_id);
    if (!clip) return fail(clip.error());
    if (decided && !(*clip && is_hand_made(**clip))) {
      auto s = db::set_clip_status(db, w.clip_id, *decided == Verdict::approved ? "approved" : "rejected");
      if (!s) return fail(s.error());
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    // Read again after the commit, because the row read above does not yet carry the new status.
    return db::get_clip(db, w.clip_id);
  });
}

// Cuts a new file from the recording and moves the row to it. Failures before the row has moved
// return the clip as it came in, so the review goes on with the old file; an empty result means
// the clip is gone.
awaitable<std::optional<model::Clip>> auto_trim_clip(const AiContext& ctx, const Config& config, model::Clip clip) {
  const double start = clip.ai_trim_start.value_or(0);
  const double end = clip.ai_trim_end.value_or(0);
  // Written as a negated condition so that a NaN bound, for which each comparison is false, is
  // turned down as well.
  if (!(clip.start_seconds <= start && start < end && end <= clip.end_seconds)) {
    log::warn("Auto-trim skipped: the suggestion is not a span inside the clip",
              {{"clip_id", clip.id}, {"trim_start", start}, {"trim_end", end}});
    co_return clip;
  }
  namespace fs = std::filesystem;
  const fs::path old_path(clip.clip_path.value_or(""));
  std::string ext = old_path.extension().string();
  // The dot comes off because the name below adds its own: "raid.mp4" becomes "raid_trimmed.mp4"
  // in the clips directory.
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  const std::string out = (fs::path(config.clips_dir) / (old_path.stem().string() + "_trimmed." + ext)).string();

  // A clip deleted since its review gets no new file.
  auto present = co_await on_pool(
      ctx, [&] { return db::run_in_job_db(ctx.db_path, [&](db::Db& conn) { return db::get_clip(conn, clip.id); }); });
  if (!present) {
    log::warn("Auto-trim DB update failed", {{"clip_id", clip.id}, {"error", present.error().message}});
    co_return clip;
  }
  if (!*present) {
    log::info("Auto-trim skipped: the clip is gone", {{"clip_id", clip.id}});
    co_return std::nullopt;
  }
  co_await blocking(*ctx.pool, [&] {
    std::error_code ec;
    fs::create_directories(config.clips_dir, ec);
  });
  // The cut is taken from the full recording, so start and end are offsets in that recording, not
  // in the old clip file.
  auto cut = co_await ctx.hooks->extract_clip(clip.recording_path, out, start, end);
  if (!cut) {
    log::warn("Auto-trim extract failed", {{"clip_id", clip.id}, {"error", cut.error().message}});
    co_return clip;
  }
  // The row moves to the new file in one step, and its cloud copy (of the
  // old file) is forgotten with it; the old file stays where it is.
  struct Recut {
    // Empty when the clip was deleted while the file was being cut.
    std::optional<model::Clip> clip;
    bool had_cloud_copy = false;
  };
  auto updated = co_await on_pool(ctx, [&] {
    return db::run_in_job_db(ctx.db_path, [&](db::Db& conn) -> Result<Recut> {
      // An immediate transaction takes the write lock at once, so no other connection can delete
      // the clip between the check and the update.
      auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
      if (!tx) return fail(tx.error());
      auto still = db::get_clip(conn, clip.id);
      if (!still) return fail(still.error());
      if (!*still) return Recut{};
      if (auto s = db::set_clip_recut(conn, clip.id, out, start, end); !s) return fail(s.error());
      auto had_copy = library::forget_stale_cloud_copy(conn, clip.id);
      if (!had_copy) return fail(had_copy.error());
      if (auto c = tx->commit(); !c) return fail(c.error());
      auto now = db::get_clip(conn, clip.id);
      if (!now) return fail(now.error());
      return Recut{std::move(*now), *had_copy};
    });
  });
  if (!updated) {
    const bool panicked = updated.error().message.starts_with("blocking task failed");
    log::warn(panicked ? "Auto-trim task panicked" : "Auto-trim DB update failed",
              {{"clip_id", clip.id}, {"error", updated.error().message}});
    // The row still names the old file, so the new one would be left without an owner.
    co_await remove_trimmed_file(*ctx.pool, out);
    co_return clip;
  }
  if (!updated->clip) {
    log::info("Auto-trim dropped: the clip was deleted during the cut", {{"clip_id", clip.id}});
    co_await remove_trimmed_file(*ctx.pool, out);
    co_return std::nullopt;
  }
  log::info("Auto-trim accepted", {{"clip_id", clip.id}});
  model::Clip recut = *updated->clip;
  // Runs after the commit, when the row already names the new file, and is awaited before the
  // cloud copy is dealt with.
  co_await ctx.hooks->rebuild_subtitles(ctx.db_path, recut);
  ctx.hooks->replace_stale_cloud_copy(ctx.db_path, clip.id, relay::access(relay_credentials(config)),
                                      updated->had_cloud_copy);
  // The final read picks up changes made since the commit. If it fails, the row as committed is
  // returned.
  auto reread = co_await on_pool(
      ctx, [&] { return db::run_in_job_db(ctx.db_path, [&](db::Db& conn) { return db::get_clip(conn, clip.id); }); });
  if (reread) co_return *reread;
  co_return recut;
}

namespace {
// The recording being cut now and its anchor, read before the database is
// opened: the review window of its clips counts from that anchor.
std::optional<RecordingAnchor> active_recording_of(const AiContext& ctx) {
  if (!ctx.hooks || !ctx.hooks->active_recording) return std::nullopt;
  return ctx.hooks->active_recording();
}

// The reasoning of a clip whose review gave no verdict (a clip gone
// meanwhile is left alone).
Status record_no_verdict(const std::string& db_path, std::int64_t clip_id) {
  return db::run_in_job_db(db_path, [&](db::Db& conn) -> Status {
    auto c = db::get_clip(conn, clip_id);
    if (!c) return fail(c.error());
    if (!*c) return {};
    return db::set_clip_reasoning(conn, clip_id, kNoVerdictReasoning);
  });
}
}  // namespace

// For an automatic review, the setting is checked before any model call. A reply without a verdict
// changes nothing until last_try, when a fixed reasoning is stored instead.
awaitable<Result<ReviewOutcome>> review_clip(AiContext ctx, std::int64_t clip_id, bool automatic, bool last_try) {
  // The settings in force for this review and, when it goes ahead, the
  // clip's prompt come from one connection; every later step is handed this
  // configuration.
  std::optional<Result<ClipReviewPrompt>> prompt;
  const auto active = active_recording_of(ctx);
  auto config = co_await db::with_job_db(*ctx.pool, ctx.db_path, [&](db::Db& conn) {
    Config c = effective_config(ctx);
    auto build = [&] { return build_clip_review_prompt(conn, clip_id, active); };
    // The prompt stays unset when automatic review is off, so the not_run return below must come
    // before the prompt is dereferenced.
    if (!automatic || is_true(c.ai_auto_review)) prompt = guarded(build);
    return c;
  });
  if (!config) co_return fail(config.error().context("failed to open DB for clip review"));
  if (automatic && !is_true(config->ai_auto_review)) co_return ReviewOutcome::not_run;
  if (!*prompt) co_return fail(prompt->error());

  auto reply = co_await call_llm(ctx.llm(), *config, (*prompt)->system, (*prompt)->user, kFeatureAiTokens);
  if (!reply) co_return fail(reply.error().context("clip review LLM call failed for clip " + std::to_string(clip_id)));

  const ClipReviewAnswer answer = read_clip_review_answer(reply->text);
  log::info("AI clip review completed", {{"clip_id", clip_id}, {"verdict", answer.verdict.value_or("(none)")}});

  if (!answer.decision()) {
    // No verdict: the clip stays as it was. It is asked about again later,
    // or, on the last try, told that the review gave none.
    const std::string excerpt(text::utf8_prefix(reply->text, 200));
    if (!last_try) {
      log::info("AI clip review gave no verdict; asking again later", {{"clip_id", clip_id}, {"reply", excerpt}});
      co_return ReviewOutcome::no_verdict;
    }
    auto noted = co_await on_pool(ctx, [&] { return record_no_verdict(ctx.db_path, clip_id); });
    if (!noted) co_return fail(noted.error());
    log::warn("AI clip review gave no verdict for clip " + std::to_string(clip_id),
              {{"clip_id", clip_id}, {"reply", excerpt}});
    auto now = co_await on_pool(
        ctx, [&] { return db::run_in_job_db(ctx.db_path, [&](db::Db& conn) { return db::get_clip(conn, clip_id); }); });
    // The stored reasoning is announced too, provided the clip still exists.
    if (now && *now) ctx.publish(SseKind::ClipVerdictUpdate, model::serialize_clip(**now));
    co_return ReviewOutcome::gave_up;
  }

  auto applied = co_await on_pool(ctx, [&] { return apply_clip_review(ctx.db_path, answer, (*prompt)->window); });
  if (!applied) co_return fail(applied.error());
  std::optional<model::Clip> clip = std::move(*applied);

  // Needs both ends: a suggestion that moves only the start or only the end is stored but not cut.
  if (is_true(config->ai_auto_trim) && clip && clip->ai_trim_start && clip->ai_trim_end) {
    auto trimmed = co_await auto_trim_clip(ctx, *config, *clip);
    clip = std::move(trimmed);
  }
  co_await follow_up(ctx, *config, clip_id, answer, clip);
  co_return ReviewOutcome::reviewed;
}

awaitable<Status> review_clip_batch(AiContext ctx, std::vector<std::int64_t> clip_ids) {
  // The settings in force for this review and its prompt, from one connection.
  std::optional<Result<BatchReviewPrompt>> built;
  const auto active = active_recording_of(ctx);
  auto config = co_await db::with_job_db(*ctx.pool, ctx.db_path, [&](db::Db& conn) {
    Config c = effective_config(ctx);
    auto build = [&] { return build_batch_review_prompt(conn, clip_ids, active); };
    built = guarded(build);
    return c;
  });
  if (!config) co_return fail(config.error().context("failed to open DB for batch clip review"));
  // The job sets this before it returns, so it can be dereferenced once config is known to hold a
  // value.
  Result<BatchReviewPrompt>& prompt = *built;
  if (!prompt) co_return fail(prompt.error());

  auto reply = co_await call_llm(ctx.llm(), *config, prompt->system, prompt->user, kFeatureAiTokens);
  if (!reply) co_return fail(reply.error().context("batch clip review LLM call failed"));

  const std::vector<json> results = read_batch_results(reply->text);
  log::info("batch clip review LLM responded",
            {{"clip_count", prompt->windows.size()}, {"response_count", results.size()}});
  // Each clip is applied in its own transaction. A database failure ends the batch with an error,
  // but the clips before it keep their results.
  for (std::size_t i = 0; i < prompt->windows.size(); ++i) {
    const ReviewWindow& w = prompt->windows[i];
    const json* result = find_batch_result(results, prompt->windows, i);
    if (!result) {
      log::warn("no result in batch response, skipping", {{"clip_id", w.clip_id}});
      continue;
    }
    // An answer without a verdict is not asked for again here, as a single review may be; its
    // other texts are still stored.
    const ClipReviewAnswer answer = answer_from_value(*result);
    log::info("batch AI clip review result", {{"clip_id", w.clip_id}, {"verdict", answer.verdict.value_or("(none)")}});
    auto applied = co_await on_pool(ctx, [&] { return apply_clip_review(ctx.db_path, answer, w); });
    if (!applied) co_return fail(applied.error());
    co_await follow_up(ctx, *config, w.clip_id, answer, *applied);
  }
  co_return Status{};
}

}  // namespace vantorel::ai
