/*
 * Transcribes the sound of a reel's clip again and stores the new words, with their times and
 * speakers, in the reel's subtitle edits. auto_align_reel drives it in three stages: prepare
 * copies what is needed out of the database, run_local or run_cloud does the slow work on those
 * copies, and a second database step merges the words into the reel as it then stands. Both
 * backends return the same kind of JSON array of word objects, so the merge does not care which
 * one ran. Failures travel as Result errors, and one before the merge leaves the reel untouched.
 */
#include "reels/word_timing.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "ai/text.hpp"
#include "audio/cloud_stt.hpp"
#include "clip/media.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/shared_db.hpp"
#include "db/clips.hpp"
#include "db/reels.hpp"
#include "db/settings.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/program_failure.hpp"
#include "infra/unicode.hpp"
#include "model/json.hpp"
#include "model/style.hpp"
#include "reels/aligner.hpp"
#include "reels/reel_data.hpp"
#include "reels/render_job.hpp"
#include "reels/transcript_words.hpp"

namespace vantorel::reels {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kNotInstalled = "faster-whisper-xxl not installed. Install it from Settings to use auto-align.";
constexpr const char* kNoLocalWords = "faster-whisper produced no words — the clip may have no speech";
constexpr const char* kNoCloudWords = "ElevenLabs produced no words — the clip may have no speech";
constexpr const char* kPairingRequired =
    "Relay pairing required for ElevenLabs transcription. Set up relay in Settings.";
constexpr const char* kCloudUnavailable = "ElevenLabs is temporarily unavailable. Try again later or use Local.";

// What the run reads from the database before any slow work.
struct Prepared {
  model::SocialReel reel;
  model::Clip clip;
  model::TranscriberConfig transcriber;
  // Comes from the configuration, not the database. It matters only when the data directory has no
  // installed command.
  std::optional<std::string> whisper_cli;
};

// Everything is moved into Prepared, so the long child processes run without the shared database
// being held. A missing reel is reported as a Database error, a missing clip as NotFound.
awaitable<Result<Prepared>> prepare(AppState& state, std::int64_t reel_id) {
  auto got = co_await with_shared_db(state, [&](db::Db& conn) -> Result<Prepared> {
    Prepared p;
    auto reel = db::get_social_reel(conn, reel_id);
    if (!reel) return fail(ErrorKind::Database, reel.error().message);
    if (!*reel) return fail(ErrorKind::Database, "Query returned no rows");
    p.reel = std::move(**reel);
    auto clip = db::get_clip(conn, p.reel.clip_id);
    if (!clip) return fail(ErrorKind::Database, clip.error().message);
    if (!*clip) return fail(ErrorKind::NotFound, fmt::format("clip {} not found", p.reel.clip_id));
    p.clip = std::move(**clip);
    auto tc = db::get_transcriber_config(conn);
    if (!tc) return fail(ErrorKind::Database, tc.error().message);
    if (!*tc) return fail("no transcriber config");
    p.transcriber = std::move(**tc);
    p.whisper_cli = current_config(state)->whisper_cli_path;
    return p;
  });
  co_return got;
}

// ffmpeg's 16 kHz mono 16-bit WAV of the clip's sound.
awaitable<Status> extract_wav(const std::string& clip_path, const std::string& wav, std::chrono::milliseconds limit) {
  // -y overwrites an existing output, -vn drops the picture, and -ar 16000 with -ac 1 give the
  // sample rate and the single channel.
  std::vector<std::string> argv = {ffmpeg_path(), "-hide_banner", "-y",    "-i",  clip_path, "-vn", "-acodec",
                                   "pcm_s16le",   "-ar",          "16000", "-ac", "1",       wav};
  auto run = co_await run_media_tool(std::move(argv), false, true, limit);
  // Two kinds of failure are told apart: here the tool gave no result at all, below it ran and
  // ended with a non-zero status.
  if (!run) {
    if (run.error().kind == ToolError::Kind::start)
      co_return fail(ErrorKind::Outside, "ffmpeg failed to start: " + run.error().message);
    co_return fail(ErrorKind::Outside, "ffmpeg audio extraction failed: " + run.error().message);
  }
  if (run->status != 0) {
    // The whole stderr goes to the log only; the caller's message carries the shorter reason.
    log::warn(fmt::format("[auto-align] ffmpeg stderr: {}", text::utf8_lossy(run->err)));
    co_return fail(ErrorKind::Outside, "ffmpeg audio extraction failed: " + program_failure_reason(*run));
  }
  co_return Status{};
}

// The recognition command: the installed faster-whisper-xxl, else a configured faster-whisper command.
Result<std::string> recognition_command(const std::string& data_dir, const std::optional<std::string>& configured) {
  const std::string installed = (fs::path(data_dir) / "faster-whisper-xxl").string();
  // The installed command wins even when another one is configured.
  if (env::is_file(installed)) return installed;
  if (!configured) return fail(ErrorKind::BadInput, kNotInstalled);
  // The path must contain "faster-whisper" because recognition_argv passes options of that
  // program. For example "/opt/faster-whisper/run" is taken if it is a file, while
  // "/opt/other/main" is refused with the message below.
  if (configured->find("faster-whisper") != std::string::npos && env::is_file(*configured)) return *configured;
  return fail(
      ErrorKind::BadInput,
      fmt::format("faster-whisper-xxl not found (configured cli '{}' is not faster-whisper). Install it from Settings.",
                  *configured));
}

// The retry on the CPU listens with lower thresholds: a voice activity threshold of 0.15 instead
// of 0.3 and speech from 100 ms instead of 250 ms, so fainter and shorter sounds count as speech.
// The "--" ends the options, so the WAV path is read as a file name whatever it begins with.
std::vector<std::string> recognition_argv(const std::string& command, const std::string& model,
                                          const std::string& device, const std::string& language,
                                          const std::string& out_dir, const std::string& wav, bool cpu_retry) {
  return {command,
          "--model",
          model,
          "--device",
          device,
          "--language",
          language,
          "--output_format",
          "json",
          "--word_timestamps",
          "true",
          "--vad_filter",
          "true",
          "--vad_threshold",
          cpu_retry ? "0.15" : "0.3",
          "--vad_min_speech_duration_ms",
          cpu_retry ? "100" : "250",
          "--no_speech_threshold",
          cpu_retry ? "0.3" : "0.4",
          "--output_dir",
          out_dir,
          "--",
          wav};
}

// Runs in a fixed order: find the command, extract the sound, recognise, read the JSON result,
// then refine the times. The command is looked up first so that a missing installation fails
// before ffmpeg is started.
awaitable<Result<ojson>> run_local(AppState& state, const Prepared& p, const std::string& model,
                                   const std::string& language, const WordTimingLimits& limits) {
  const std::string data_dir = current_config(state)->data_dir;
  auto command = recognition_command(data_dir, p.whisper_cli);
  if (!command) co_return std::unexpected(command.error());
  log::info(fmt::format("[auto-align] using binary: {}", *command));

  const std::string& clip_path = *p.clip.clip_path;
  log::info(fmt::format("[auto-align] extracting audio from: {}", clip_path));
  if (!env::is_file(clip_path))
    co_return fail(fmt::format("clip file not found: {}. Check clips_folder setting.", clip_path));

  // The scratch directory must outlive both recognition runs and the aligner, which all read the
  // WAV in it; as a local of the coroutine it stays until the return.
  auto scratch = make_private_scratch_dir("vantorel-align-");
  if (!scratch) co_return fail(scratch.error().message);
  // The stem ties input to output: the result is looked for under the WAV's name with ".json" in
  // place of ".wav". For reel 7 that is "_vantorel_align_7.json".
  const std::string stem = fmt::format("_vantorel_align_{}", p.reel.id);
  const std::string wav = scratch->file(stem + ".wav");
  const std::string out_dir = scratch->file("out");

  auto extracted = co_await extract_wav(clip_path, wav, limits.extract);
  if (!extracted) co_return std::unexpected(extracted.error());
  log::info(fmt::format("[auto-align] extracted audio from clip {} to {}", p.clip.id, wav));

  std::error_code ec;
  fs::create_directories(out_dir, ec);

  const std::string library_path = recognition_library_path(
      env::get("LD_LIBRARY_PATH").value_or(""), {"/usr/lib/x86_64-linux-gnu", "/usr/local/cuda/lib64", "/usr/lib64"});
  std::map<std::string, std::string> extra = {{"GLIBC_TUNABLES", "glibc.rtld.execstack=2"}};
  if (!library_path.empty()) extra["LD_LIBRARY_PATH"] = library_path;

  // The configured device applies to the first attempt only; the retry below names "cpu" itself.
  const std::string& device = p.transcriber.compute_device;
  log::info(
      fmt::format("[auto-align] running faster-whisper: model={}, device={}, language={}", model, device, language));
  ProcessOptions first;
  first.argv = recognition_argv(*command, model, device, language, out_dir, wav, false);
  {
    // The extra CUDA variable goes into a copy, so the environment of the CPU retry, built from
    // `extra`, does not carry it.
    auto gpu_extra = extra;
    gpu_extra["CUDA_FORCE_PTX_JIT"] = "1";
    first.env = env::child_environment(gpu_extra);
  }
  // The words are read from the JSON file in out_dir, so stdout is not needed; stderr is, for the
  // check for a GPU failure.
  first.pipe_stdout = false;
  auto run = co_await run_tool(std::move(first), limits.recognition);
  // A command that did not start or did not finish, for example at the time limit, is not retried;
  // only a non-zero exit can lead to the CPU attempt.
  if (!run) {
    if (run.error().kind == ToolError::Kind::start)
      co_return fail(ErrorKind::Outside, "faster-whisper failed to start: " + run.error().message);
    co_return fail(ErrorKind::Outside, "faster-whisper failed: " + run.error().message);
  }
  if (run->status != 0) {
    const std::string err = text::utf8_lossy(run->err);
    log::warn(fmt::format("[auto-align] faster-whisper failed: {}", err));
    // The error text alone decides about the retry. Without a GPU marker in it a second run, which
    // may take as long as the first, is not tried.
    if (!is_gpu_failure(err)) co_return fail(ErrorKind::Outside, "faster-whisper failed: " + err);
    log::warn("[auto-align] GPU attempt failed, retrying on CPU...");
    // Clears whatever the first attempt left, so that the JSON read afterwards can only come from
    // the retry.
    fs::remove_all(out_dir, ec);
    fs::create_directories(out_dir, ec);
    ProcessOptions cpu;
    cpu.argv = recognition_argv(*command, model, "cpu", language, out_dir, wav, true);
    cpu.env = env::child_environment(extra);
    cpu.pipe_stdout = false;
    auto retry = co_await run_tool(std::move(cpu), limits.recognition);
    if (!retry) co_return fail(ErrorKind::Outside, "faster-whisper CPU retry failed: " + retry.error().message);
    if (retry->status != 0)
      co_return fail(ErrorKind::Outside, "faster-whisper failed on CPU too: " + text::utf8_lossy(retry->err));
    log::info("[auto-align] CPU retry succeeded");
  }

  const std::string result_path = (fs::path(out_dir) / (stem + ".json")).string();
  // The file is read on the pool so that disk access does not hold up the coroutine's thread. The
  // captured references stay valid because the coroutine waits here for the result.
  auto text = co_await blocking(state.pool, [&]() -> std::expected<std::string, std::string> {
    std::ifstream in(result_path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  });
  if (!text) co_return fail("failed to read whisper output: " + text.error());
  auto document = model::parse_json(text::utf8_lossy(*text));
  if (!document) co_return fail("failed to parse whisper JSON: " + document.error().message);
  ojson words = whisper_word_objects(*document);
  // Used for the log line only; it stays 0 when there are no words or the last one has no numeric
  // end.
  double last_end = 0.0;
  if (!words.empty()) {
    auto end = words.back().find("end");
    if (end != words.back().end() && end->is_number()) last_end = end->get<double>();
  }
  log::info(fmt::format("[auto-align] got {} aligned words, last word ends at {:.1f}s", words.size(), last_end));
  // Checked before the aligner, which has nothing to refine without words. An error here also
  // keeps the reel's present words from being replaced by an empty list.
  if (words.empty()) co_return fail(ErrorKind::BadInput, kNoLocalWords);

  const AlignerSetup setup = aligner_setup(data_dir);
  co_await ensure_alignment_model(state.pool, setup);
  auto refined = co_await refine_with_aligner(setup, wav, words, language);
  // Refinement is optional: without a result from the aligner the times of faster-whisper are kept
  // and the run still succeeds.
  if (refined) words = std::move(*refined);
  co_return words;
}

// Takes the place of run_local when the cloud is asked for: the sound is extracted to WAV, encoded
// as Opus and sent through the relay. The credentials are checked first, so an unpaired relay
// fails before any audio work.
awaitable<Result<ojson>> run_cloud(AppState& state, const Prepared& p, const std::string& language,
                                   const WordTimingLimits& limits) {
  const RelayCredentials creds = get_relay_credentials(state);
  if (!creds.complete()) co_return fail(ErrorKind::BadInput, kPairingRequired);

  auto scratch = make_private_scratch_dir("vantorel-align-");
  if (!scratch) co_return fail(scratch.error().message);
  const std::string wav = scratch->file(fmt::format("_vantorel_align_{}.wav", p.reel.id));
  auto extracted = co_await extract_wav(*p.clip.clip_path, wav, limits.extract);
  if (!extracted) co_return std::unexpected(extracted.error());

  // The output "pipe:1" is stdout, so the encoded sound arrives in memory as encoded->out; this is
  // why run_media_tool is called with true here and with false in extract_wav.
  std::vector<std::string> argv = {ffmpeg_path(), "-hide_banner", "-y",  "-i", wav,   "-c:a",
                                   "libopus",     "-b:a",         "32k", "-f", "ogg", "pipe:1"};
  auto encoded = co_await run_media_tool(std::move(argv), true, true, limits.extract);
  std::error_code ec;
  // Removed before the result is examined, so the WAV goes on success and failure alike and does
  // not take up disk space during the upload.
  fs::remove(wav, ec);
  if (!encoded) co_return fail(ErrorKind::Outside, "ffmpeg opus encode failed: " + encoded.error().message);
  if (encoded->status != 0)
    co_return fail(ErrorKind::Outside, "opus encoding failed: " + program_failure_reason(*encoded));

  // The length of the clip within its stream: from 12.5 s to 42.5 s gives 30 s.
  const double duration = p.clip.end_seconds - p.clip.start_seconds;
  log::info(fmt::format("[auto-align] using ElevenLabs cloud transcription, duration={:.1f}s", duration));
  CloudSttOptions options;
  options.audio_events = false;
  options.diarize = true;
  options.word_timestamps = true;
  relay::Access relay{*creds.url, *creds.code, *creds.token};
  auto transcript =
      co_await cloud_transcribe(state.pool, std::move(encoded->out), std::move(relay), language, options, duration);
  if (!transcript) {
    // Trouble at the service itself becomes Unavailable with a fixed text; other failures keep
    // their own message as Outside.
    if (transcript.error().kind == CloudSttError::Kind::Upstream)
      co_return fail(ErrorKind::Unavailable, kCloudUnavailable);
    co_return fail(ErrorKind::Outside, "ElevenLabs transcribe error: " + transcript.error().text());
  }
  // The words are copied into the model's type so that the shared builder of stored word objects
  // can be used. It works on pointers into this vector, which must therefore not change until the
  // objects are built.
  std::vector<model::AlignedWord> heard;
  for (const auto& w : transcript->words) {
    model::AlignedWord a;
    a.text = w.text;
    a.start = w.start;
    a.end = w.end;
    a.speaker_id = w.speaker_id;
    heard.push_back(std::move(a));
  }
  // The builder also shortens long words: one from 1.0 s to 4.0 s followed by a word at 3.0 s ends
  // at min(4.0, 2.5, 3.0) = 2.5 s.
  ojson words = build_timed_word_objects(collect_nonblank_words(heard));
  if (words.empty()) co_return fail(ErrorKind::BadInput, kNoCloudWords);
  log::info(fmt::format("[auto-align] ElevenLabs returned {} aligned words", words.size()));
  co_return words;
}

// The censor list with the built-in words found among `words` added when missing; none when nothing changes
// or when the stored list does not read (it is left as the user wrote it).
std::optional<std::string> extended_censor_list(const std::optional<std::string>& stored, const ojson& words) {
  std::vector<model::CensorEntry> entries;
  // A missing or blank stored list counts as an empty one, so found words can still be added. Only
  // text that is present and does not parse stops the extension.
  if (stored && !text::trim(*stored).empty()) {
    auto read = model::read_json<std::vector<model::CensorEntry>>(*stored);
    if (!read) return std::nullopt;
    entries = std::move(*read);
  }
  std::vector<json> values;
  for (const auto& w : words) values.push_back(json(w));
  bool added = false;
  for (auto& e : censor_replacement(values)) {
    const std::string key = unicode::to_lower(e.word);
    bool known = false;
    // Compared in lower case, so a stored "Darn" covers a found "darn". Entries added in this loop
    // are compared too, which keeps a word spoken twice from being added twice.
    for (const auto& have : entries) known = known || unicode::to_lower(have.word) == key;
    if (known) continue;
    entries.push_back(std::move(e));
    added = true;
  }
  // No value tells the caller to leave the stored field out of its update.
  if (!added) return std::nullopt;
  return model::serialize_censor_entries(entries);
}

}  // namespace

// Reads tolerantly: a document, segment or word list of the wrong shape is passed over, so the
// worst case is an empty array, which run_local turns into an error.
ojson whisper_word_objects(const json& document) {
  ojson out = ojson::array();
  auto segments = document.is_object() ? document.find("segments") : document.end();
  if (!document.is_object() || segments == document.end() || !segments->is_array()) return out;
  auto number = [](const json& o, const char* key) {
    auto it = o.find(key);
    // A missing or non-numeric time becomes 0.0 and the word is kept.
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  for (const auto& segment : *segments) {
    if (!segment.is_object()) continue;
    auto words = segment.find("words");
    if (words == segment.end() || !words->is_array()) continue;
    for (const auto& w : *words) {
      // An entry that is not an object is treated as an empty one; its text is then blank and it
      // is skipped below.
      const json entry = w.is_object() ? w : json::object();
      std::string text;
      if (auto t = entry.find("word"); t != entry.end() && t->is_string()) text = t->get<std::string>();
      const std::string trimmed(text::trim_unicode(text));
      if (trimmed.empty()) continue;
      ojson o = ojson::object();
      o["text"] = trimmed;
      o["start"] = number(entry, "start");
      o["end"] = number(entry, "end");
      out.push_back(std::move(o));
    }
  }
  return out;
}

// One marker anywhere in the text is enough, and the case of the letters counts: "cuda" matches,
// "Cuda" does not. "RuntimeError" is the broadest of them, since it names no device.
bool is_gpu_failure(std::string_view err) {
  for (std::string_view marker : {"CUBLAS", "cuda", "GPU", "RuntimeError"})
    if (err.find(marker) != std::string_view::npos) return true;
  return false;
}

std::string recognition_library_path(std::string current, const std::vector<std::string>& candidates) {
  for (const auto& dir : candidates) {
    std::error_code ec;
    // A directory already found in the value is skipped, so its place in the search order stays.
    // With "/opt/a" as the current value and only "/usr/lib64" existing, the result is
    // "/opt/a:/usr/lib64".
    if (!fs::is_directory(dir, ec) || current.find(dir) != std::string::npos) continue;
    // No colon is put before the first entry, because the dynamic loader reads an empty entry as
    // the current directory.
    if (!current.empty()) current += ":";
    current += dir;
  }
  return current;
}

namespace {

// The non-empty text "speaker_id" of a word object, if any.
std::optional<std::string> word_object_speaker(const ojson& w) {
  auto it = w.find("speaker_id");
  // The empty text counts as no speaker because build_timed_word_objects writes "" for a word
  // without one; such words are still to be filled in.
  if (it == w.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The speaker of the earlier word that overlaps [start, end] the most, or,
// when none overlaps, of the nearest one within a second.
std::optional<std::string> earlier_speaker_at(const std::vector<model::AlignedWord>& before, double start, double end) {
  const model::AlignedWord* best = nullptr;
  // The starting score is the limit of the search: a gap of more than one second scores below -1
  // and cannot win.
  double best_score = -1.0;
  for (const auto& b : before) {
    if (!b.speaker_id || b.speaker_id->empty()) continue;
    // Positive for an overlap, negative for a gap. For a new word from 2.0 to 2.4, an earlier word
    // from 1.0 to 1.5 scores 1.5 - 2.0 = -0.5 and one from 2.3 to 2.9 scores 2.4 - 2.3 = 0.1, so
    // the second gives the speaker.
    const double score = std::min(end, b.end) - std::max(start, b.start);
    // The first candidate may equal the limit, a gap of exactly one second; after that only a
    // higher score wins, so on a tie the earlier entry in the list stays.
    if (score >= best_score && (!best || score > best_score)) {
      best = &b;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return best->speaker_id;
}

}  // namespace

// Changes the words in place. The speaker found in the old words comes first, the main speaker
// second, and a word that already names a speaker is left alone.
void keep_word_speakers(ojson& words, const std::vector<model::AlignedWord>& before,
                        const std::optional<std::string>& edits_json) {
  // The speakers the settings draw, and those they hide on purpose.
  const auto entries = read_speaker_entries(edits_json);
  // Hidden speakers count as known, so a new word of theirs keeps their id and stays hidden
  // instead of passing to the main speaker and showing up.
  std::set<std::string> known = collect_hidden_speaker_ids(entries);
  std::optional<std::string> main;
  for (const auto& c : collect_speaker_configs(entries)) {
    known.insert(c.id);
    // If several speakers are marked as main, the first one counts.
    if (c.is_main && !main) main = c.id;
  }
  for (auto& w : words) {
    if (!w.is_object() || word_object_speaker(w)) continue;
    auto start = w.find("start"), end = w.find("end");
    std::optional<std::string> speaker;
    if (start != w.end() && start->is_number() && end != w.end() && end->is_number())
      speaker = earlier_speaker_at(before, start->get<double>(), end->get<double>());
    // Beside a main speaker only the configured speakers are drawn.
    if (speaker && main && !known.contains(*speaker)) speaker.reset();
    // Example: with main "A", a configured "B" and an earlier speaker "C" that the settings do not
    // name, "C" was dropped above and the word takes "A"; an earlier "B" would have stayed.
    if (!speaker) speaker = main;
    if (speaker) w["speaker_id"] = *speaker;
  }
}

// The ordered JSON type keeps the other keys in the order they were stored. Without stored edits,
// or with text that does not read as an object, the result holds "aligned_words" alone.
std::string replace_aligned_words(const std::optional<std::string>& edits_json, const ojson& words) {
  ojson edits = ojson::object();
  if (edits_json) {
    auto parsed = model::parse_ordered_json(*edits_json);
    if (parsed && parsed->is_object()) edits = std::move(*parsed);
  }
  edits["aligned_words"] = words;
  return model::dump(edits);
}

awaitable<Result<model::SocialReelWithWords>> auto_align_reel(std::shared_ptr<AppState> sp, std::int64_t reel_id,
                                                              AutoAlignRequest request, WordTimingLimits limits) {
  // The shared pointer is a parameter of the coroutine and so lives in its frame; it keeps this
  // reference valid across every wait.
  AppState& state = *sp;
  auto prepared = co_await prepare(state, reel_id);
  if (!prepared) co_return std::unexpected(prepared.error());
  const Prepared& p = *prepared;
  // The request overrides the stored settings field by field. The model is used by the local
  // backend only.
  const std::string model = request.model.value_or(p.transcriber.whisper_model);
  const std::string language = request.language.value_or(p.transcriber.language);
  // Both backends dereference clip_path without a check of their own, so this must come before
  // them.
  if (!p.clip.clip_path || p.clip.clip_path->empty()) co_return fail(ErrorKind::BadInput, "clip has no extracted file");
  // Only the exact text "elevenlabs" selects the cloud; other values run locally.
  const bool cloud = request.backend.value_or("local") == "elevenlabs";

  Result<ojson> words = fail("no backend ran");
  if (cloud) {
    auto heard = co_await run_cloud(state, p, language, limits);
    words = std::move(heard);
  } else {
    auto heard = co_await run_local(state, p, model, language, limits);
    words = std::move(heard);
  }
  if (!words) co_return std::unexpected(words.error());

  // The reel is read again under the lock: what was edited meanwhile stays.
  // Words without a speaker take one the render draws, from the words they replace.
  auto stored = co_await with_shared_db(state, [&](db::Db& conn) -> Result<model::SocialReel> {
    auto reel = db::get_social_reel(conn, reel_id);
    if (!reel) return fail(ErrorKind::Database, reel.error().message);
    if (!*reel) return fail(ErrorKind::Database, "Query returned no rows");
    // Must be read before the update, while the reel still has its old words. If they cannot be
    // read, the run goes on with no earlier words, and speakers can then come only from the main
    // speaker.
    auto before = reel_words(conn, **reel);
    keep_word_speakers(*words, before ? *before : std::vector<model::AlignedWord>{}, (*reel)->subtitle_edits_json);
    // Built from the edits just read, not from the copy in Prepared, which may be an hour or more
    // old by now.
    json edit = {{"subtitle_edits_json", replace_aligned_words((*reel)->subtitle_edits_json, *words)}};
    if (auto censor = extended_censor_list((*reel)->censor_words_json, *words)) edit["censor_words_json"] = *censor;
    if (auto up = db::update_social_reel(conn, reel_id, edit); !up)
      return fail(ErrorKind::Database, up.error().message);
    // Read back so that the caller gets the reel as the database now holds it.
    auto after = db::get_social_reel(conn, reel_id);
    if (!after) return fail(ErrorKind::Database, after.error().message);
    if (!*after) return fail(ErrorKind::Database, "Query returned no rows");
    return std::move(**after);
  });
  if (!stored) co_return std::unexpected(stored.error());
  // The returned words come from the same objects that were stored, speakers included, passed
  // through the reader for stored word lists.
  std::vector<ojson> values(words->begin(), words->end());
  co_return model::SocialReelWithWords{std::move(*stored), collect_json_records(values)};
}

}  // namespace vantorel::reels
