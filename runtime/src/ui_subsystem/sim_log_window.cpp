#include "ui_subsystem/sim_log_window.h"

#include "logs/sim_logs_manager.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

LogWindow::LogWindow()
    : IWindow(WINDOW_ID, "Logs", "Console logs", ImGui::StyleIcons::Log, sim_ui_constants::LOG_WINDOW_PRIORITY, 0, 0) {}

void LogWindow::render(const std::shared_ptr<XrSessionData>& /*session*/, const XrFrameEndInfo* /*frameEndInfo*/) {
  LogsService::instance()->forEach([](const LogEntry& entry, std::int32_t /*index*/) {
    ImGui::TextUnformatted(entry.message.c_str());
  });
}

}  // namespace tessaly
