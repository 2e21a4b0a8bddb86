#pragma once
// The pieces of the word timing tests: the aligner's generated CTC models, a
// clip whose sound makes that model choose known characters frame by frame,
// and stand-ins for the recognition command and the aligner.
#include <filesystem>
#include <string>
#include <vector>

#include "audio/chunk_wav.hpp"
#include "reels/aligner.hpp"
#include "reels_rig.hpp"

namespace vantorel::test {

// A model made by the aligner tests' generator ("ctc32", ...), once per build.
inline std::filesystem::path generated_model(const std::string& name) {
  const std::filesystem::path dir = VANTOREL_TEST_MODELS_DIR;
  const auto file = dir / (name + ".onnx");
  if (!std::filesystem::exists(file)) {
    auto r = run_program({VANTOREL_TEST_PYTHON, VANTOREL_ALIGN_MAKE_MODELS, dir.string(), name});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  return file;
}

// A 16 kHz mono WAV of 20 ms frames: frame t holds 0.5 at sample
// `winners[t]` and zeros elsewhere, so the generated models give that label
// the frame. Frames after the list are silent blanks (label 0).
inline void write_frames_wav(const std::filesystem::path& path, const std::vector<int>& winners, int frames) {
  std::vector<float> samples(static_cast<std::size_t>(frames) * 320, 0.0f);
  for (int t = 0; t < frames; ++t) {
    const int label = t < static_cast<int>(winners.size()) ? winners[t] : 0;
    samples[static_cast<std::size_t>(t) * 320 + label] = 0.5f;
  }
  ASSERT_TRUE(write_chunk_wav(path.string(), samples, 16000));
}

// The labels of the generated models: H I | D A M N, so that the words
// "hi" and "damn" align to 0.02-0.1 s and 0.16-0.26 s.
inline const std::vector<int> kHiDamnFrames = {0, 11, 11, 0, 10, 0, 4, 0, 14, 7, 17, 17, 9, 0};

// A two-second clip (the test picture, or `video`, a lavfi source) whose
// sound is kHiDamnFrames, stored without loss (16-bit PCM at 16 kHz; `out`
// names a Matroska file).
inline bool make_spoken_clip(const std::filesystem::path& out, const std::string& video = {}) {
  const auto wav = out.parent_path() / (out.stem().string() + "-sound.wav");
  write_frames_wav(wav, kHiDamnFrames, 100);
  auto args = media_args(2, false, out.string());
  std::vector<std::string> a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("sine=")) {
      a.resize(a.size() - 3);  // -f lavfi -i
      a.push_back("-i");
      a.push_back(wav.string());
      continue;
    }
    if (!video.empty() && args[i].starts_with("testsrc2=")) {
      a.push_back(video);
      continue;
    }
    if (args[i] == "aac") {
      a.push_back("pcm_s16le");
      continue;
    }
    if (args[i] == "-b:a") {
      ++i;
      continue;
    }
    a.push_back(args[i]);
  }
  return run_program(std::move(a)).status == 0;
}

// A stand-in recognition command: logs its arguments, the two environment
// variables it is given and the mode of its audio's directory to
// "whisper.log" beside itself, then runs `behaviour` (shell text that may
// end the script) and writes `result` as the JSON file named after the
// audio's stem in the output directory.
inline std::string whisper_script(const std::string& behaviour, const std::string& result) {
  return R"SH(log="$(dirname "$0")/whisper.log"
out=""; dev=""; prev=""; wav=""
for a in "$@"; do
  case "$prev" in --output_dir) out="$a";; --device) dev="$a";; esac
  prev="$a"; wav="$a"
done
printf 'ARGS %s\n' "$*" >> "$log"
printf 'ENV %s %s\n' "${GLIBC_TUNABLES:-unset}" "${CUDA_FORCE_PTX_JIT:-unset}" >> "$log"
printf 'DIR %s %s\n' "$(dirname "$wav")" "$(stat -c %a "$(dirname "$wav")")" >> "$log"
)SH" + behaviour +
         R"SH(
stem=$(basename "$wav" .wav)
cat > "$out/$stem.json" <<'JSON'
)SH" + result +
         R"SH(
JSON
)SH";
}

// A GPU failure for any device but the CPU.
inline const std::string kGpuFailsFirst = R"(if [ "$dev" != cpu ]; then
  echo "RuntimeError: CUDA failed with error CUBLAS_STATUS_NOT_INITIALIZED" >&2; exit 1
fi)";

// What the stand-in recognises: " hi", a blank word and "damn ".
inline const char* kHiDamnResult =
    R"({"segments":[{"words":[{"word":" hi","start":0.0,"end":0.5},{"word":"   ","start":0.5,"end":0.6},)"
    R"({"word":"damn ","start":0.6,"end":1.25}]}]})";

}  // namespace vantorel::test
