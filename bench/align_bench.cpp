// Benchmarks of the forced aligner: the alignment itself (tokenizer, Viterbi,
// spans) on one minute of frames, and the share of a whole run spent outside
// model inference.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include "align.hpp"
#include "onnx.hpp"
#include "run.hpp"
#include "tokenize.hpp"
#include "wav.hpp"
#include "words.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// environment of this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vantorel::align;

// Two steps up from this source file, out of bench. The path is the one the compiler was given, so
// a relative one makes the root depend on the working directory.
const fs::path kSourceRoot = fs::path(__FILE__).parent_path().parent_path();

constexpr std::size_t kFrames = 3000;  // 60 s of 20 ms frames
constexpr std::size_t kWords = 150;

// 150 words of ordinary speech, about 4.3 letters each.
std::vector<InputWord> sample_words() {
  static const char* const pool[] = {"so",    "what",  "we're",  "going", "to",   "do",    "today", "is",
                                     "build", "a",     "little", "base",  "near", "the",   "river", "and",
                                     "then",  "maybe", "fight",  "that",  "boss", "again", "chat",  "okay"};
  std::vector<InputWord> words;
  // The pool has 24 entries, so 150 words are six full rounds and the first six again.
  for (std::size_t i = 0; i < kWords; ++i) words.push_back({pool[i % std::size(pool)], 0.0, 0.0, std::nullopt});
  return words;
}

// Log-probabilities of 3000 frames that follow the labels of `labels` at an
// even pace, with noise, as a model's output would.
std::vector<float> sample_log_probs(const std::vector<std::uint32_t>& labels) {
  // A fixed seed gives the same noise on each run, which keeps timings comparable.
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> logits(kFrames * VOCAB_SIZE);
  for (std::size_t t = 0; t < kFrames; ++t) {
    // Integer division spreads the labels over the frames and stays below labels.size() because t
    // is below kFrames. With 1,500 labels each gets two frames, and frame 2999 lands on 1499, the
    // last. With more labels than frames some would be skipped.
    const std::size_t s = t * labels.size() / kFrames;
    for (std::size_t v = 0; v < VOCAB_SIZE; ++v) logits[t * VOCAB_SIZE + v] = noise(rng);
    // Eight standard deviations of the noise lift the right label well clear of the others, so the
    // best path is easy to tell.
    logits[t * VOCAB_SIZE + labels[s]] += 8.0f;
  }
  return log_softmax(logits.data(), kFrames, VOCAB_SIZE);
}

void BM_AlignMinute(benchmark::State& state) {
  const auto words = sample_words();
  // The frames are made from the same words that the loop aligns, outside the timing. The loop
  // tokenizes again because that is part of the measured work.
  const auto log_probs = sample_log_probs(tokenize_words(collect_word_texts(words)).labels);
  std::size_t labels = 0;
  for (auto _ : state) {
    const Tokenization tokens = tokenize_words(collect_word_texts(words));
    auto path = ctc_viterbi_align(log_probs, tokens.labels, kFrames, VOCAB_SIZE);
    if (!path) throw std::runtime_error(path.error());
    const auto spans = token_frame_spans(*path, tokens.labels.size());
    // The word ranges are positions in the label list, so the spans must come from that same list
    // of labels.
    const auto times = word_time_spans(spans, tokens.word_ranges, tokens.labels);
    benchmark::DoNotOptimize(build_output_words(words, times));
    labels = tokens.labels.size();
  }
  state.counters["labels"] = static_cast<double>(labels);
  state.counters["frames"] = kFrames;
}
BENCHMARK(BM_AlignMinute)->Unit(benchmark::kMillisecond);

// ---- whole run ------------------------------------------------------------

int spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawn wants pointers to non-const char. They point into the strings of argv, which
  // outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer.
  args.push_back(nullptr);
  pid_t pid;
  // args[0] is used as a path with no search of PATH, so callers give the full path and argv must
  // not be empty.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, the same as one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Fixture {
  fs::path dir;
  std::string wav, model, words_json;
};

// Built once on first use and shared by the benchmarks of whole runs. A failure throws, and the
// static is then tried again on the next call.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    f.dir = fs::temp_directory_path() / "vantorel-align-bench";
    fs::create_directories(f.dir);
    f.model = (f.dir / "ffn.onnx").string();
    // The script gets the directory and the model name; the path set above has to match the file
    // it leaves there.
    if (spawn({"/usr/bin/python3", (kSourceRoot / "align/tests/make_models.py").string(), f.dir.string(), "ffn"}) != 0)
      throw std::runtime_error("cannot make the benchmark model");
    // One minute of quiet noise.
    f.wav = (f.dir / "minute.wav").string();
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(f.wav.c_str(), SFM_WRITE, &info);
    if (!out) throw std::runtime_error("cannot write the benchmark WAV");
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // 320 samples at 16,000 Hz are one 20 ms frame, so 3,000 frames make 960,000 samples, or 60 s.
    std::vector<float> samples(kFrames * 320);
    for (auto& s : samples) s = noise(rng);
    sf_write_float(out, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(out);
    f.words_json = words_to_json(sample_words());
    // A library path already set by the caller wins. Both users call fixture() first, so the
    // variable is in place before they touch the runtime.
    if (!std::getenv(onnx::kLibraryEnv)) {
      const auto lib =
          kSourceRoot /
          "third_party/onnxruntime/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";
      setenv(onnx::kLibraryEnv, lib.c_str(), 1);
    }
    return f;
  }();
  return f;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The steps of a run timed one by one on the generated model: the same as
// `run` does, in the same order.
void BM_RunPhases(benchmark::State& state) {
  const Fixture& f = fixture();
  double wav_ms = 0, model_ms = 0, infer_ms = 0, softmax_ms = 0, align_ms = 0, output_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto words = parse_words_json(f.words_json);
    auto samples = read_wav_samples(f.wav);
    if (!words || !samples) throw std::runtime_error("bench input");
    wav_ms += ms_since(t0);

    // Declared outside the block below because the alignment needs them after the session and its
    // tensors are gone.
    std::vector<float> log_probs;
    std::size_t T = 0, V = 0;
    {
      t0 = std::chrono::steady_clock::now();
      auto env = onnx::Environment::create();
      auto options = onnx::SessionOptions::create();
      if (!env || !options || !options->set_intra_op_threads(4)) throw std::runtime_error("runtime");
      auto session = onnx::Session::load(*env, *options, f.model);
      if (!session) throw std::runtime_error(session.error());
      model_ms += ms_since(t0);

      t0 = std::chrono::steady_clock::now();
      // One batch holding the whole recording.
      const std::int64_t shape[] = {1, static_cast<std::int64_t>(samples->size())};
      auto input = onnx::Value::float_tensor(*samples, shape);
      auto output = session->run_first_output("input_values", *input);
      if (!output) throw std::runtime_error(output.error());
      auto logits = onnx::read_float_tensor(*output);
      infer_ms += ms_since(t0);

      t0 = std::chrono::steady_clock::now();
      // The output is read as batch, frames, labels, so dimension 1 is the frame count and
      // dimension 2 the vocabulary size.
      T = static_cast<std::size_t>(logits->shape[1]);
      V = static_cast<std::size_t>(logits->shape[2]);
      log_probs = log_softmax(logits->data, T, V);
      softmax_ms += ms_since(t0);
      // Restarted as the last statement of the block, so that the destructors of the tensors,
      // session, options and environment run between this point and the next reading.
      t0 = std::chrono::steady_clock::now();
    }
    model_ms += ms_since(t0);  // closing the session

    t0 = std::chrono::steady_clock::now();
    const Tokenization tokens = tokenize_words(collect_word_texts(*words));
    auto path = ctc_viterbi_align(log_probs, tokens.labels, T, V);
    if (!path) throw std::runtime_error(path.error());
    const auto times =
        word_time_spans(token_frame_spans(*path, tokens.labels.size()), tokens.word_ranges, tokens.labels);
    const auto aligned = build_output_words(*words, times);
    align_ms += ms_since(t0);

    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(words_to_json(aligned));
    output_ms += ms_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  // Overhead is what is spent outside the runtime: reading input, softmax, alignment and output.
  // Loading, inference and closing count towards the total alone. With 20 ms of overhead and 180
  // ms in the model the share is 100 * 20 / 200 = 10 percent.
  const double overhead = wav_ms + softmax_ms + align_ms + output_ms;
  const double total = overhead + model_ms + infer_ms;
  state.counters["wav_ms"] = wav_ms / n;
  state.counters["model_load_ms"] = model_ms / n;
  state.counters["inference_ms"] = infer_ms / n;
  state.counters["softmax_ms"] = softmax_ms / n;
  state.counters["align_ms"] = align_ms / n;
  state.counters["output_ms"] = output_ms / n;
  state.counters["overhead_pct"] = 100.0 * overhead / total;
}
// Wall time is reported because inference may use several threads, whose work the CPU time of the
// main thread would miss.
BENCHMARK(BM_RunPhases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The whole job as the program does it, output to a string.
void BM_WholeRun(benchmark::State& state) {
  const Fixture& f = fixture();
  Args args{f.wav, f.words_json, f.model, "en"};
  for (auto _ : state) {
    // Fresh streams on each pass keep the output from piling up across iterations.
    std::ostringstream out, err;
    auto st = run(args, out, err);
    if (!st) throw std::runtime_error(st.error());
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
