#include "update_hooks.hpp"

#include "diag.hpp"

namespace vantorel::shell {

namespace {

constexpr const char* kNoUpdater = "the updater is not available in this build";

class NoUpdater final : public UpdateHooks {
public:
  void start_checks(UpdateSink&) override {}
  void install_from_tray(UpdateSink&) override {
    diag("[updater] user triggered install");
    diag(std::string("[updater] install failed: ") + kNoUpdater);
  }
  void install(UpdateSink&, std::function<void(std::string)> done) override { done(kNoUpdater); }
};

}  // namespace

UpdateEntry installable_update_entry(const std::string& version) {
  return {"install_update", "Update available (v" + version + ")", true};
}

UpdateEntry package_update_notice(const std::string& version) {
  return {"pkg_update_notice", "v" + version + " available (update via package manager)", false};
}

std::unique_ptr<UpdateHooks> make_update_hooks() { return std::make_unique<NoUpdater>(); }

}  // namespace vantorel::shell
