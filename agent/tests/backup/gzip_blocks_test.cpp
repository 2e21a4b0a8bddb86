// The backup's gzip stream, compressed in blocks on several threads: the
// real gzip command and the restore's own decompressor must both take it as
// one member holding exactly the input, whatever the input's size against
// the block size and however many threads made it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backup/gzip.hpp"
#include "backup_support.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kBlock = backup::kGzipBlockBytes;

// Chat-like text that compresses as a database of chat does, with runs that
// repeat across block edges.
std::string chat_like(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) {
    out += "viewer" + std::to_string(rng() % 5000) + " says pog lol " + std::to_string(rng()) + " gg\n";
    if (rng() % 7 == 0) out.append(rng() % 300, static_cast<char>('a' + rng() % 26));
  }
  out.resize(n);
  return out;
}

std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

struct GzipBlocks : ::testing::Test {
  TempDir dir;
  fs::path plain = dir / "plain";
};

TEST_F(GzipBlocks, EverySizeAroundTheBlockIsOneMemberOfExactlyTheInput) {
  struct Case {
    const char* what;
    std::size_t size;
  };
  // "many" passes the blocks a run keeps in flight at once, so blocks are
  // read while earlier ones are still being compressed and written.
  for (const Case& c : std::vector<Case>{{"empty", 0},
                                         {"one byte", 1},
                                         {"a block less one", kBlock - 1},
                                         {"one block", kBlock},
                                         {"a block and one", kBlock + 1},
                                         {"many blocks", 11 * kBlock + 12345}}) {
    SCOPED_TRACE(c.what);
    const std::string input = chat_like(c.size, static_cast<unsigned>(c.size));
    write_file(plain, input);
    const fs::path gz = dir / "out.gz";
    auto made = backup::gzip_file(plain.string(), gz.string(), 6, 4);
    ASSERT_TRUE(made) << made.error().cause;

    const std::string bytes = read_file(gz);
    ASSERT_GE(bytes.size(), 18u);
    EXPECT_EQ(head_hex(gz, 10), "1f8b08000000000000ff");
    EXPECT_EQ(le32_at(bytes, bytes.size() - 4), static_cast<std::uint32_t>(c.size));
    EXPECT_EQ(shell("gzip -t " + sh_quote(gz) + " 2>&1; echo $?").out, "0\n");
    EXPECT_EQ(shell("gzip -dc " + sh_quote(gz) + " | cmp - " + sh_quote(plain) + " 2>&1; echo $?").out, "0\n");

    // The restore's decompressor (one member, CRC and length checked).
    const fs::path back = dir / "back";
    auto read_back = backup::gunzip_file(gz.string(), back.string());
    ASSERT_TRUE(read_back) << read_back.error().cause;
    EXPECT_EQ(*read_back, c.size);
    EXPECT_TRUE(read_file(back) == input);

    // The threads change the time, never the bytes.
    const fs::path alone = dir / "alone.gz";
    ASSERT_TRUE(backup::gzip_file(plain.string(), alone.string(), 6, 0));
    EXPECT_TRUE(read_file(alone) == bytes);
  }
}

// Each block starts from the end of the one before: a 20 KiB stretch of
// noise repeated all through several blocks is stored once, not once per
// block as independent blocks would store it.
TEST_F(GzipBlocks, BlocksSeeTheBytesBeforeThem) {
  std::mt19937 rng(7);
  std::string noise(20 << 10, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  std::string input;
  while (input.size() < 4 * kBlock + 999) input += noise;
  write_file(plain, input);
  const fs::path gz = dir / "out.gz";
  ASSERT_TRUE(backup::gzip_file(plain.string(), gz.string(), 6, 3));
  EXPECT_EQ(shell("gzip -dc " + sh_quote(gz) + " | cmp - " + sh_quote(plain) + " 2>&1; echo $?").out, "0\n");
  // Within half a stretch of the single pass of the gzip command, where
  // independent blocks would cost a whole stretch more per block.
  const fs::path single = dir / "single.gz";
  ASSERT_EQ(shell("gzip -6 -c " + sh_quote(plain) + " > " + sh_quote(single)).status, 0);
  EXPECT_LT(fs::file_size(gz), fs::file_size(single) + noise.size() / 2);
}

TEST_F(GzipBlocks, WhatCannotBeOpenedFailsAtItsStepAndLeavesNoOutput) {
  using Step = backup::GzipFailure::Step;
  write_file(plain, "some bytes");
  struct Case {
    const char* what;
    fs::path input, output;
    Step step;
  };
  for (const Case& c :
       std::vector<Case>{{"missing input", dir / "missing", dir / "a.gz", Step::open_input},
                         {"output in a missing folder", plain, dir / "no" / "b.gz", Step::create_output}}) {
    SCOPED_TRACE(c.what);
    auto made = backup::gzip_file(c.input.string(), c.output.string(), 6, 2);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().step, c.step);
    EXPECT_FALSE(made.error().cause.empty());
    EXPECT_FALSE(fs::exists(c.output));
  }
}

}  // namespace
}  // namespace vantorel::test
