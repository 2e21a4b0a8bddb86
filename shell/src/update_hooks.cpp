#include "update_hooks.hpp"

#include <mutex>

#include "main_thread.hpp"
#include "updater/updater.hpp"

namespace vantorel::shell {

namespace {

UpdateEntry entry_of(const updater::TrayEntry& e) { return {e.id, e.label, e.enabled}; }

// The signed updater of this build. It is made at the first hook call,
// with the sink it answers through: the shell's App, which lives until the
// process ends. Its callbacks run on the main thread.
class SignedUpdater final : public UpdateHooks {
public:
  void start_checks(UpdateSink& sink) override { of(sink).check_for_updates(); }
  void install_from_tray(UpdateSink& sink) override { of(sink).install_from_tray(); }
  void install(UpdateSink& sink, std::function<void(std::string)> done) override {
    of(sink).install_update([&sink, done = std::move(done)](updater::Result<updater::Installed> r) {
      if (r)
        sink.restart();
      else
        done(r.error());
    });
  }

private:
  updater::Updater& of(UpdateSink& sink) {
    std::call_once(made_, [&] {
      updater::Callbacks cb;
      cb.post = [](std::function<void()> fn) { run_on_main(std::move(fn)); };
      cb.log = [&sink](const std::string& line) { sink.log_line(line); };
      cb.on_update_available = [&sink](const updater::Announcement& a) {
        sink.emit_event(a.event_name(), a.version);
        sink.show_update_entry(entry_of(a.tray_entry()));
      };
      cb.on_restart = [&sink](const updater::Installed&) { sink.restart(); };
      updater_ = std::make_unique<updater::Updater>(updater::build_config(), std::move(cb));
    });
    return *updater_;
  }

  std::once_flag made_;
  std::unique_ptr<updater::Updater> updater_;
};

}  // namespace

UpdateEntry installable_update_entry(const std::string& version) {
  return entry_of(updater::Announcement{version, false}.tray_entry());
}

UpdateEntry package_update_notice(const std::string& version) {
  return entry_of(updater::Announcement{version, true}.tray_entry());
}

std::unique_ptr<UpdateHooks> make_update_hooks() { return std::make_unique<SignedUpdater>(); }

}  // namespace vantorel::shell
