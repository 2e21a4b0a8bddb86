/*
 * Loads a WAV file into memory as floats, refusing the wrong kind of file before any sample is
 * read. The raw header tags are checked first, then libsndfile opens the same descriptor and the
 * format, rate, channel count and length it reports are checked in turn. Float data is read
 * straight into the result, while integer data goes through a small buffer and is scaled. A short
 * read is an error, not a shorter result.
 */
#include "wav.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace vantorel::align {
namespace {

struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// Trims the end so the text fits inside a longer message. A null handle asks libsndfile why the
// last open failed, since a failed open leaves no handle to ask.
std::string sf_message(SNDFILE* f) {
  std::string m = sf_strerror(f);
  while (!m.empty() && (m.back() == '.' || m.back() == ' ' || m.back() == '\n')) m.pop_back();
  return m;
}

}  // namespace

Result<std::vector<float>> read_wav_samples(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open WAV: " + std::string(std::strerror(errno)));

  // Only RIFF/WAVE: the reader would also take other containers.
  unsigned char head[12] = {};
  // pread leaves the file offset at 0, so the library still parses the file from its start.
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 0) {
    // close may overwrite errno, so it is saved first.
    const int e = errno;
    ::close(fd);
    return fail("cannot open WAV: " + std::string(std::strerror(e)));
  }
  if (got < 4 || std::memcmp(head, "RIFF", 4) != 0) {
    ::close(fd);
    return fail("cannot open WAV: no RIFF tag found");
  }
  if (got < 12 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    ::close(fd);
    return fail("cannot open WAV: no WAVE tag found");
  }

  SF_INFO info{};
  // SF_TRUE hands the descriptor over to be closed with the file, so the returns below need no
  // close of their own.
  std::unique_ptr<SNDFILE, SndCloser> file(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
  if (!file) return fail("cannot open WAV: " + sf_message(nullptr));

  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return fail("cannot open WAV: not a RIFF/WAVE file");
  const int encoding = info.format & SF_FORMAT_SUBMASK;
  const bool is_float = encoding == SF_FORMAT_FLOAT;
  const bool is_int = encoding == SF_FORMAT_PCM_U8 || encoding == SF_FORMAT_PCM_16 || encoding == SF_FORMAT_PCM_24 ||
                      encoding == SF_FORMAT_PCM_32;
  if (!is_float && !is_int)
    return fail("cannot open WAV: unsupported sample format (only 8, 16, 24 or 32-bit integer and 32-bit float PCM)");

  if (info.samplerate != kSampleRate) return fail("expected 16kHz, got " + std::to_string(info.samplerate) + "Hz");
  if (info.channels != 1) return fail("expected mono, got " + std::to_string(info.channels) + " channels");

  // The count is signed: a negative one must be caught before the cast turns it into a huge size.
  // With one channel, a frame is one sample.
  if (info.frames < 0) return fail("error reading samples: unknown length");
  const auto frames = static_cast<std::size_t>(info.frames);
  if (frames > kMaxSamples)
    return fail("error reading samples: " + std::to_string(frames) + " samples is more than the " +
                std::to_string(kMaxSamples) + " this aligner takes");

  std::vector<float> samples;
  try {
    samples.resize(frames);
  } catch (const std::bad_alloc&) {
    return fail("error reading samples: not enough memory for " + std::to_string(frames) + " samples");
  }

  std::size_t done = 0;
  if (is_float) {
    while (done < frames) {
      const sf_count_t n = sf_read_float(file.get(), samples.data() + done, static_cast<sf_count_t>(frames - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  } else {
    // The reader left-aligns every integer sample in 32 bits (8-bit data
    // already re-centred around zero), so dividing by 2^31 equals dividing
    // the stored value by 2^(bits - 1).
    constexpr std::size_t kChunk = 1 << 15;
    // Full reads of 70000 frames come as 32768, 32768 and 4464. With no frames the buffer is empty
    // and the loop is skipped.
    std::vector<int> chunk(std::min(frames, kChunk));
    while (done < frames) {
      const std::size_t want = std::min(frames - done, kChunk);
      const sf_count_t n = sf_read_int(file.get(), chunk.data(), static_cast<sf_count_t>(want));
      if (n <= 0) break;
      for (sf_count_t i = 0; i < n; ++i)
        samples[done + static_cast<std::size_t>(i)] =
            static_cast<float>(chunk[static_cast<std::size_t>(i)]) / 2147483648.0f;
      done += static_cast<std::size_t>(n);
    }
  }
  // Checked before the count, so that a failed read reports the library's reason and not just the
  // shortfall.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) return fail("error reading samples: " + sf_message(file.get()));
  if (done != frames)
    return fail("error reading samples: the file ends after " + std::to_string(done) + " of " + std::to_string(frames) +
                " samples");
  return samples;
}

}  // namespace vantorel::align
