// The platforms' rows: every row can serve a login, a renewal and a post
// (a missing function would be called as a null pointer), and the one check
// of the reel file words its refusals as each platform's uploader does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "coro_runner.hpp"
#include "social/platform_table.hpp"
#include "support.hpp"

namespace vantorel::social {
namespace {

namespace fs = std::filesystem;

TEST(PlatformTable, EveryRowIsFoundByItsIdAndCanServeALoginARenewalAndAPost) {
  std::set<std::string_view> ids;
  for (const PlatformInfo& p : all_platforms()) {
    SCOPED_TRACE(std::string(p.id));
    // insert reports false in its second member when the id was already there, so a duplicate row
    // is caught at once.
    EXPECT_TRUE(ids.insert(p.id).second) << "two rows share the id";
    // Compares addresses: the lookup must return the table's own row, not a copy or another row
    // with the same id.
    EXPECT_EQ(platform_info(p.id), &p);
    EXPECT_FALSE(p.display_name.empty());
    EXPECT_FALSE(p.scopes.empty());
    EXPECT_NE(p.oauth.build_auth_url, nullptr);
    EXPECT_NE(p.oauth.exchange, nullptr);
    EXPECT_FALSE(p.oauth.relay_scopes.empty());
    // A login that may end at the relay says why it cannot without one.
    EXPECT_EQ(p.oauth.direct_secret.empty(), p.oauth.relay_missing.empty());
    // A platform whose grant is none has nothing to renew and may leave these fields empty.
    if (p.renewal.grant != TokenGrant::none) {
      EXPECT_FALSE(p.renewal.path.empty());
      EXPECT_FALSE(p.renewal.client_id_variable.empty());
      EXPECT_FALSE(p.renewal.client_secret_variable.empty());
    }
    EXPECT_NE(p.upload, nullptr);
    EXPECT_EQ(uploader_for(p.id), p.upload);
    EXPECT_NE(p.unreadable_video, nullptr);
  }
  // The set is exact, so adding or removing a platform means changing this list too.
  EXPECT_EQ(ids, (std::set<std::string_view>{"youtube", "twitter", "tiktok", "facebook", "instagram"}));
  for (const char* other : {"", "YouTube", "youtube ", "twitch", "kick", "x"})
    EXPECT_EQ(platform_info(other), nullptr) << other;
}

TEST(PlatformTable, TheReelFileCheckRefusesInThePlatformsOwnWords) {
  test::TempDir dir;
  // This file is never created; the other paths are filled below.
  const std::string missing = (dir.path() / "gone.mp4").string();
  const std::string folder = (dir.path() / "folder.mp4").string();
  const std::string empty = (dir.path() / "empty.mp4").string();
  const std::string pipe = (dir.path() / "pipe.mp4").string();
  const std::string video = (dir.path() / "video.mp4").string();
  fs::create_directory(folder);
  std::ofstream(empty).close();
  // The temporary stream closes at the end of the statement, so the three bytes are on disk before
  // the check runs.
  std::ofstream(video, std::ios::binary) << "abc";
  // Opening a named pipe for reading normally waits for a writer, and none ever comes here. The
  // check must therefore refuse it without hanging.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  const std::string read = "failed to read video file ";
  struct Case {
    std::string platform;
    std::string path;
    std::string error;  // empty: opened
  };
  // YouTube has its own wording, the others share one. TikTok alone refuses an empty file;
  // elsewhere it opens with size 0.
  std::vector<Case> cases = {
      {"youtube", missing, "cannot stat video file '" + missing + "': No such file or directory"},
      {"youtube", folder, "cannot open video file: Is a directory"},
      {"youtube", pipe, "cannot open video file: not a regular file"},
      {"youtube", empty, ""},
      {"tiktok", missing, read + missing + ": No such file or directory"},
      {"tiktok", folder, read + folder + ": Is a directory"},
      {"tiktok", empty, read + empty + ": the file is empty"},
      // A text naming no platform gets the common words and takes an empty file.
      {"mastodon", pipe, read + pipe + ": not a regular file"},
      {"mastodon", empty, ""},
  };
  for (const char* platform : {"twitter", "facebook", "instagram"}) {
    cases.push_back({platform, missing, read + missing + ": No such file or directory"});
    cases.push_back({platform, folder, read + folder + ": Is a directory"});
    cases.push_back({platform, pipe, read + pipe + ": not a regular file"});
    cases.push_back({platform, empty, ""});
  }
  // Every platform in the table must open the ordinary file, so a new row is covered without a
  // change here.
  for (const PlatformInfo& p : all_platforms()) cases.push_back({std::string(p.id), video, ""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.path);
    // Begins as a failure, so that a coroutine which never assigns it shows up as "not run".
    Result<VideoFile> file = fail("not run");
    asio::thread_pool pool(1);
    // The coroutine writes to the local `file` by reference, so it has to finish before the checks
    // below read it.
    test::run_coro([&](auto) -> awaitable<void> { file = co_await open_upload_video(pool, c.platform, c.path); }, 2,
                   &pool);
    if (c.error.empty()) {
      ASSERT_TRUE(file) << file.error().message;
      EXPECT_EQ(file->size(), fs::file_size(c.path));
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message, c.error);
      EXPECT_EQ(file.error().kind, ErrorKind::BadInput);
    }
  }
}

}  // namespace
}  // namespace vantorel::social
