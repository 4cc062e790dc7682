/*
 * Shows the log list of the shared log manager and edits its settings. Each frame draws the
 * options, passes changed level and maximum values to the manager, then walks the entries and
 * prints those that pass the level and text filters. The level and the maximum belong to the
 * manager and are read back, while the display options and the filter text live in the window.
 */
#include "ui_subsystem/sim_log_window.h"

#include <cstring>
#include <string>

#include <imgui_internal.h>

#include "logs/sim_log.h"
#include "logs/sim_logs_manager.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

namespace {

// The level-table index of a filter mask: its most severe bit.
int levelIndex(std::uint64_t filter) {
  if ((filter & kSeverityError) != 0) {
    return 3;
  }
  if ((filter & kSeverityWarning) != 0) {
    return 2;
  }
  if ((filter & kSeverityInfo) != 0) {
    return 1;
  }
  return 0;
}

// Tests the most severe bit first, as levelIndex does, so an entry with several bits takes the
// colour of the worst one.
ImVec4 severityColour(std::uint64_t severity) {
  if ((severity & kSeverityError) != 0) {
    return ImGui::StyleColors::GetErrorActive();
  }
  if ((severity & kSeverityWarning) != 0) {
    return ImGui::StyleColors::GetWarningActive();
  }
  if ((severity & kSeverityInfo) != 0) {
    return ImGui::StyleColors::GetForeground();
  }
  return ImGui::StyleColors::GetPrimaryColorActive();
}

}  // namespace

LogWindow::LogWindow()
    : IWindow(WINDOW_ID, "Logs", "Console logs", ImGui::StyleIcons::Log, sim_ui_constants::LOG_WINDOW_PRIORITY, 0, 0) {}

void LogWindow::render(const std::shared_ptr<XrSessionData>& /*session*/, const XrFrameEndInfo* /*frameEndInfo*/) {
  LogsManager* logs = LogsService::instance();

  ImGui::Checkbox("Auto-scroll", &autoScroll_);
  ImGui::SameLine(0.0f, -1.0f);
  if (ImGui::Button("Clear Logs")) {
    // Runs before the entries are walked below, so the list is emptied before this frame draws it.
    logs->clear();
  }
  ImGui::SameLine(0.0f, -1.0f);
  ImGui::Checkbox("Wrap", &wrap_);
  ImGui::SameLine(0.0f, -1.0f);
  ImGui::Checkbox("Show Path", &showPath_);
  ImGui::SameLine(0.0f, -1.0f);
  ImGui::Checkbox("Show Time", &showTime_);
  ImGui::SameLine(0.0f, -1.0f);
  ImGui::Checkbox("Show Buttons", &showButtons_);
  ImGui::Separator();

  const int previousLevel = levelIndex(logs->getLogLevelFilter());
  int level = previousLevel;
  if (ImGui::BeginCombo("LogFilter", logLevelNames[static_cast<std::size_t>(level)])) {
    for (int i = 0; i < static_cast<int>(logLevelNames.size()); ++i) {
      if (ImGui::Selectable(logLevelNames[static_cast<std::size_t>(i)], i == level)) {
        level = i;
      }
    }
    ImGui::EndCombo();
  }
  if (level != previousLevel) {
    // Stores the one bit of the chosen level, replacing the whole mask; picking ERROR stores
    // 0x1000.
    logs->setLogLevelFilter(logLevelValues[static_cast<std::size_t>(level)]);
  }

  // The maximum changes when an edit ends (Enter, focus lost or a step
  // button), so the digits typed on the way to a larger number never trim the
  // list. While the user types, the field keeps the typed value.
  // (Looked up without keeping the field alive: ImGui would then not see it
  // as the group's active item.)
  const ImGuiID maxLogsTextId = ImGui::GetCurrentWindow()->GetIDNoKeepAlive("Max Logs");
  if (ImGui::GetActiveID() != maxLogsTextId) {
    maxLogsInput_ = logs->getMaxLogs();
  }
  const bool changed = ImGui::InputInt("Max Logs", &maxLogsInput_, 1, 100);
  const bool typing = ImGui::GetActiveID() == maxLogsTextId;
  // Typing 250 reports changes at 2, 25 and 250, all held back until the edit ends; a step button
  // never makes the text field active, so it applies at once.
  if ((changed && !typing) || ImGui::IsItemDeactivatedAfterEdit()) {
    // Zero and negative input become 1.
    maxLogsInput_ = maxLogsInput_ < 1 ? 1 : maxLogsInput_;
    if (maxLogsInput_ != logs->getMaxLogs()) {
      logs->setMaxLogs(maxLogsInput_);
    }
  }

  ImGui::InputText("Filter", filterText_, sizeof(filterText_), 0);
  ImGui::Separator();

  if (wrap_) {
    ImGui::BeginChild("LogRegion", ImVec2(0.0f, 0.0f), false, 0);
  } else {
    ImGui::BeginChild("LogRegion", ImVec2(0.0f, 0.0f), true, ImGuiWindowFlags_HorizontalScrollbar);
  }
  logs->setLogFilterText(filterText_);
  const std::uint64_t levelBit = logLevelValues[static_cast<std::size_t>(level)];
  logs->forEach([&](const LogEntry& entry, std::int32_t index) {
    // The level is matched exactly, not as a minimum: with WARNING chosen, an entry that carries
    // only the error bit is hidden.
    if ((entry.messageSeverity & levelBit) == 0) {
      return;
    }
    // Case-sensitive search in the message alone, not in the time or path. Empty text lets
    // everything through.
    if (filterText_[0] != '\0' && entry.message.find(filterText_) == std::string::npos) {
      return;
    }
    // Both early returns come before this push, which keeps it balanced with the pop below.
    ImGui::PushStyleColor(ImGuiCol_Text, severityColour(entry.messageSeverity));
    char line[kLogLineBufferSize] = {};
    combineMessage(entry.time, entry.messageSeverity, entry.message.c_str(),
                   showPath_ ? entry.file.c_str() : nullptr, entry.line, line, sizeof(line), false, showTime_, false);
    if (wrap_) {
      // The line goes through "%s" because a logged percent sign must not be read as a format.
      ImGui::TextWrapped("%s", line);
    } else {
      ImGui::Text("%s", line);
    }
    ImGui::PopStyleColor();
    if (showButtons_) {
      ImGui::SameLine();
      // ImGui hides what follows "##" but uses it for the ID, so equal labels stay distinct
      // buttons.
      const std::string label = "Click to copy##" + std::to_string(index);
      if (ImGui::Button(label.c_str())) {
        // Copies the bare message, without the time or path shown in the line.
        ImGui::SetClipboardText(entry.message.c_str());
      }
    }
  });
  // Follows new entries only while the view is already at the bottom, so scrolling up holds the
  // position. It must run before EndChild, as it acts on the current child window.
  if (autoScroll_ && ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) {
    ImGui::SetScrollHereY(1.0f);
  }
  // Needed whatever BeginChild returned, or ImGui's window stack would be unbalanced.
  ImGui::EndChild();
}

}  // namespace tessaly
