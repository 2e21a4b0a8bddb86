// The microphone ring, the byte-to-sample decoding, the source-name rule and
// the capture task against a stand-in microphone that plays generated audio
// through the real ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <future>
#include <numeric>
#include <thread>

#include "audio/capture.hpp"
#include "fakes/audio_fakes.hpp"
#include "fakes/kick_tiktok_support.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Checks the way of microphone audio in two layers. The ring, the decoder and the source-name rule
// are called directly with fixed input. The capture tests start the whole task on a CaptureRig,
// whose io_context runs on its own thread, and watch it from the test thread through sample
// counts, log lines and process ids. Because the two threads run side by side, these tests poll
// with a time limit. They build their fakes first, then the rig, then the capture handle, so the
// handle is destroyed while the io thread still runs.
std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SampleRing, KeepsTheMostRecentSamplesInTimeOrder) {
  struct Case {
    const char* name;
    std::size_t written;  // pushed as 0, 1, 2, ... in pieces of `piece`
    std::size_t piece;
    std::size_t asked;
    std::size_t expect_count;
  };
  const Case cases[] = {
      {"nothing yet", 0, 4096, 160000, 0},
      {"5 s of audio, 10 s asked", 80000, 4096, 160000, 80000},
      {"asked for none", 80000, 4096, 0, 0},
      {"more than 30 s, wrapped", 500000, 4096, 1000000, SAMPLE_RING_CAPACITY},
      {"wrapped, a part asked", 500000, 4096, 1000, 1000},
      {"one piece larger than the ring", 700001, 700001, 480000, SAMPLE_RING_CAPACITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleRing ring;
    // The last piece is whatever is left: 500000 samples in pieces of 4096 are 122 full pieces and
    // one of 288. With nothing to write the loop pushes nothing, which leaves the ring untouched
    // for the first case.
    for (std::size_t done = 0; done < c.written;) {
      const std::size_t n = std::min(c.piece, c.written - done);
      auto piece = ramp(n, static_cast<float>(done));
      ring.push_samples(piece);
      done += n;
    }
    // The total counts what was ever pushed, not what the ring still holds, so it goes past the
    // capacity: 700001 in the last case.
    EXPECT_EQ(ring.total_written(), c.written);
    auto got = ring.latest(c.asked);
    // Fatal on a mismatch, because the expected values below are worked out from got.size(). With
    // 500000 written and 1000 asked, they run from 499000 to 499999. A float holds whole numbers
    // exactly up to 16777216, so comparing with == is exact here.
    ASSERT_EQ(got.size(), c.expect_count);
    // The newest sample is the last one written; each is one more than the one before.
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], static_cast<float>(c.written - got.size() + i)) << "at " << i;
    EXPECT_EQ(ring.latest(c.asked), got) << "reading changes nothing";
  }
}

TEST(SampleDecoder, CarriesPartialSamplesAcrossReads) {
  const float a = 0.25f, b = -1.5f, c = 3.0f, d = 1e-3f;
  // The floats are copied in the byte order of the machine, so the test expects the decoder to
  // read them the same way. The values come back bit for bit, which is why even 1e-3f can be
  // compared exactly.
  std::string bytes(16, '\0');
  std::memcpy(bytes.data(), &a, 4);
  std::memcpy(bytes.data() + 4, &b, 4);
  std::memcpy(bytes.data() + 8, &c, 4);
  std::memcpy(bytes.data() + 12, &d, 4);

  SampleDecoder dec;
  std::vector<float> out;
  // Ten bytes are two whole samples of four and two bytes of the third. The decoder keeps those
  // two, and with the six of the next call they make eight, the last two samples. It appends to
  // `out`, so a and b are still in front after the second call.
  dec.decode(std::span<const char>(bytes.data(), 10), out);
  EXPECT_EQ(out, (std::vector<float>{a, b}));
  EXPECT_EQ(dec.pending_bytes(), 2u);
  dec.decode(std::span<const char>(bytes.data() + 10, 6), out);
  EXPECT_EQ(out, (std::vector<float>{a, b, c, d}));
  EXPECT_EQ(dec.pending_bytes(), 0u);

  // A read shorter than one sample yields nothing but is not lost: three bytes wait, and a single
  // further byte completes the sample.
  SampleDecoder fresh;
  std::vector<float> none;
  fresh.decode(std::span<const char>(bytes.data(), 3), none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(fresh.pending_bytes(), 3u);
  fresh.decode(std::span<const char>(bytes.data() + 3, 1), none);
  EXPECT_EQ(none, (std::vector<float>{a}));
}

TEST(AudioSource, OnlyNamesOfTheUsualShapeReachFfmpeg) {
  // Letters beyond ASCII, brackets, spaces, slashes and backslashes pass. Separators such as ; , =
  // and +, quotes, control characters and bytes that are not valid UTF-8 turn the whole name down;
  // nothing is stripped or escaped.
  const std::pair<std::string, bool> cases[] = {
      {"alsa_input.usb-Blue_Yeti-00.analog-stereo", true},
      {"bluez_source.00:11:22:33:44:55.a2dp_sink", true},
      {"Mic (USB) @ desk/left\\2", true},
      {"Mikrofon-Straße_äöü", true},
      {"マイク１", true},
      {"", true},
      {"default;rm -rf /", false},
      {"a,b", false},
      {"line\nbreak", false},
      {"tab\there", false},
      {"quote\"s", false},
      {"x=1", false},
      {"plus+", false},
      {"\xff\xfe", false},
  };
  for (const auto& [name, ok] : cases) {
    EXPECT_EQ(audio_source_allowed(name), ok) << name;
    auto cmd = capture_command("/opt/ffmpeg", name, 16000);
    if (ok) {
      // An allowed name is one argument of its own, unchanged, even with spaces in it. The output
      // is raw 32-bit little-endian floats, one channel, on stdout, the form the capture task
      // decodes.
      EXPECT_EQ(cmd, (std::vector<std::string>{"/opt/ffmpeg", "-f", "pulse", "-i", name, "-ar", "16000", "-ac", "1",
                                               "-f", "f32le", "pipe:1"}));
    } else {
      // A rejected name gives the command `false`, which ends at once without output. The caller
      // needs no separate error path: to the capture task it looks like an ffmpeg that closed its
      // stdout.
      EXPECT_EQ(cmd, (std::vector<std::string>{"false"})) << name;
    }
  }
}

struct CaptureRig {
  asio::io_context io;
  // Held before the thread starts: without work, run() would return at once
  // and nothing posted later would ever run.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Declared last because members are initialised in this order: the thread calls io.run() at once
  // and needs `io` and `work` to exist already.
  std::thread thread;
  CaptureRig() : thread([this] { io.run(); }) {}
  // stop() makes run() return even while a capture is still pending, so the join cannot hang on
  // it. The join has to come before the members go: destroying a joinable std::thread ends the
  // program, and `io` must outlive its run().
  ~CaptureRig() {
    work.reset();
    io.stop();
    thread.join();
  }
  // Runs `f` on the io thread and waits for it.
  void stop(AudioCapture& cap) {
    // To be called from the test thread; on the io thread the wait would block the very coroutine
    // it waits for. An exception from the stop is dropped and counts as finished too.
    std::promise<void> done;
    asio::co_spawn(io, stop_audio_capture(cap), [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  }
};

// Asks `f` before looking at the clock, so a condition that already holds returns without
// sleeping, and `f` is called at least once whatever the limit. It runs on the calling thread,
// about every 10 ms.
bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(AudioCapture, FillsTheRingAndRestartsFfmpegKilledFromOutside) {
  test::LogCapture log;
  test::FakeMicrophone mic;
  CaptureRig rig;
  CaptureOptions opts;
  opts.ffmpeg_program = mic.program().string();
  opts.restart_pause = 200ms;
  AudioCapture cap = start_audio_capture(rig.io.get_executor(), "alsa_input.pci-0000_00_1f.3.analog-stereo", opts);
  EXPECT_EQ(cap.sample_rate, 16000u);
  // 8000 samples are half a second at 16000 Hz, enough for the 4000 read below.
  ASSERT_TRUE(wait_until([&] { return captured_sample_count(cap) >= 8000; })) << log.dump();

  auto runs = mic.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-f", "pulse", "-i", "alsa_input.pci-0000_00_1f.3.analog-stereo", "-ar",
                                               "16000", "-ac", "1", "-f", "f32le", "pipe:1"}));
  auto samples = latest_samples(cap, 4000);
  ASSERT_EQ(samples.size(), 4000u);
  float peak = 0;
  // Bytes put together at the wrong offset would give floats of wild size, so the upper limit
  // checks the alignment and the lower one that there is sound at all.
  for (float s : samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.1f) << "the sine arrives as samples, not as noise or zeros";
  EXPECT_LE(peak, 1.01f);

  // Killed from outside: EOF, the restart line, a new ffmpeg after the pause.
  const auto before = captured_sample_count(cap);
  // The id may be recorded later than the first samples arrive, and front() on an empty list is
  // undefined.
  ASSERT_TRUE(wait_until([&] { return !mic.pids().empty(); }));
  ::kill(mic.pids().front(), SIGKILL);
  ASSERT_TRUE(log.wait_for("[audio_capture] ffmpeg stdout closed (EOF)", 20s)) << log.dump();
  ASSERT_TRUE(log.wait_for("[audio_capture] ffmpeg exited, restarting in 0.2s...", 20s)) << "the first pause";
  ASSERT_TRUE(wait_until([&] { return mic.runs().size() == 2; })) << log.dump();
  ASSERT_TRUE(wait_until([&] { return captured_sample_count(cap) > before + 4000; }));
  // Asks for more than the second ffmpeg has delivered so far. A ring emptied at the restart would
  // return only the newer samples and come out short.
  EXPECT_EQ(latest_samples(cap, before + 4000).size(), before + 4000) << "samples from before the restart stay";

  rig.stop(cap);
  const auto after_stop = latest_samples(cap, 1000);
  EXPECT_EQ(after_stop.size(), 1000u) << "the ring stays readable";
  const auto count = captured_sample_count(cap);
  // Longer than the 200 ms restart pause, so a restart still waiting at the stop would show up in
  // the count or in the runs.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(captured_sample_count(cap), count) << "nothing is captured after the stop";
  // Checked once, without polling: when the stop has completed, both ffmpeg processes must already
  // be gone.
  for (int pid : mic.pids()) EXPECT_FALSE(test::process_alive(pid)) << pid;
  rig.stop(cap);  // a second stop is harmless
  EXPECT_EQ(mic.runs().size(), 2u);
}

TEST(AudioCapture, RejectedSourceNeverReachesFfmpegAndIsRetried) {
  test::LogCapture log;
  test::FakeMicrophone mic;
  CaptureRig rig;
  CaptureOptions opts;
  opts.ffmpeg_program = mic.program().string();
  opts.restart_pause = 50ms;
  AudioCapture cap = start_audio_capture(rig.io.get_executor(), "mic; rm -rf ~", opts);
  ASSERT_TRUE(log.wait_for("Rejected audio source with invalid characters: mic; rm -rf ~", 20s, 3)) << log.dump();
  rig.stop(cap);
  EXPECT_TRUE(mic.runs().empty());
  EXPECT_TRUE(latest_samples(cap, 100).empty());
  // The third rejection is only logged after two full rounds of rejection, end of output and
  // pause, so two EOF lines are certain and a third may or may not be there yet.
  EXPECT_GE(log.count("[audio_capture] ffmpeg stdout closed (EOF)"), 2u);
}

TEST(AudioCapture, MissingFfmpegIsRetriedUntilStoppedDuringThePause) {
  test::LogCapture log;
  CaptureRig rig;
  CaptureOptions opts;
  opts.ffmpeg_program = "/nonexistent/ffmpeg";
  opts.restart_pause = 100ms;
  AudioCapture cap = start_audio_capture(rig.io.get_executor(), "default", opts);
  // The second failure proves the retry. After it the loop is in its pause, which is where the
  // stop below is meant to find it.
  ASSERT_TRUE(log.wait_for("[audio_capture] failed to spawn ffmpeg: ", 20s, 2)) << log.dump();
  rig.stop(cap);
  EXPECT_TRUE(log.contains("[audio_capture] capture loop stopped")) << log.dump();
  const auto spawns = log.count("[audio_capture] spawning ffmpeg for source: default");
  // 300 ms outlast the 100 ms pause, and a doubled one of 200 ms as well.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.count("[audio_capture] spawning ffmpeg for source: default"), spawns) << "no start after the stop";
}

// A source that cannot be opened makes ffmpeg end at once, without audio:
// the pause before each new start doubles up to its limit instead of
// starting ffmpeg again every pause for as long as the capture runs.
TEST(AudioCapture, AnFfmpegThatEndsWithoutAudioIsStartedLessAndLessOften) {
  test::LogCapture log;
  test::TempDir dir;
  const auto program = dir / "ffmpeg";
  // Exits with an error and writes nothing to stdout, so each run ends without a single sample.
  test::write_file(program, "#!/bin/sh\necho started >> \"$0.runs\"\nexit 1\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  CaptureRig rig;
  CaptureOptions opts;
  opts.ffmpeg_program = program.string();
  opts.restart_pause = 20ms;
  opts.max_restart_pause = 160ms;
  AudioCapture cap = start_audio_capture(rig.io.get_executor(), "default", opts);
  // Pauses of 20, 40, 80, 160, 160, ... ms: the fifth start comes 300 ms on.
  ASSERT_TRUE(log.wait_for("[audio_capture] ffmpeg exited, restarting in 0.16s...", 20s)) << log.dump();
  // The 0.16 s line follows the fourth run. The wait then has room for nine pauses of 160 ms,
  // which makes about 13 starts, well inside the limit of 20 below.
  std::this_thread::sleep_for(1500ms);
  rig.stop(cap);
  const auto starts = log.count("[audio_capture] spawning ffmpeg for source: default");
  EXPECT_LE(starts, 20u) << "a fixed 20 ms pause would have started about 75 in that time";
  // Past the cap it goes on restarting (five starts were in before the wait;
  // a loaded machine starts the program more slowly than the pauses alone say).
  EXPECT_GE(starts, 6u);
  // Once each: the pause moves on after every silent run and does not fall back to a shorter one.
  EXPECT_EQ(log.count("[audio_capture] ffmpeg exited, restarting in 0.02s..."), 1u);
  EXPECT_EQ(log.count("[audio_capture] ffmpeg exited, restarting in 0.04s..."), 1u);
  EXPECT_EQ(log.count("[audio_capture] ffmpeg exited, restarting in 0.08s..."), 1u);
  // The loop's last line may follow the stop by a moment.
  EXPECT_TRUE(log.wait_for("[audio_capture] capture loop stopped", 5s)) << log.dump();
}

TEST(AudioCapture, DroppingTheHandleEndsTheTaskAndItsFfmpeg) {
  test::FakeMicrophone mic;
  CaptureRig rig;
  CaptureOptions opts;
  opts.ffmpeg_program = mic.program().string();
  // A share of the flag that outlives the handle; after the block there is no `cap` left to ask.
  std::shared_ptr<Watch<bool>> done;
  {
    AudioCapture cap = start_audio_capture(rig.io.get_executor(), "default", opts);
    done = cap.done;
    // Waits for audio so that an ffmpeg is really running when the handle is dropped.
    ASSERT_TRUE(wait_until([&] { return captured_sample_count(cap) > 0; }));
  }
  ASSERT_TRUE(wait_until([&] { return done->get(); }));
  // Nobody called a stop here, so the process may end slightly later than the flag is set, hence
  // the polling.
  for (int pid : mic.pids()) EXPECT_TRUE(wait_until([&] { return !test::process_alive(pid); })) << pid;
}

}  // namespace
}  // namespace vantorel
