/*
 * Brings up ImGui for a desktop window and takes it down again. configureWindow creates the
 * context, attaches the window placement before any frame starts, points ImGui at the layout file,
 * scales the style and ends in buildFonts, which fills the kFonts table. destroyWindow ends the
 * context, and its shutdown hook makes the placement let go of it.
 */
#include "ui_subsystem/sim_window_subsystem.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "logs/sim_log.h"
#include "sim_configuration_registry.h"
#include "ui_subsystem/sim_ui_assets.h"
#include "ui_subsystem/sim_ui_icons.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

namespace {

// Adds one font from memory; with `withIcons` the icon glyphs are merged in.
ImFont* buildFont(void* data, unsigned long size, float pixelSize, bool withIcons) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // embedded data, never freed
  config.MergeMode = false;
  ImFont* font = io.Fonts->AddFontFromMemoryTTF(data, static_cast<int>(size), pixelSize, &config);
  if (font != nullptr && withIcons) {
    ui_icons::addIconGlyphs(io.Fonts, font, pixelSize);
  }
  return font;
}

// Writes the default layout file; failures are logged and start-up goes on.
void writeDefaultLayout(const std::string& path) {
  std::error_code ec;
  // The error code overload does not throw; a folder that could not be made shows up as the failed
  // fopen below.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    SIM_LOG(Error, "Failed to create the default ImGui layout file %s", path.c_str());
    return;
  }
  const std::size_t written = std::fwrite(ui_assets::default_layout, 1, ui_assets::default_layout_size, file);
  if (written != ui_assets::default_layout_size) {
    SIM_LOG(Error, "Wrote %zu of %zu bytes of the default ImGui layout file %s", written,
            ui_assets::default_layout_size, path.c_str());
  }
  // fclose flushes what is still buffered, so a failed write may be reported only here.
  if (std::fclose(file) != 0) {
    SIM_LOG(Error, "Failed to close the default ImGui layout file %s", path.c_str());
  }
}

}  // namespace

IWindowSubsystem::IWindowSubsystem() : savedStyle_(std::make_unique<ImGuiStyle>()) {}

IWindowSubsystem::~IWindowSubsystem() = default;

bool IWindowSubsystem::configureWindow(float dpiScale) {
  if (!ImGui::DebugCheckVersionAndDataLayout(IMGUI_VERSION, sizeof(ImGuiIO), sizeof(ImGuiStyle), sizeof(ImVec2),
                                             sizeof(ImVec4), sizeof(ImDrawVert), sizeof(ImDrawIdx))) {
    return false;
  }
  ImGui::CreateContext();
  placement_.attach(ImGui::GetCurrentContext());
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigWindowsMoveFromTitleBarOnly = true;

  imguiLayoutPath_ = (std::filesystem::path(ConfigurationRegistry::instance()->getPersistDir()) / kImGuiLayoutFileName).string();
  // ImGui keeps this pointer without copying the text, so the path lives in a member. The file is
  // read at the first NewFrame, which is why a default written below still takes effect.
  io.IniFilename = imguiLayoutPath_.c_str();
  SIM_LOG(Info, "Loading imgui.ini from: %s", imguiLayoutPath_.c_str());
  if (std::FILE* existing = std::fopen(imguiLayoutPath_.c_str(), "rb")) {
    std::fclose(existing);
  } else {
    writeDefaultLayout(imguiLayoutPath_);
  }

  *savedStyle_ = ImGui::GetStyle();
  if (dpiScale != dpiScale_) {
    dpiScale_ = dpiScale;
    // ScaleAllSizes multiplies the sizes it finds, so it works on a copy and savedStyle_ keeps the
    // unscaled ones.
    ImGuiStyle scaled = *savedStyle_;
    scaled.ScaleAllSizes(dpiScale);
    ImGui::GetStyle() = scaled;
    if (fontChangedCallback_) {
      fontChangedCallback_();
    }
  }
  buildFonts();
  return true;
}

void IWindowSubsystem::destroyWindow() {
  // ImGui saves the layout file while it shuts down, so imguiLayoutPath_ must still be alive here.
  if (ImGui::GetCurrentContext() != nullptr) {
    ImGui::DestroyContext();
  }
}

void IWindowSubsystem::buildFonts() const {
  ImGuiIO& io = ImGui::GetIO();
  // Clear frees the earlier fonts; the pointers in kFonts dangle until they are set again below.
  io.Fonts->Clear();
  // At a scale of 1.5 the two sizes are 27 and 24 pixels.
  const float regular = 18.0f * dpiScale_;
  const float small = 16.0f * dpiScale_;
  auto* fontData = const_cast<unsigned char*>(ui_assets::font);
  auto* boldData = const_cast<unsigned char*>(ui_assets::font_bold);
  ImGui::kFonts[0] = buildFont(fontData, ui_assets::font_size, regular, true);
  ImGui::kFonts[1] = buildFont(fontData, ui_assets::font_size, small, true);
  ImGui::kFonts[2] = buildFont(boldData, ui_assets::font_bold_size, regular, false);
  io.Fonts->Build();
  // Has to follow Build, which gives the atlas its glyph rectangles and pixels.
  ui_icons::paintIconGlyphs(io.Fonts);
}

}  // namespace tessaly
