/*
 * Turns a command line into one line of JSON with a start and end time for each input word.
 * align_main parses the arguments and calls run, which goes from word list to audio samples, model
 * output, label path, frame spans and seconds, and stops at the first failure. Results go to the
 * output stream, while progress and errors go to the error stream, so the result can be piped. The
 * model step has its own function, so that the runtime's resources are released before the
 * alignment begins.
 */
#include "run.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <ostream>

#include "align.hpp"
#include "onnx.hpp"
#include "tokenize.hpp"
#include "wav.hpp"
#include "words.hpp"

namespace vantorel::align {
namespace {

constexpr int kIntraOpThreads = 4;
// Must equal the input name inside the model file; with another name the run itself fails.
constexpr const char* kInputName = "input_values";

// Two decimals for the progress line: 2.5 gives "2.50". snprintf is bounded by the buffer and
// would cut a longer text.
std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// For messages: {1, 499, 32} gives "[1, 499, 32]", and a shape without dimensions gives "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// The entry for frame t and label v is at t * vocabulary + v, so values holds frames * vocabulary
// floats.
struct LogProbs {
  std::vector<float> values;  // frames x vocabulary, row-major
  std::size_t frames = 0;
  std::size_t vocabulary = 0;
};

// Runs the model once over all samples and gives the log-softmax of each
// output frame. Every runtime object ends with this function, so its
// threads and buffers are gone before the alignment starts.
Result<LogProbs> model_log_probs(const std::string& model, std::vector<float> samples, std::ostream& err) {
  // Locals are destroyed in reverse order, so the output, input and session go before the
  // environment they depend on. Keep the environment first.
  auto env = onnx::Environment::create();
  if (!env) return fail("session builder: " + env.error());
  auto options = onnx::SessionOptions::create();
  if (!options) return fail("session builder: " + options.error());
  if (auto st = options->set_intra_op_threads(kIntraOpThreads); !st) return fail("intra threads: " + st.error());

  // Checked here so that a wrong path gets a message of our own. As it follows the builder steps,
  // a runtime that cannot be loaded is reported first.
  if (!file_exists(model)) return fail("load model: File at `" + model + "` does not exist");
  auto session = onnx::Session::load(*env, *options, model);
  if (!session) return fail("load model: " + session.error());

  // One batch holding all samples. The tensor refers to the samples parameter directly, which
  // therefore must not be changed or moved from before the run ends.
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(samples.size())};
  auto input = onnx::Value::float_tensor(samples, shape);
  if (!input) return fail("create tensor: " + input.error());

  auto output = session->run_first_output(kInputName, *input);
  if (!output) return fail("inference failed: " + output.error());

  auto logits = onnx::read_float_tensor(*output);
  if (!logits) return fail("extract tensor: " + logits.error());
  // Has to come before the lines that index shape[0] to shape[2].
  if (logits->shape.size() != 3)
    return fail("extract tensor: expected an output of shape [1, frames, vocabulary], got " +
                shape_text(logits->shape));
  err << "logits shape: [" << logits->shape[0] << ", " << logits->shape[1] << ", " << logits->shape[2] << "]\n";
  LogProbs lp;
  // read_float_tensor has refused negative dimensions, so these conversions cannot wrap.
  lp.frames = static_cast<std::size_t>(logits->shape[1]);
  lp.vocabulary = static_cast<std::size_t>(logits->shape[2]);
  // With zero batches there would be no elements behind the frames about to be read. With more
  // than one, the first is used, as it comes first in row-major order.
  if (logits->shape[0] < 1) return fail("extract tensor: the model output holds no batch");
  // The label ids index into the columns, so there must be at least VOCAB_SIZE of them; extra
  // columns are accepted.
  if (lp.vocabulary < VOCAB_SIZE)
    return fail("extract tensor: the model output has " + std::to_string(lp.vocabulary) +
                " vocabulary entries, expected at least " + std::to_string(VOCAB_SIZE));
  // The table grows with the length of the audio, so running out of memory is turned into an
  // ordinary error here.
  try {
    lp.values = log_softmax(logits->data, lp.frames, lp.vocabulary);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for the log-probabilities of " + std::to_string(lp.frames) + " frames");
  }
  return lp;
}

}  // namespace

// Problems with the arguments come back as an exit status and do not end the process here, which
// leaves that decision to align_main.
std::variant<Args, ExitNow> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                               std::ostream& err) {
  Args args;
  CLI::App app{"CTC forced alignment for subtitle timestamps", "vantorel-align"};
  app.add_option("--wav", args.wav, "Path to 16kHz mono WAV file")->required()->type_name("WAV");
  app.add_option("--words", args.words, "JSON array of words to align")->required()->type_name("WORDS");
  app.add_option("--model", args.model, "Path to ONNX CTC model")->required()->type_name("MODEL");
  app.add_option("--language", args.language, "Language (unused for now)")
      ->type_name("LANGUAGE")
      ->capture_default_str();
  // The help request is itself a kind of ParseError, so its handler must stand first; otherwise
  // asking for help would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    return ExitNow{0};
  } catch (const CLI::ParseError& e) {
    // The parser's own exit codes differ; every usage error ends with 2.
    err << "error: " << e.what() << "\n\nUsage: vantorel-align --wav <WAV> --words <WORDS> --model <MODEL> "
        << "[--language <LANGUAGE>]\n\nFor more information, try '--help'.\n";
    err.flush();
    return ExitNow{2};
  }
  return args;
}

Status run(const Args& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_words_json(args.words);
  if (!parsed) return fail("failed to parse words JSON: " + parsed.error());
  const std::vector<InputWord>& words = *parsed;

  // Without words there is nothing to align, so neither the audio nor the model is opened, and
  // wrong paths go unnoticed in this case.
  if (words.empty()) {
    out << "[]\n";
    out.flush();
    if (!out) return fail("write output: standard output is not writable");
    return {};
  }

  auto samples = read_wav_samples(args.wav);
  if (!samples) return fail(samples.error());
  // Taken now because the samples are moved into the model step below.
  const std::size_t n = samples->size();
  // Seconds are samples divided by the rate: 40000 samples are shown as 2.50s.
  err << "loaded " << n << " samples (" << fixed2(static_cast<double>(n) / 16000.0) << "s at 16kHz)\n";

  auto lp = model_log_probs(args.model, std::move(*samples), err);
  if (!lp) return fail(lp.error());
  const std::size_t T = lp->frames, V = lp->vocabulary;
  const std::vector<float>& log_probs = lp->values;

  const Tokenization tokens = tokenize_words(collect_word_texts(words));
  err << "tokens: " << tokens.labels.size() << " total, " << words.size() << " words, " << T << " frames\n";

  auto path = ctc_viterbi_align(log_probs, tokens.labels, T, V);
  if (!path) return fail(path.error());
  // The number of labels is passed along so that the result has one span per label position,
  // including those the path does not visit; the word ranges index into this list.
  const auto spans = token_frame_spans(*path, tokens.labels.size());
  const auto times = word_time_spans(spans, tokens.word_ranges, tokens.labels);
  const auto aligned = build_output_words(words, times);

  // The text is complete before the first byte is written, so an earlier failure leaves the output
  // empty.
  const std::string json = words_to_json(aligned);
  out << json << '\n';
  out.flush();
  // Tested after the flush, since a write error may stay hidden while the data is still in the
  // buffer.
  if (!out) return fail("write output: standard output is not writable");
  return {};
}

// Gives 0 for success or help, 1 for a failed run and 2 for a usage error.
int align_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  auto parsed = parse_command_line(argc, argv, out, err);
  if (auto* exit = std::get_if<ExitNow>(&parsed)) return exit->status;
  if (auto st = run(std::get<Args>(parsed), out, err); !st) {
    err << "error: " << st.error() << '\n';
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace vantorel::align
