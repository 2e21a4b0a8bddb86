/*
 * Turns live audio into text segments, one chunk per cycle of a single coroutine loop. Each cycle
 * re-reads the settings, picks an engine and passes a row of gates (key, relay, enabled and live)
 * before it starts or keeps the capture. It then waits, writes the latest window to a WAV file,
 * has it transcribed and hands out the words that are new. State that must survive a cycle, such
 * as the capture, the overlap tail and the GPU fallback flags, lives in run_transcriber's locals.
 * A failed chunk is logged and skipped; shutdown ends the loop.
 */
#include "audio/transcriber.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/chunk_transcription.hpp"
#include "audio/chunk_wav.hpp"
#include "audio/overlap.hpp"
#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "infra/async_race.hpp"
#include "infra/clock.hpp"
#include "infra/crypto.hpp"
#include "infra/env.hpp"
#include "infra/log.hpp"
#include "infra/scratch_dir.hpp"

namespace vantorel {

namespace {

// Used both when no settings row exists and when reading it fails, so in either case transcription
// is on with the local backend.
model::TranscriberConfig default_settings(const std::string& startup_model) {
  model::TranscriberConfig c;
  c.enabled = true;
  c.chunk_seconds = 10;
  c.silence_threshold = -55.0;
  c.audio_source = "default";
  c.stt_backend = "local";
  c.language = "en";
  c.whisper_model = startup_model;
  c.compute_device = "auto";
  return c;
}

awaitable<model::TranscriberConfig> read_settings(AppState& state, const std::string& startup_model) {
  auto row = co_await with_shared_db(state, [&](db::Db& conn) { return db::get_transcriber_config(conn); });
  if (!row || !*row) co_return default_settings(startup_model);
  model::TranscriberConfig c = std::move(**row);
  // chunk_seconds is an unsigned 32-bit count of seconds, at least 1: the
  // pause between chunks never shrinks to nothing.
  c.chunk_seconds = std::clamp<std::int64_t>(c.chunk_seconds, 1, std::numeric_limits<std::uint32_t>::max());
  co_return c;
}

// The engine and model paths in effect now.
struct EngineSettings {
  std::string model;
  std::string cli;
  std::string data_dir;
};

// The three values come from one configuration snapshot and are copied out, so they stay
// consistent with each other and valid after a later configuration change.
EngineSettings engine_settings(const AppState& state) {
  const std::shared_ptr<const Config> c = current_config(state);
  return EngineSettings{c->whisper_model_path.value_or("small.en"), c->whisper_cli_path.value_or(""), c->data_dir};
}

// Builds the secret's name from the backend, so "abc" looks up "stt_abc_key". A failed read, a
// missing row, a failed decryption and an empty key all count as no key.
awaitable<bool> cloud_key_present(AppState& state, const std::string& backend) {
  const std::string name = fmt::format("stt_{}_key", backend);
  auto row = co_await with_shared_db(state, [&](db::Db& conn) { return db::get_secret_row(conn, name); });
  if (!row || !*row) co_return false;
  auto plain = decrypt_secret(*state.secret_key, (*row)->first, (*row)->second);
  co_return plain && !plain->empty();
}

}  // namespace

awaitable<void> run_transcriber(std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                TranscriptSegmentHandler on_segment, TranscriberOptions options) {
  auto ex = co_await asio::this_coro::executor;
  {
    const EngineSettings first_engine = engine_settings(*state);
    log::info(fmt::format("[transcriber] starting (model: {}, cli: {})", first_engine.model, first_engine.cli));
    auto first = co_await read_settings(*state, first_engine.model);
    if (first.stt_backend == "local") {
      // The probe only feeds the log: a missing binary does not stop the task, since the settings
      // can switch to another backend while it runs.
      const bool ok = co_await probe_engine(first_engine.cli, options.tools);
      if (!ok)
        log::warn("[transcriber] local STT binary not found at: " + first_engine.cli +
                  " — cloud backends still available");
    }
  }
  // The chunk WAV and the engine's JSON output, for the task's lifetime.
  const std::string temp_base =
      options.temp_dir.empty() ? env::get_nonempty("TMPDIR").value_or("/tmp") : options.temp_dir;
  auto scratch = ScratchDir::create("vantorel-stt-", temp_base);
  if (!scratch)
    log::warn("[transcriber] cannot create a private scratch directory: " + scratch.error().message +
              "; chunks cannot be written");
  // Stays empty without a scratch directory. The loop tests this before writing, and that test
  // also guards the later use of scratch->path().
  const std::string wav_path = scratch ? scratch->path() + "/_whisper_chunk.wav" : std::string();
  log::info("[transcriber] starting capture loop");

  // These carry over from cycle to cycle. `previous_tail` holds the last words already handed out,
  // `fingerprint` the settings under which the two fallback flags were learned.
  bool active = false;
  std::optional<AudioCapture> capture;
  std::string capture_source;
  std::optional<std::string> previous_tail;
  std::string fingerprint;
  bool force_cpu = false;
  bool use_float16 = false;

  // Waits for the capture to stop before destroying it, and does nothing when there is none, so
  // the exit path can call it unconditionally.
  auto stop_capture = [&]() -> awaitable<void> {
    if (capture) {
      co_await stop_audio_capture(*capture);
      capture.reset();
    }
  };

  for (;;) {
    // A vanished sender counts as shutdown, since nobody could raise the flag any more.
    if (shutdown.borrow() || shutdown.is_closed()) break;
    // Settings, re-read every cycle.
    const EngineSettings configured = engine_settings(*state);
    const model::TranscriberConfig cfg = co_await read_settings(*state, configured.model);
    const std::string model = cfg.whisper_model.empty() ? configured.model : cfg.whisper_model;
    // The cast loses nothing: read_settings clamps a stored value to the unsigned 32-bit range,
    // and the default is 10.
    const auto chunk_seconds = static_cast<std::uint32_t>(cfg.chunk_seconds);
    // The GPU fallbacks are tried again after any change of the engine settings.
    const std::string fp =
        fmt::format("{}|{}|{}|{}|{}", cfg.stt_backend, model, cfg.compute_device, cfg.language, chunk_seconds);
    // Typical text is "local|small.en|auto|en|10". The first cycle always differs from the empty
    // start value, which merely clears flags that are already false.
    if (fp != fingerprint) {
      if (force_cpu || use_float16) log::info("[transcriber] settings changed, re-enabling GPU attempts");
      force_cpu = use_float16 = false;
      fingerprint = fp;
    }
    // Engine choice.
    const EngineChoice engine = choose_engine(cfg.stt_backend, configured.data_dir, configured.cli);
    // A keyed cloud backend needs its key.
    if (!engine.local && cfg.stt_backend != "elevenlabs") {
      const bool has_key = co_await cloud_key_present(*state, cfg.stt_backend);
      if (!has_key) {
        // The warning repeats after each blocked pause, so it is held back while transcription is
        // disabled.
        if (cfg.enabled)
          log::warn(
              fmt::format("[transcriber] cloud backend '{}' selected but no API key configured", cfg.stt_backend));
        const bool stop = co_await wait_or_shutdown(shutdown, options.blocked_pause);
        if (stop) break;
        continue;
      }
    }
    // The relay route needs the relay.
    const RelayCredentials relay = get_relay_credentials(*state);
    if (cfg.stt_backend == "elevenlabs" && (!relay.url || !relay.code || !relay.token)) {
      if (cfg.enabled) log::warn("[transcriber] elevenlabs backend requires relay connection — no relay configured");
      const bool stop = co_await wait_or_shutdown(shutdown, options.blocked_pause);
      if (stop) break;
      continue;
    }
    // Log each switch between enabled and disabled.
    if (cfg.enabled != active) {
      if (cfg.enabled)
        log::info(fmt::format("[transcriber] activated (backend={}, cli={}, model={})", cfg.stt_backend,
                              engine.engine_path, model));
      else
        log::info("[transcriber] deactivated");
      // After a switch the next audio does not continue the old text. A kept tail could make
      // remove_overlap drop words that were really spoken again.
      previous_tail.reset();
      active = cfg.enabled;
    }
    // Capture only while enabled and live.
    if (!cfg.enabled || !is_live(*state->clip_engine)) {
      if (capture) {
        log::info("[transcriber] stopping AudioCapture (not capturing)");
        co_await stop_capture();
        capture_source.clear();
      }
      const bool stop = co_await wait_or_shutdown(shutdown, options.idle_pause);
      if (stop) break;
      continue;
    }
    // One capture per source.
    if (capture && cfg.audio_source != capture_source) {
      log::info("[transcriber] audio source changed, restarting capture");
      co_await stop_capture();
    }
    if (!capture) {
      log::info("[transcriber] starting AudioCapture for source: " + cfg.audio_source);
      capture.emplace(start_audio_capture(ex, cfg.audio_source, options.capture));
      capture_source = cfg.audio_source;
    }
    // The pause between chunks.
    const std::uint32_t window_seconds = chunk_seconds + CHUNK_OVERLAP_SECONDS;
    {
      // The wait comes before the audio is read, which gives a new capture time to fill and also
      // paces every `continue` further down. A shutdown cuts it short.
      const bool stop = co_await wait_or_shutdown(shutdown, std::chrono::seconds(chunk_seconds));
      if (stop) break;
    }
    // The latest window of audio.
    const std::uint32_t rate = capture->sample_rate;
    // With 10-second chunks the window is 12 seconds, so neighbouring chunks share about 2 seconds
    // and a word cut at one edge is whole in the other. At 16000 Hz that asks for 192000 samples;
    // size_t{rate} keeps the product from being computed in 32 bits.
    const std::vector<float> samples = latest_samples(*capture, std::size_t{rate} * window_seconds);
    if (samples.empty()) continue;
    // The chunk file.
    if (wav_path.empty()) {
      log::warn("[transcriber] failed to write WAV: " + scratch.error().message);
      continue;
    }
    if (auto st = write_chunk_wav(wav_path, samples, rate); !st) {
      log::warn("[transcriber] failed to write WAV: " + st.error().message);
      continue;
    }
    // The chunk's times come from the audio it really holds.
    const double duration_s = static_cast<double>(samples.size()) / rate;
    const std::int64_t end = now_unix_ms();
    const std::int64_t start = end - static_cast<std::int64_t>(std::llround(duration_s * 1000.0));
    // Transcribe the chunk with the chosen backend.
    const std::string subtitle_format =
        cfg.stt_backend == "elevenlabs" && cfg.cloud_subtitle_format.empty() ? "srt" : cfg.cloud_subtitle_format;
    ChunkInputs in;
    in.wav_path = wav_path;
    in.engine_path = engine.engine_path;
    in.model = model;
    in.backend = cfg.stt_backend;
    in.language = cfg.language;
    in.compute_device = cfg.compute_device;
    in.data_dir = current_config(*state)->data_dir;
    // Credentials may be absent for the other backends and then become empty strings; for the
    // relay route the check above has already required all three.
    in.relay_url = relay.url.value_or("");
    in.relay_code = relay.code.value_or("");
    in.relay_token = relay.token.value_or("");
    in.cloud = CloudSttOptions{cfg.cloud_keyterms,       cfg.cloud_entity_detection, subtitle_format,
                               cfg.cloud_num_speakers,   cfg.cloud_audio_events,     cfg.cloud_diarize,
                               cfg.cloud_word_timestamps};
    in.sample_rate = rate;
    in.silence_threshold = static_cast<float>(cfg.silence_threshold);
    in.duration_seconds = duration_s;
    in.force_cpu = force_cpu;
    in.use_float16 = use_float16;
    in.stt_dir = scratch->path();
    auto outcome = co_await transcribe_chunk(state->pool, std::move(in), options.tools);
    if (!outcome) {
      log::warn("[transcriber] chunk failed: " + outcome.error().message);
      continue;
    }
    // Success without a transcript is not a failure, so it passes without a warning. Like a failed
    // chunk, it leaves `previous_tail` as it was.
    if (!*outcome) continue;
    ChunkTranscript& chunk = **outcome;
    // The flags are only ever raised here. Once a chunk needed a fallback, later chunks start with
    // it instead of repeating the failed attempt, until the fingerprint changes.
    if (chunk.used_cpu_fallback) force_cpu = true;
    if (chunk.used_float16) use_float16 = true;
    // Overlap removal.
    std::string segment = remove_overlap(previous_tail, chunk.text);
    // Taken from the text left after overlap removal, and before the empty check, so each
    // transcribed chunk updates it.
    previous_tail = tail_words(segment, 6);
    if (segment.empty()) continue;
    log::debug(
        fmt::format("[transcriber] text: {} (rms={:.1f}dB crest={:.1f})", segment, chunk.rms_db, chunk.crest_factor));
    // Hand the segment to the clip triggers and the writer.
    TranscriptSegment seg{segment, start, end, chunk.rms_db, chunk.peak_db, chunk.crest_factor, chunk.details};
    // The callback runs inside this loop and before the event is published, so a slow handler
    // delays both the event and the next chunk.
    if (on_segment) on_segment(seg);
    // Publish the segment on the event bus.
    if (!chunk.details) {
      // A result without details has no speaker and no audio events to report, and no cloud events
      // follow.
      publish_transcription(*state, segment, start, end, std::nullopt, {});
    } else {
      const TranscriptDetails& d = *chunk.details;
      std::vector<std::string> events;
      for (const auto& e : d.audio_events) events.push_back(e.text);
      // The event carries one speaker at most: the first in the list, even when the chunk has
      // several.
      publish_transcription(*state, segment, start, end,
                            d.speakers.empty() ? std::nullopt : std::optional<std::string>(d.speakers.front()), events);
      publish_cloud_results(*state, start, end, d, subtitle_format,
                            AudioEventSwitches{cfg.cloud_trigger_applause, cfg.cloud_trigger_laughter,
                                               cfg.cloud_trigger_cheering, cfg.cloud_trigger_music},
                            options.start_clip);
    }
  }
  // Every break in the loop leads here, so a running capture is stopped before the task ends and
  // the scratch directory goes away.
  co_await stop_capture();
}

}  // namespace vantorel
