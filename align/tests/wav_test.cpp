/*
 * Writes small WAV files into a temporary directory and reads them back with read_wav_samples,
 * checking either the samples or the error text. One table covers the scaling of the accepted
 * encodings, another the files that must be refused. Single tests add paths that are not readable
 * files and a data chunk whose size is overstated.
 */
#include "wav.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>

#include "support.hpp"

namespace vantorel::align {
namespace {

using test::TempDir;
using test::wav_bytes;
using test::write_file;
using namespace std::string_literals;

// Takes unsigned values so that bytes such as 0x80 and 0xFF can be listed without a narrowing
// error; zero bytes are kept because the string grows one char at a time.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values) s += static_cast<char>(v);
  return s;
}

struct ScaleCase {
  const char* name;
  std::uint16_t format, bits;
  std::string data;
  std::vector<float> expected;
  friend void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }
};

class WavScaling : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(WavScaling, MapsFullScaleOntoMinusOneToOne) {
  const auto& c = GetParam();
  TempDir dir;
  write_file(dir / "a.wav", wav_bytes(c.format, 1, 16000, c.bits, c.data));
  auto samples = read_wav_samples((dir / "a.wav").string());
  // The fatal form ends the test here, so a failed read is never dereferenced below.
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(*samples, c.expected);
}

// Integer samples are divided by half their range, so 16384 / 32768 gives 0.5, and 8-bit data is
// first centred on 128: (192 - 128) / 128 = 0.5. Wider samples are little-endian, so 00 00 40 is
// 4194304, and over 8388608 that is 0.5 again. The largest 32-bit value gives exactly 1.0f because
// a float cannot hold 2147483647 / 2147483648. The float case goes past 1.0 to show that nothing
// is scaled or clipped.
INSTANTIATE_TEST_SUITE_P(
    Encodings, WavScaling,
    ::testing::Values(
        ScaleCase{"pcm16",
                  1,
                  16,
                  test::pcm16({16384, -32768, 0, 32767, -1}),
                  {0.5f, -1.0f, 0.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f}},
        ScaleCase{"pcm8_unsigned", 1, 8, bytes({0, 128, 255, 192}), {-1.0f, 0.0f, 127.0f / 128.0f, 0.5f}},
        ScaleCase{"pcm24",
                  1,
                  24,
                  bytes({0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00}),
                  {0.5f, -1.0f, 1.0f / 8388608.0f}},
        ScaleCase{"pcm32", 1, 32, bytes({0, 0, 0, 0x40, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}), {0.5f, -1.0f, 1.0f}},
        ScaleCase{"float_unscaled", 3, 32, test::float32({1.5f, -3.25f, 0.0f, 1e-30f}), {1.5f, -3.25f, 0.0f, 1e-30f}},
        ScaleCase{"no_samples", 1, 16, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::string file;  // the file's bytes
  const char* message;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class WavRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WavRefusal, SaysWhy) {
  TempDir dir;
  write_file(dir / "a.wav", GetParam().file);
  auto r = read_wav_samples((dir / "a.wav").string());
  ASSERT_FALSE(r);
  // Compares just as many characters as the expected message has, so a case may give a prefix such
  // as "cannot open WAV: " and leave the rest open.
  EXPECT_EQ(r.error().substr(0, std::string(GetParam().message).size()), GetParam().message) << r.error();
}

// Overwrites the low two bytes of the fmt chunk's little-endian size, which sits at offset 16 when
// fmt is the first chunk: 12 bytes of RIFF header and 4 of tag come before it. The file must have
// at least 18 bytes.
std::string with_fmt_size(std::string file, std::uint32_t size) {
  file[16] = static_cast<char>(size & 0xFF);
  file[17] = static_cast<char>((size >> 8) & 0xFF);
  return file;
}

// The s suffix keeps the zero bytes that a plain literal would cut off at. "AIFF" is a literal of
// its own because its A would otherwise be read as part of the \x04 escape. The case with both
// rate and channels wrong fixes the order of the checks: rate first.
INSTANTIATE_TEST_SUITE_P(
    Files, WavRefusal,
    ::testing::Values(
        RefusalCase{"rate_44100", wav_bytes(1, 1, 44100, 16, test::pcm16({1, 2})), "expected 16kHz, got 44100Hz"},
        RefusalCase{"stereo", wav_bytes(1, 2, 16000, 16, test::pcm16({1, 2})), "expected mono, got 2 channels"},
        RefusalCase{"rate_before_channels", wav_bytes(1, 2, 44100, 16, test::pcm16({1, 2})),
                    "expected 16kHz, got 44100Hz"},
        RefusalCase{"not_riff",
                    "FORM\0\0\0\x04"
                    "AIFF"s,
                    "cannot open WAV: no RIFF tag found"},
        RefusalCase{"empty_file", "", "cannot open WAV: no RIFF tag found"},
        RefusalCase{"riff_not_wave",
                    "RIFF\x04\0\0\0"
                    "AVI "s,
                    "cannot open WAV: no WAVE tag found"},
        RefusalCase{"alaw", wav_bytes(6, 1, 16000, 8, "\x55\x55"), "cannot open WAV: unsupported sample format"},
        RefusalCase{"float64", wav_bytes(3, 1, 16000, 64, std::string(16, '\0')),
                    "cannot open WAV: unsupported sample format"},
        RefusalCase{"fmt_too_short", with_fmt_size(wav_bytes(1, 1, 16000, 16, test::pcm16({1})), 4),
                    "cannot open WAV: "},
        RefusalCase{"no_chunks", "RIFF\x04\0\0\0WAVE"s, "cannot open WAV: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Both messages end in the system's own error text. A directory needs its own case because opening
// one for reading can succeed on Linux.
TEST(Wav, MissingFileAndDirectory) {
  TempDir dir;
  auto missing = read_wav_samples((dir / "nope.wav").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open WAV: No such file or directory");
  auto directory = read_wav_samples(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "cannot open WAV: Is a directory");
}

TEST(Wav, TruncatedDataGivesTheSamplesPresent) {
  // A data chunk that claims more than the file holds: the samples that are
  // there are read and nothing beyond the end.
  std::string file = wav_bytes(1, 1, 16000, 16, test::pcm16({100, 200, 300}));
  // The chunk size follows the tag, low byte first, so E8 03 makes it 0x03E8 = 1000 while six
  // bytes of samples follow.
  const auto at = file.find("data") + 4;
  file[at] = static_cast<char>(0xE8);  // 1000 bytes
  file[at + 1] = 0x03;
  TempDir dir;
  write_file(dir / "a.wav", file);
  auto r = read_wav_samples((dir / "a.wav").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<float>{100 / 32768.0f, 200 / 32768.0f, 300 / 32768.0f}));
}

}  // namespace
}  // namespace vantorel::align
