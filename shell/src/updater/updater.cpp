/*
 * Runs the update cycle of the program: one background thread looks for a newer release at
 * intervals and announces it, and another installs one on request. Both threads hold a shared_ptr
 * to one State, so it stays valid for a thread that outlives the Updater. Each round and each
 * install builds its settings with prepare, then fetches the manifest through check. Results
 * travel back through Callbacks, and flags under the State's mutex keep installs from overlapping.
 * A package-managed program gets notices but no installs.
 */
#include "updater/updater.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/signature.hpp"

namespace vantorel::updater {

std::string Announcement::event_name() const { return package_managed ? "update-available-pkg" : "update-available"; }

// The payload is a JSON string with its quotes, "1.4.0" rather than bare 1.4.0, so the receiver
// can parse it as JSON.
std::string Announcement::event_payload() const { return nlohmann::json(version).dump(); }

TrayEntry Announcement::tray_entry() const {
  if (package_managed) return {"pkg_update_notice", "v" + version + " available (update via package manager)", false};
  return {"install_update", "Update available (v" + version + ")", true};
}

Options Options::for_this_process() {
  Options o;
  // The executable comes first because install_target falls back to it. The updater:: prefix is
  // needed since inside Options the plain name means the member.
  o.executable = running_executable();
  o.install_target = updater::install_target(o.executable);
  return o;
}

namespace updater_detail {

constexpr const char* kInstallRunning = "an update install is already running";
constexpr const char* kInstallDone = "an update has been installed; restart the program to use it";
constexpr const char* kPackageManaged = "this installation is updated by the package manager";

void write_stderr(const std::string& line) {
  std::string out = line + "\n";
  // One write per line, so lines of several threads do not interleave.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// What an updater needs to run, checked from the built-in settings.
struct Prepared {
  Version current;
  std::string manifest_url;
  PublicKey key;
};

Result<Prepared> prepare(const Config& config) {
  if (config.manifest_url.empty()) return fail("no update manifest address was built in; updates are off");
  if (!config.manifest_url.starts_with("https://")) return fail("the update manifest address is not https");
  auto current = parse_version(config.current_version);
  if (!current) return fail("the program's own version is invalid: " + current.error());
  auto key = parse_public_key(config.public_key);
  if (!key) {
    if (config.public_key.find_first_not_of(" \t\r\n") == std::string::npos)
      return fail("no update public key was built in; updates are refused");
    return std::unexpected(key.error());
  }
  return Prepared{std::move(*current), config.manifest_url, *key};
}

// Waits for a worker, unless the caller is that worker (a callback run on
// it that starts another install or drops the updater): it then runs out alone.
void finish_thread(std::thread& t) {
  // After a join or detach t is no longer joinable. Assigning to or destroying a std::thread that
  // still is would terminate the process.
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace updater_detail

using namespace updater_detail;

// config, callbacks, options and package_managed are set by the constructor before a thread exists
// and only read afterwards, so they need no lock. stopping is atomic because it is also read
// without the mutex, by the check loops and as the cancel flag of downloads.
struct Updater::State {
  Config config;
  Callbacks callbacks;
  Options options;
  bool package_managed = false;

  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards the fields below
  std::condition_variable wake;
  bool check_started = false;
  std::thread check_thread;
  std::thread install_thread;
  bool installing = false;
  bool installed = false;
  // The newest version whose install failed: it is not offered again, only
  // a newer one is (kept for this process only).
  std::optional<Version> failed_version;

  void log(const std::string& line) const {
    if (callbacks.log)
      callbacks.log(line);
    else
      write_stderr(line);
  }

  void post(std::function<void()> fn) const {
    if (callbacks.post)
      callbacks.post(std::move(fn));
    else
      fn();
  }

  void announce(Announcement a) const {
    if (!callbacks.on_update_available) return;
    // The closure takes copies of the callback and the announcement, so it can run after this
    // State is gone.
    auto cb = callbacks.on_update_available;
    post([cb, a = std::move(a)] { cb(a); });
  }

  Result<std::optional<Release>> check(const Prepared& prepared) const {
    auto body = fetch_text(prepared.manifest_url, options.manifest_limits, stopping);
    if (!body) return fail("cannot fetch the update manifest: " + body.error());
    return newer_release(*body, prepared.current);
  }

  bool install_failed_before(const Version& offered) {
    std::lock_guard lock(mutex);
    // Older versions count as failed too: after a failed 1.4.1, both 1.4.0 and 1.4.1 are skipped
    // while 1.5.0 is offered.
    return failed_version && compare_versions(offered, *failed_version) <= 0;
  }

  void note_failed_install(const Version& version) {
    std::lock_guard lock(mutex);
    if (!failed_version || compare_versions(version, *failed_version) > 0) failed_version = version;
  }

  // Sleeps for the check interval; false when the updater is ending.
  bool sleep_interval() {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so a timeout gives true here and a shutdown false.
    // The predicate is also tested before sleeping, so a stop set earlier ends the loop at once.
    return !wake.wait_for(lock, options.check_interval, [this] { return stopping.load(); });
  }

  void run_update_check() {
    do {
      auto prepared = prepare(config);
      if (!prepared) {
        log("[updater] init failed: " + prepared.error());
        // In a do-while, continue jumps to the condition, so a failed round still waits for the
        // interval before the next try.
        continue;
      }
      auto outcome = check(*prepared);
      // Tested before the outcome, so that a fetch cut short by shutdown is not logged as a failed
      // check.
      if (stopping) return;
      if (!outcome) {
        log("[updater] check failed: " + outcome.error());
      } else if (!*outcome) {
        log("[updater] no update available");
      } else if (install_failed_before((*outcome)->version)) {
        log("[updater] update v" + (*outcome)->version.text + " not offered again: its install failed");
      } else {
        const std::string& v = (*outcome)->version.text;
        log("[updater] update available: v" + v);
        announce({v, false});
      }
    } while (sleep_interval());
  }

  // Unlike run_update_check, this stays quiet about errors and about finding nothing. The notice
  // is repeated each interval while a newer version is on offer.
  void run_package_update_notice() {
    do {
      auto prepared = prepare(config);
      if (!prepared) continue;
      auto outcome = check(*prepared);
      if (stopping) return;
      if (!outcome || !*outcome) continue;
      const std::string& v = (*outcome)->version.text;
      log("[updater] update v" + v + " available \u2014 update via your package manager");
      announce({v, true});
    } while (sleep_interval());
  }

  // The steps of an install after the request was accepted. `tray` prints
  // the lines of the tray install; the page command prints nothing.
  Result<Installed> install(bool tray) {
    auto prepared = prepare(config);
    if (!prepared) {
      if (tray) log("[updater] init failed: " + prepared.error());
      return std::unexpected(prepared.error());
    }
    // The manifest is fetched anew, so the version installed can be newer than the one announced.
    // failed_version is not consulted here: a user may retry an install that is no longer offered.
    auto outcome = check(*prepared);
    if (!outcome || !*outcome) {
      if (tray) log("[updater] no update found on re-check");
      if (!outcome) return std::unexpected(outcome.error());
      return fail("No update available");
    }
    if (!options.install_target) {
      if (tray) log("[updater] install failed: the path of the running program is unknown");
      return fail("the path of the running program is unknown");
    }
    auto done = install_release(**outcome, prepared->key, prepared->current, *options.install_target,
                                options.package_limits, stopping);
    if (!done) {
      // Only a failure of install_release is remembered. A failed fetch or an unknown path says
      // nothing about the version and must not stop later offers.
      note_failed_install((*outcome)->version);
      if (tray) log("[updater] install failed: " + done.error());
      return std::unexpected(done.error());
    }
    if (tray) log("[updater] installed, restarting");
    return Installed{*options.install_target};
  }

  // Starts an install on the install thread unless one runs or has run.
  // Returns the refusal text otherwise.
  std::optional<std::string> start_install(std::function<void(Result<Installed>)> finished, bool tray,
                                           const std::shared_ptr<State>& self) {
    if (package_managed) return std::string(kPackageManaged);
    std::lock_guard lock(mutex);
    if (stopping) return std::string("the updater is shutting down");
    if (installed) return std::string(kInstallDone);
    if (installing) return std::string(kInstallRunning);
    // The previous install thread has finished its work: it cleared
    // `installing` as its last step under this lock.
    if (install_thread.joinable()) finish_thread(install_thread);
    // Set before the thread starts, with the lock held until install_thread is assigned, so the
    // worker cannot clear the flag too early.
    installing = true;
    try {
      install_thread = std::thread([self, tray, finished = std::move(finished)] {
        auto result = self->install(tray);
        {
          std::lock_guard lock(self->mutex);
          self->installing = false;
          if (result) self->installed = true;
        }
        // Comes after the flags are updated and the lock is released, because finished may run
        // right here and call back into the updater, which takes the same mutex.
        if (finished) self->post([finished, result] { finished(result); });
      });
    } catch (const std::system_error& e) {
      installing = false;
      return std::string("cannot start the install: ") + e.what();
    }
    return std::nullopt;
  }
};

Updater::Updater(Config config, Callbacks callbacks, Options options) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->callbacks = std::move(callbacks);
  state_->options = std::move(options);
  state_->package_managed = state_->options.executable && is_package_managed(state_->options.executable->string());
}

Updater::~Updater() {
  std::thread check, install;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that sleep_interval cannot test stopping, miss this change and then
    // sleep through the notify.
    state_->stopping = true;
    check = std::move(state_->check_thread);
    install = std::move(state_->install_thread);
  }
  state_->wake.notify_all();
  // Joined only after the lock is released: a worker needs the mutex to finish, so waiting for it
  // inside the block above would deadlock.
  finish_thread(check);
  finish_thread(install);
}

bool Updater::package_managed() const { return state_->package_managed; }

void Updater::check_for_updates() {
  auto self = state_;
  std::lock_guard lock(self->mutex);
  if (self->check_started || self->stopping) return;
  self->check_started = true;
  if (self->package_managed) self->log("[updater] package manager install detected, skipping auto-updater");
  // Before any install of this process can start: an earlier one that was
  // killed may have left its download.
  if (!self->package_managed && self->options.install_target)
    for (const auto& name : remove_install_leftovers(*self->options.install_target))
      self->log("[updater] removed the download of an interrupted install: " + name);
  try {
    self->check_thread = std::thread([self] {
      if (self->package_managed)
        self->run_package_update_notice();
      else
        self->run_update_check();
    });
  } catch (const std::system_error& e) {
    self->log(std::string("[updater] init failed: cannot start the update check: ") + e.what());
  }
}

void Updater::install_from_tray() {
  auto self = state_;
  self->log("[updater] user triggered install");
  std::function<void(Result<Installed>)> finished;
  if (self->callbacks.on_restart) {
    auto on_restart = self->callbacks.on_restart;
    // Only success leads to a restart; a failure has already been logged by install.
    finished = [on_restart](const Result<Installed>& r) {
      if (r) on_restart(*r);
    };
  }
  if (auto refused = self->start_install(std::move(finished), true, self))
    self->log("[updater] install refused: " + *refused);
}

void Updater::install_update(std::function<void(Result<Installed>)> done) {
  auto self = state_;
  // done is passed as a copy because the refusal branch still needs it. A refusal arrives through
  // the same callback as a result, so the caller handles both in one place.
  auto refused = self->start_install(done, false, self);
  if (refused && done) self->post([done, text = *refused] { done(fail(text)); });
}

}  // namespace vantorel::updater
