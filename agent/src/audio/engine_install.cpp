/*
 * Finds, downloads and installs the local speech-to-text engine, and holds helpers for downloads
 * into the data directory. An install takes a claim, makes a scratch folder inside the data
 * directory, downloads and checks the archive there, unpacks it and renames the parts into place.
 * Because the presence of the program file is what counts as "installed", it must be the last
 * thing moved. The claims live in one process-wide set, while scratch folders orphaned by a killed
 * process are recognised by their name prefix. Slow file work during an install runs on the thread
 * pool.
 */
#include "audio/engine_install.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "infra/archive.hpp"
#include "infra/async_race.hpp"
#include "infra/endpoints.hpp"
#include "infra/env.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "infra/log_address.hpp"
#include "infra/scratch_dir.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Guards g_claims, which holds the keys of all live WorkClaims in this process. Another process
// does not see them.
std::mutex g_claims_mutex;
std::set<std::string> g_claims;

// stat follows links, so a dangling link counts as absent. Any kind of file passes, a directory
// included.
bool stat_succeeds(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

// The expected digest as 64 lower-case hex digits, or none when the text is not one.
std::optional<std::string> normalised_sha256(std::string_view text) {
  // Lower case matters because the digest is later compared as plain text; surrounding spaces from
  // a pasted setting are dropped.
  const std::string lower = text::lower_ascii(text::trim(text));
  if (lower.size() != 64) return std::nullopt;
  for (char c : lower)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return lower;
}

// Whether a file name is one of the engine's shared libraries.
bool is_shared_library_name(std::string_view name) {
  // Accepts versioned names too: "libx.so" matches the first test and "libx.so.1" the second,
  // while "libx.sock" matches neither.
  return name.ends_with(".so") || name.find(".so.") != std::string_view::npos;
}

// Unpacks `archive` into `out`: in process, else with the 7z command into
// an emptied `out`. An archive the reader refuses as unsafe is not handed
// to the command.
awaitable<Status> unpack_engine_archive(AppState& state, const std::string& archive, const std::string& out,
                                        std::chrono::milliseconds limit) {
  // Exceptions are turned into an Internal error here, so that a crash of the reader leads to the
  // fallback like an ordinary failure. The captured references stay valid because this coroutine
  // waits for the block to finish.
  auto in_process = co_await blocking(state.pool, [&]() -> Status {
    try {
      return extract_archive_in_process(archive, out);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Internal, e.what());
    } catch (...) {
      return fail(ErrorKind::Internal, "unknown failure");
    }
  });
  if (in_process) co_return Status{};
  // Has to be tested before the fallback: a refused archive ends the install, while the other
  // kinds differ only in the log text.
  if (in_process.error().kind == ErrorKind::BadInput)
    co_return fail(ErrorKind::Outside, "archive refused: " + in_process.error().message);
  if (in_process.error().kind == ErrorKind::Internal)
    log::warn("libarchive extraction panicked: " + in_process.error().message + ", trying 7z CLI fallback");
  else
    log::warn("libarchive extraction failed: " + in_process.error().message + ", trying 7z CLI fallback");
  // What the reader left is not mixed with the command's output.
  std::error_code ec;
  // The folder is created only if the removal worked, so the error of a failed removal is not
  // overwritten.
  co_await blocking(state.pool, [&] {
    fs::remove_all(out, ec);
    if (!ec) fs::create_directory(out, ec);
  });
  if (ec) co_return fail(ErrorKind::Outside, out + ": " + system_text(ec));
  co_return co_await extract_archive_with_7z(archive, out, limit);
}

// Moves the unpacked engine from `unpacked` into `data_dir`; `scratch` takes
// what it replaces. The program goes last.
Status move_engine_into_place(const fs::path& unpacked, const fs::path& data_dir, const fs::path& scratch) {
  std::error_code ec;
  fs::path source;
  // The top folder may be named after the archive or carry the plain name. stem() drops only the
  // last extension, so "Faster-Whisper-XXL_r245.4_linux.7z" gives
  // "Faster-Whisper-XXL_r245.4_linux".
  for (const std::string& top :
       {std::string(fs::path(std::string(kEngineArchive)).stem()), std::string("Faster-Whisper-XXL")}) {
    const fs::path candidate = unpacked / top;
    if (fs::exists(fs::symlink_status(candidate / kEngineProgram, ec))) {
      source = candidate;
      break;
    }
  }
  if (source.empty()) return fail(ErrorKind::Outside, "could not find extracted binary in expected subdirectories");
  const fs::path program = source / kEngineProgram;
  // symlink_status does not follow links, so a link in place of the program is refused. That must
  // happen before the permissions call, which would follow the link and change its target.
  if (!fs::is_regular_file(fs::symlink_status(program, ec)))
    return fail(ErrorKind::Outside, "extracted faster-whisper-xxl is not a regular file");
  fs::permissions(program, fs::perms(0755), fs::perm_options::replace, ec);

  if (fs::exists(fs::symlink_status(source / "_xxl_data", ec))) {
    const fs::path old = data_dir / "_xxl_data";
    // The older copy goes into the scratch folder (and with it), so the
    // folder is replaced, never merged.
    if (fs::exists(fs::symlink_status(old, ec))) fs::rename(old, scratch / "_xxl_data.old", ec);
    // A rename cannot replace a folder that has content, which is why the old one is moved aside
    // first. If that step failed, this one reports the error.
    fs::rename(source / "_xxl_data", old, ec);
    if (ec) return fail(ErrorKind::Outside, "move _xxl_data failed: " + system_text(ec));
  }

  // Only shared libraries lying directly in the source folder are moved, each replacing a file of
  // the same name. Everything else stays behind and goes with the scratch folder.
  fs::directory_iterator it(source, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = text::utf8_lossy(it->path().filename().string());
      if (!is_shared_library_name(name)) continue;
      std::error_code moved;
      fs::rename(it->path(), data_dir / it->path().filename(), moved);
    }
  }

  // Source and target lie under the same data directory, so this is a rename and not a copy: the
  // program appears whole or not at all.
  fs::rename(program, data_dir / kEngineProgram, ec);
  if (ec) return fail(ErrorKind::Outside, "move binary failed: " + system_text(ec));
  return {};
}

awaitable<Result<InstalledEngine>> download_and_install(AppState& state, const ScratchDir& scratch,
                                                        const std::string& target, InstallLimits limits) {
  const std::string data_dir = current_config(state)->data_dir;
  const std::string release = read_stt_setting(state, SttSetting::engine_release_url);
  const std::string digest_setting = read_stt_setting(state, SttSetting::engine_archive_sha256);
  // There is no built-in digest, so an unset one stops the install before anything is fetched.
  // Unset and malformed get separate messages because the user has to act differently.
  if (text::trim(digest_setting).empty())
    co_return fail(ErrorKind::Outside, "stt_engine_archive_sha256 is not set: set it to the SHA-256 of " +
                                           std::string(kEngineArchive) + " so the download can be checked");
  const auto expected = normalised_sha256(digest_setting);
  if (!expected)
    co_return fail(ErrorKind::Outside, "stt_engine_archive_sha256 is not a SHA-256 digest (64 hexadecimal digits)");

  // Trailing slashes are cut so that joining with "/" below gives exactly one.
  std::string base = release;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = base + "/" + std::string(kEngineArchive);
  const std::string archive = scratch.file(kEngineArchive);
  log::info("downloading faster-whisper-xxl from " + address_for_log(address));

  http::Request req;
  req.url = address;
  req.download_to = archive;
  req.hash_download = true;
  req.service = "download";
  auto got = co_await download_unless_shutdown(state, std::move(req));
  if (!got) co_return fail(ErrorKind::Outside, "download failed: " + got.error().message);
  // The status is checked before the digest; otherwise an error page would be reported as a
  // checksum mismatch.
  if (!got->ok()) co_return fail(ErrorKind::Outside, "download returned HTTP " + http::status_text(got->status));
  // Nothing has been unpacked yet, so on a mismatch only the scratch folder has to go.
  if (got->download_sha256 != *expected)
    co_return fail(ErrorKind::Outside, fmt::format("archive checksum mismatch: expected SHA-256 {}, got {}; nothing "
                                                   "was installed",
                                                   *expected, got->download_sha256));

  log::info("extracting " + std::string(kEngineArchive) + " to " + text::utf8_lossy(data_dir));
  const std::string unpacked = scratch.file("unpacked");
  {
    std::error_code ec;
    fs::create_directory(unpacked, ec);
    if (ec) co_return fail(ErrorKind::Outside, unpacked + ": " + system_text(ec));
  }
  // The error is passed on unchanged, so its kind reaches the caller.
  if (auto unpacked_ok = co_await unpack_engine_archive(state, archive, unpacked, limits.extraction); !unpacked_ok)
    co_return fail(unpacked_ok.error());
  auto moved =
      co_await blocking(state.pool, [&] { return move_engine_into_place(unpacked, data_dir, scratch.path()); });
  if (!moved) co_return fail(moved.error());

  const std::string shown = text::utf8_lossy(target);
  log::info("faster-whisper-xxl installed at " + shown);
  co_return InstalledEngine{"installed", shown};
}

}  // namespace

// Never waits: a key already in the set gives none at once. The claim is released by its
// destructor, so the caller must keep the returned object for as long as the work lasts.
std::optional<WorkClaim> WorkClaim::take(std::string key) {
  std::lock_guard lk(g_claims_mutex);
  if (!g_claims.insert(key).second) return std::nullopt;
  return WorkClaim(std::move(key));
}

// A moved-from claim has an empty key and must not release anything. take() depends on this, since
// its temporary is destroyed right after being moved into the optional.
WorkClaim::~WorkClaim() {
  if (key_.empty()) return;
  std::lock_guard lk(g_claims_mutex);
  g_claims.erase(key_);
}

void remove_leftover_downloads(const std::string& data_dir) {
  // Paths are collected first and removed afterwards, so the directory is not changed while it is
  // being walked.
  std::vector<fs::path> leftovers;
  std::error_code ec;
  // A data directory that cannot be opened ends the loop at once, and nothing is removed.
  for (fs::directory_iterator it(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Must run before new work starts: a running download's folder has the same prefix and would
    // be deleted too.
    if (!name.starts_with(kInstallWorkPrefix) && !name.starts_with(kModelWorkPrefix)) continue;
    // Only the folders the downloads make: a link of that name goes as a
    // link, never what it points at.
    std::error_code type_ec;
    if (fs::symlink_status(it->path(), type_ec).type() != fs::file_type::directory) continue;
    leftovers.push_back(it->path());
  }
  for (const fs::path& p : leftovers) {
    std::error_code removed;
    fs::remove_all(p, removed);
    const std::string shown = text::utf8_lossy(p.string());
    if (removed)
      log::warn("failed to remove an interrupted download", {{"path", shown}, {"error", removed.message()}});
    else
      log::info("removed an interrupted download", {{"path", shown}});
  }
}

awaitable<Result<http::Response>> download_unless_shutdown(AppState& state, http::Request request) {
  // Subscribed before the flag is read, so a shutdown that comes between the check and the send is
  // still noticed. If the flag is already set, no request is sent.
  auto shutdown = state.shutdown_flag->subscribe();
  if (!shutdown.borrow()) {
    http::Client client(state.pool);
    // An empty result means the shutdown came first. A completed response is returned even if the
    // shutdown has begun meanwhile, but a failed one is then put down to the shutdown.
    auto got = co_await unless_change(client.send(std::move(request)), shutdown);
    // A transfer cut off by the shutdown ends with the client's abort error:
    // the shutdown is what is reported.
    if (got && (*got || !shutdown.borrow())) co_return std::move(*got);
  }
  log::info("[stt] download stopped: the agent is shutting down");
  co_return fail(ErrorKind::Outside, "the agent is shutting down");
}

std::optional<std::string> locate_stt_engine(const std::string& data_dir,
                                             const std::optional<std::string>& whisper_cli_path) {
  // The copy in the data directory wins over the configured path, even when both exist.
  const std::string installed = (fs::path(data_dir) / kEngineProgram).string();
  if (stat_succeeds(installed)) return text::utf8_lossy(installed);
  if (whisper_cli_path && whisper_cli_path->find("faster-whisper") != std::string::npos &&
      stat_succeeds(*whisper_cli_path))
    return *whisper_cli_path;
  return std::nullopt;
}

std::optional<std::string> locate_stt_engine(const AppState& state) {
  // Holding the pointer keeps this configuration alive during the call, which takes references
  // into it.
  const std::shared_ptr<const Config> c = current_config(state);
  return locate_stt_engine(c->data_dir, c->whisper_cli_path);
}

// These names are the keys read_stt_setting looks up. A new enumerator needs a case in both
// switches, or it yields an empty name and an empty value.
std::string_view stt_setting_name(SttSetting s) {
  switch (s) {
    case SttSetting::engine_release_url: return "stt_engine_release_url";
    case SttSetting::engine_archive_sha256: return "stt_engine_archive_sha256";
    case SttSetting::ggml_model_base_url: return "ggml_model_base_url";
  }
  return {};
}

std::string read_stt_setting(const AppState& state, SttSetting s) {
  const auto row = setting_text(*current_config(state), std::string(stt_setting_name(s)));
  // A row holding only spaces counts as missing, and a value is returned trimmed.
  if (row && !text::trim(*row).empty()) return std::string(text::trim(*row));
  switch (s) {
    case SttSetting::engine_release_url: return stt_engine_release_url_default();
    case SttSetting::ggml_model_base_url: return ggml_model_base_url_default();
    // Without the environment variable the digest comes back empty, which download_and_install
    // refuses.
    case SttSetting::engine_archive_sha256:
      return env::get_nonempty("VANTOREL_STT_ENGINE_ARCHIVE_SHA256").value_or(std::string());
  }
  return std::string();
}

awaitable<Result<InstalledEngine>> install_faster_whisper_xxl(AppState& state, InstallLimits limits) {
  const std::string data_dir = current_config(state)->data_dir;
  const std::string target = (fs::path(data_dir) / kEngineProgram).string();
  // Checked before the claim, so a request for an engine that is already there succeeds even while
  // a claim is held.
  if (stat_succeeds(target)) co_return InstalledEngine{"already installed", text::utf8_lossy(target)};
  // The path is normalised so that different spellings of one directory, such as "data/./x" and
  // "data/x", give the same key and exclude each other.
  auto claim = WorkClaim::take("install " + (fs::path(data_dir) / kEngineProgram).lexically_normal().string());
  if (!claim) co_return fail(ErrorKind::Conflict, "an install of faster-whisper-xxl is already running");
  // The install that held the claim a moment ago may have just finished.
  if (stat_succeeds(target)) co_return InstalledEngine{"already installed", text::utf8_lossy(target)};

  // Inside the data directory, so the later moves stay on one file system. The prefix lets
  // remove_leftover_downloads find the folder if the process is killed.
  auto scratch = ScratchDir::create(kInstallWorkPrefix, data_dir);
  if (!scratch) co_return fail(ErrorKind::Outside, "cannot make a folder for the download: " + scratch.error().message);
  // Held in an optional so that the folder can be removed at a chosen point, by reset(), before
  // the function returns. The claim is still held then, so no second install can start before the
  // cleanup is done.
  std::optional<ScratchDir> held(std::move(*scratch));
  auto result = co_await download_and_install(state, *held, target, limits);
  // What is left (the archive, the unpacked rest, a replaced _xxl_data) goes
  // with the folder, off the event loop.
  co_await blocking(state.pool, [&] { held.reset(); });
  co_return result;
}

}  // namespace vantorel
