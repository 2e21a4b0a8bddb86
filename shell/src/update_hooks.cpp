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

std::unique_ptr<UpdateHooks> make_update_hooks() { return std::make_unique<NoUpdater>(); }

}  // namespace vantorel::shell
