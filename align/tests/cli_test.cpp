// The built vantorel-align run end to end on generated models and WAV files.
#include <gtest/gtest.h>

#include <ostream>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support.hpp"

namespace vantorel::align::test {
namespace {

namespace fs = std::filesystem;

// Each value is a label's index in the model's output row, and frames_choosing uses it as a sample
// offset. H at frame 1, for example, sets sample 320 + 11 = 331.
constexpr int BLANK = 0, DELIM = 4, E = 5, T = 6, A = 7, O = 8, N = 9, I = 10, H = 11, S = 12, L = 15, W = 18;

// Each test gets a fixture of its own, so the file names in dir_ can repeat between tests.
class Aligner : public ::testing::Test {
protected:
  // A float WAV whose frames choose the given labels.
  std::string wav(const std::vector<int>& winners, const std::string& name = "a.wav") {
    const auto path = dir_ / name;
    // Format 3 with 32 bits is float. At 16000 Hz a 320-sample frame lasts 0.02 s, so every
    // expected time below is a frame number times 0.02.
    write_file(path, wav_bytes(3, 1, 16000, 32, float32(frames_choosing(winners))));
    return path.string();
  }
  RunResult align(const std::string& wav_path, const std::string& words, const std::string& model_name = "ctc32",
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--wav", wav_path, "--words", words, "--model", model(model_name).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_aligner(args);
  }
  TempDir dir_;
};

TEST_F(Aligner, AlignsOneWordToItsFrames) {
  auto r = align(wav({BLANK, H, H, BLANK, I, BLANK}), R"([{"text":"hi","start":9,"end":9}])");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[{\"text\":\"hi\",\"start\":0.02,\"end\":0.1}]\n");
  // Six frames make 6 * 320 = 1920 samples. The token total counts a blank before, between and
  // after the characters: two letters give 2 * 2 + 1 = 5.
  EXPECT_EQ(r.err,
            "loaded 1920 samples (0.12s at 16kHz)\n"
            "logits shape: [1, 6, 32]\n"
            "tokens: 5 total, 1 words, 6 frames\n");
}

TEST_F(Aligner, SeveralWordsWithSpeakersAndTheSeparator) {
  // "so what" over 1 s: so on frames 5-14, the delimiter on 20-22, what on
  // 25-49; blanks elsewhere.
  std::vector<int> frames(50, BLANK);
  for (int t = 5; t < 10; ++t) frames[t] = S;
  for (int t = 10; t < 15; ++t) frames[t] = O;
  for (int t = 20; t < 23; ++t) frames[t] = DELIM;
  const int what[] = {W, H, A, T};
  // Each letter gets six frames: W from 25, H from 31, A from 37, T from 43. At frame 49 the
  // quotient is 4, and min keeps the index on T, which therefore gets seven frames.
  for (int t = 25; t < 50; ++t) frames[t] = what[std::min(3, (t - 25) / 6)];
  // A null speaker and the extra confidence key are accepted on input but left out of the output,
  // while speaker "A" is carried over. Capitals and the question mark come back unchanged in the
  // text.
  auto r = align(wav(frames), R"([{"text":"So","start":0,"end":0,"speaker_id":null},)"
                              R"({"text":"what?","start":5,"end":6,"speaker_id":"A","confidence":0.9}])");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"([{"text":"So","start":0.1,"end":0.3},{"text":"what?","start":0.5,"end":1.0,"speaker_id":"A"}])"
                   "\n");
  // "so", the delimiter and "what" make seven characters, hence 2 * 7 + 1 = 15 tokens. The
  // question mark adds none.
  EXPECT_NE(r.err.find("tokens: 15 total, 2 words, 50 frames\n"), std::string::npos) << r.err;
}

TEST_F(Aligner, WordsWithoutCharactersGetZeroTimes) {
  std::vector<int> frames(20, BLANK);
  // Delimiters at frames 6 and 13 surround "no", whose N starts at frame 8 and whose O ends before
  // frame 12: 0.16 to 0.24. They must not widen its span.
  frames[6] = DELIM;
  for (int t = 8; t < 12; ++t) frames[t] = t < 10 ? N : O;
  frames[13] = DELIM;
  auto r = align(wav(frames), R"([{"text":"42","start":1,"end":2},{"text":"no","start":2,"end":3},)"
                              R"({"text":"\u2014","start":3,"end":4,"speaker_id":""}])");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"([{"text":"42","start":0.0,"end":0.0},{"text":"no","start":0.16,"end":0.24},)"
                   "{\"text\":\"\xE2\x80\x94\",\"start\":0.0,\"end\":0.0,\"speaker_id\":\"\"}]\n");
}

TEST_F(Aligner, TiesAtEveryFrame) {
  // Silence everywhere: all labels equally likely in every frame, so every
  // state is entered at its earliest frame and the path ends on the
  // trailing blank once it reaches it.
  auto r = align(wav({-1, -1, -1, -1}), R"([{"text":"ab","start":0,"end":0}])");
  EXPECT_EQ(r.status, 0) << r.err;
  // The letter a takes frame 0, b takes frame 1, and the trailing blank takes frames 2 and 3. The
  // word thus ends at 2 * 0.02 = 0.04, not at the end of the audio.
  EXPECT_EQ(r.out, R"([{"text":"ab","start":0.0,"end":0.04}])"
                   "\n");
}

TEST_F(Aligner, TooLittleAudioForTheWords) {
  // One frame cannot hold five letters, yet this is no error: "hello" gets the single frame, 0.0
  // to 0.02, and the empty word gets zero times.
  auto r = align(wav({E}), R"([{"text":"hello","start":0,"end":0},{"text":"","start":0,"end":0}])");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"([{"text":"hello","start":0.0,"end":0.02},{"text":"","start":0.0,"end":0.0}])"
                   "\n");
}

TEST_F(Aligner, InputTimesAndLanguageHaveNoEffect) {
  // CTC merges a label repeated in adjacent frames, so the blank at frame 2 is what separates the
  // two L's. The word runs from frame 1 through O at frame 4, giving 0.02 to 0.1.
  const auto w = wav({BLANK, L, BLANK, L, O, BLANK, BLANK, BLANK});
  auto a = align(w, R"([{"text":"llo","start":0,"end":0}])");
  // The start lies far beyond the audio and the end is negative and before the start, so any use
  // of either value would change the output.
  auto b = align(w, R"([{"text":"llo","start":123.5,"end":-7}])", "ctc32", {"--language", "de"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out, R"([{"text":"llo","start":0.02,"end":0.1}])"
                   "\n");
}

TEST_F(Aligner, EscapesTextInTheOutputLine) {
  // The quote, newline, control character and backslash must be escaped again on output, while the
  // accented letter stays as raw UTF-8 bytes. Frame 1 alone favours a letter, hence 0.02 to 0.04.
  auto r = align(wav({BLANK, A, BLANK}), "[{\"text\":\"a\\\"\\n\\u0001\xC3\xA9\\\\\",\"start\":0,\"end\":0}]");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"text\":\"a\\\"\\n\\u0001\xC3\xA9\\\\\",\"start\":0.02,\"end\":0.04}]\n");
}

TEST_F(Aligner, SixteenBitAudio) {
  std::vector<std::int16_t> samples(3 * 320, 0);
  samples[0] = 16384;  // blank
  // Offset 320 + A is sample 327, label A of the second frame. The samples at 0 and 640 choose the
  // blank in the first and third frames.
  samples[320 + A] = 16384;
  samples[640] = 16384;  // blank
  write_file(dir_ / "pcm.wav", wav_bytes(1, 1, 16000, 16, pcm16(samples)));
  auto r = align((dir_ / "pcm.wav").string(), R"([{"text":"a","start":0,"end":0}])");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"([{"text":"a","start":0.02,"end":0.04}])"
                   "\n");
  // The first 36 characters are exactly the first line with its newline, so the lines after it are
  // not compared here.
  EXPECT_EQ(r.err.substr(0, 36), "loaded 960 samples (0.06s at 16kHz)\n");
}

TEST_F(Aligner, EmptyWordListOpensNothing) {
  // Neither path exists, so opening either file would fail. Status 0 with an empty error stream
  // shows that the empty list is answered before that.
  auto r = run_aligner({"--wav", "/nonexistent/a.wav", "--words", "[]", "--model", "/nonexistent/m.onnx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Aligner, HelpOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = run_aligner({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Fragments are searched for one by one, so the layout and the order of the help text may
    // change without breaking the test.
    for (const char* text : {"CTC forced alignment for subtitle timestamps", "--wav", "WAV",
                             "Path to 16kHz mono WAV file", "--words", "JSON array of words to align", "--model",
                             "Path to ONNX CTC model", "--language", "Language (unused for now)", "en"})
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

TEST_F(Aligner, UsageErrorsExitWithTwo) {
  // Status 2 is for a wrong command line. Failures after the arguments are accepted, such as bad
  // JSON or an unreadable file, exit with 1.
  const std::vector<std::vector<std::string>> cases = {
      {"--wav", "a.wav", "--words", "[]"},                               // --model missing
      {"--wav", "a.wav", "--words", "[]", "--model", "m", "--verbose"},  // unknown option
      {"--wav", "a.wav", "--words", "[]", "--model"},                    // no value
      {"--wav", "a.wav", "--words", "[]", "--model", "m", "stray"},      // positional
      {"-w", "a.wav", "--words", "[]", "--model", "m"},                  // short form
      {"--version"},
  };
  for (const auto& args : cases) {
    auto r = run_aligner(args);
    // The last argument labels a failure, since it differs from case to case except where "m" or
    // "[]" ends the list.
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_FALSE(r.err.empty()) << args.back();
  }
}

// One refused --words value. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct Failure {
  const char* name;
  const char* words;
  const char* message;  // the start of the error line's message
  // GoogleTest finds this friend by argument-dependent lookup and prints the case's name instead
  // of the struct's raw bytes.
  friend void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }
};

class WordsRefused : public Aligner, public ::testing::WithParamInterface<Failure> {};

TEST_P(WordsRefused, BeforeAnyFileIsOpened) {
  // With both paths missing, a JSON error can come first only if the words are parsed before the
  // WAV and the model are opened.
  auto r = run_aligner({"--wav", "/nonexistent/a.wav", "--words", GetParam().words, "--model", "/nonexistent/m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test, and
  // the rest of the message may vary.
  EXPECT_EQ(r.err.rfind(std::string("error: failed to parse words JSON: ") + GetParam().message, 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  // If the first newline is also the last character, the message has no line break inside it.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only";
}

// The position in missing_end is the closing brace of the object, the 23rd character, where the
// parser knows that no further key will come.
INSTANTIATE_TEST_SUITE_P(
    Json, WordsRefused,
    ::testing::Values(Failure{"object", R"({"text":"a","start":0,"end":0})", "invalid type: map, expected a sequence"},
                      Failure{"missing_end", R"([{"text":"a","start":0}])", "missing field `end` at line 1 column 23"},
                      Failure{"duplicate_key", R"([{"text":"a","start":0,"end":0,"end":1}])", "duplicate field `end`"},
                      Failure{"element_not_object", "[3]", "invalid type: integer `3`, expected struct InputWord"},
                      Failure{"wrong_type", R"([{"text":["a"],"start":0,"end":0}])",
                              "invalid type: sequence, expected a string"},
                      Failure{"trailing_text", R"([{"text":"a","start":0,"end":0}] [])", "trailing characters"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Aligner, WavRefusals) {
  const std::string words = R"([{"text":"a","start":0,"end":0}])";
  write_file(dir_ / "44k.wav", wav_bytes(1, 1, 44100, 16, pcm16({1, 2})));
  write_file(dir_ / "stereo.wav", wav_bytes(1, 2, 16000, 16, pcm16({1, 2})));
  // Rate and channel count are both wrong here. The expected message names the rate, which fixes
  // the order of the two checks.
  write_file(dir_ / "both.wav", wav_bytes(1, 2, 44100, 16, pcm16({1, 2})));
  write_file(dir_ / "text.wav", "not a sound file at all");
  const std::pair<std::string, std::string> cases[] = {
      {"44k.wav", "error: expected 16kHz, got 44100Hz\n"},
      {"stereo.wav", "error: expected mono, got 2 channels\n"},
      {"both.wav", "error: expected 16kHz, got 44100Hz\n"},
      {"text.wav", "error: cannot open WAV: no RIFF tag found\n"},
      {"missing.wav", "error: cannot open WAV: No such file or directory\n"},
  };
  for (const auto& [file, line] : cases) {
    auto r = align((dir_ / file).string(), words);
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out, "") << file;
    // The whole stream is compared, so a refused file must not produce the "loaded" line.
    EXPECT_EQ(r.err, line) << file;
  }
}

TEST_F(Aligner, ModelRefusals) {
  const std::string w = wav({BLANK, A, BLANK});
  const std::string words = R"([{"text":"a","start":0,"end":0}])";
  // The audio is read before the model, so every model failure below is preceded by this line for
  // 3 * 320 = 960 samples.
  const std::string loaded = "loaded 960 samples (0.06s at 16kHz)\n";
  write_file(dir_ / "garbage.onnx", std::string("\x08\x07\x12\x04junk\xff\xfe garbage bytes, not a model"));

  auto missing = run_aligner({"--wav", w, "--words", words, "--model", (dir_ / "none.onnx").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            loaded + "error: load model: File at `" + (dir_ / "none.onnx").string() + "` does not exist\n");

  auto garbage = run_aligner({"--wav", w, "--words", words, "--model", (dir_ / "garbage.onnx").string()});
  EXPECT_EQ(garbage.status, 1);
  // Only the start is compared, because the remaining text depends on how the runtime describes
  // the bad file.
  EXPECT_EQ(garbage.err.rfind(loaded + "error: load model: ", 0), 0u) << garbage.err;

  // The expected text also fixes the order of checks. Wrong rank, element type or kind of output
  // is refused before the shape is logged; a small vocabulary or an empty batch is refused after
  // it.
  struct Case {
    const char* model;
    std::string err;
  } cases[] = {
      {"ctc16", loaded + "logits shape: [1, 3, 16]\n"
                         "error: extract tensor: the model output has 16 vocabulary entries, expected at least 32\n"},
      {"rank2", loaded + "error: extract tensor: expected an output of shape [1, frames, vocabulary], got [3, 32]\n"},
      {"rank4",
       loaded + "error: extract tensor: expected an output of shape [1, frames, vocabulary], got [1, 1, 3, 32]\n"},
      {"int64_output", loaded + "error: extract tensor: the model output holds int64 elements, expected float32\n"},
      {"empty_batch", loaded + "logits shape: [0, 3, 32]\nerror: extract tensor: the model output holds no batch\n"},
      {"renamed_input", loaded + "error: inference failed: Invalid input name: input_values\n"},
      {"sequence_output", loaded + "error: extract tensor: the model output is not a tensor\n"},
  };
  for (const auto& c : cases) {
    auto r = align(w, words, c.model);
    EXPECT_EQ(r.status, 1) << c.model;
    EXPECT_EQ(r.out, "") << c.model;
    EXPECT_EQ(r.err, c.err) << c.model;
  }
}

TEST_F(Aligner, WiderVocabularyAndFirstOutputByPosition) {
  const std::string w = wav({BLANK, A, BLANK});
  // More than the required 32 entries must not disturb the result. The outputs of two_outputs are
  // named zz_logits and aa_negated, so choosing by sorted name would take the wrong one.
  for (const char* m : {"ctc40", "two_outputs"}) {
    auto r = align(w, R"([{"text":"a","start":0,"end":0}])", m);
    EXPECT_EQ(r.status, 0) << m << r.err;
    EXPECT_EQ(r.out, R"([{"text":"a","start":0.02,"end":0.04}])"
                     "\n")
        << m;
  }
}

TEST_F(Aligner, AudioTheModelCannotTake) {
  // 1000 samples are not whole frames for this model; no samples give no frames.
  write_file(dir_ / "odd.wav", wav_bytes(3, 1, 16000, 32, float32(std::vector<float>(1000, 0.0f))));
  auto odd = align((dir_ / "odd.wav").string(), R"([{"text":"a","start":0,"end":0}])");
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.err.find("\nerror: inference failed: "), std::string::npos) << odd.err;

  write_file(dir_ / "empty.wav", wav_bytes(3, 1, 16000, 32, ""));
  auto empty = align((dir_ / "empty.wav").string(), R"([{"text":"a","start":0,"end":0}])");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  // An empty recording passes loading and inference and is refused only at alignment. The token
  // count is still 2 * 1 + 1 = 3, as it depends on the words alone.
  EXPECT_EQ(empty.err,
            "loaded 0 samples (0.00s at 16kHz)\nlogits shape: [1, 0, 32]\n"
            "tokens: 3 total, 1 words, 0 frames\nerror: no frames\n");
}

TEST_F(Aligner, FindsTheRuntimeThroughTheEnvironment) {
  // A copy of the program without the library beside it.
  const auto program = dir_ / "vantorel-align";
  fs::copy_file(VANTOREL_ALIGN_BIN, program);
  const std::string w = wav({BLANK, A, BLANK});
  const std::vector<std::string> args{
      "--wav", w, "--words", R"([{"text":"a","start":0,"end":0}])", "--model", model("ctc32").string()};
  // The whole environment is replaced because the test process has the library variable set, and
  // an inherited copy would let the first run succeed.
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  auto without = run_aligner(args, env, program);
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(without.out, "");
  EXPECT_NE(without.err.find("error: session builder: cannot load ONNX Runtime: "), std::string::npos) << without.err;

  // Program and arguments stay the same, so the variable alone accounts for the different outcome.
  env["VANTOREL_ONNXRUNTIME_LIB"] = VANTOREL_ALIGN_RUNTIME_LIB;
  auto with = run_aligner(args, env, program);
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.out, R"([{"text":"a","start":0.02,"end":0.04}])"
                      "\n");
}

TEST_F(Aligner, ClosedStandardOutputIsAFailure) {
  // stdout is a pipe whose reader is gone.
  int fds[2];
  // Plain pipe leaves the descriptors inheritable, which the shell needs for the redirection to
  // fds[1]. The read end is closed before the command starts, so any write to the pipe fails.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::string w = wav({BLANK, A, BLANK});
  const std::string cmd = std::string(VANTOREL_ALIGN_BIN) + " --wav " + w +
                          " --words '[{\"text\":\"a\",\"start\":0,\"end\":0}]' --model " + model("ctc32").string() +
                          " >&" + std::to_string(fds[1]) + " 2>" + (dir_ / "err.txt").string();
  const int status = std::system(cmd.c_str());
  ::close(fds[1]);
  // A write to such a pipe raises SIGPIPE, which kills a process by default. A normal exit with 1
  // requires the program to report the failed write itself.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace vantorel::align::test
