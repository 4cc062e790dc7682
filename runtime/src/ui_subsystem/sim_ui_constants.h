#pragma once

// One named priority per tool window and section: windows are drawn and listed
// in the main menu by priority; sections are ordered inside their window.

namespace tessaly::sim_ui_constants {

inline constexpr int SETTINGS_WINDOW_PRIORITY = 8000;
inline constexpr int INPUT_DATA_WINDOW_PRIORITY = 7000;
inline constexpr int MR_WINDOW_PRIORITY = 6000;
inline constexpr int GRAPHICS_DETAILS_WINDOW_PRIORITY = 5000;
inline constexpr int SESSION_CAPTURE_WINDOW_PRIORITY = 4000;
inline constexpr int LOG_WINDOW_PRIORITY = 3000;
inline constexpr int ABOUT_WINDOW_PRIORITY = 1000;

// Settings window.
inline constexpr int TELEMETRY_CONSENT_WINDOW_SECTION_PRIORITY = 60;
inline constexpr int DEVICE_WINDOW_SECTION_PRIORITY = 50;
inline constexpr int DATA_FORWARDING_WINDOW_SECTION_PRIORITY = 40;
inline constexpr int EXPERIMENTAL_WINDOW_SECTION_PRIORITY = 20;
inline constexpr int THEME_WINDOW_SECTION_PRIORITY = 10;
// Mixed Reality window.
inline constexpr int KQZ_WINDOW_SECTION_PRIORITY = 20;
inline constexpr int SPATIAL_ENTITIES_WINDOW_SECTION_PRIORITY = 10;
// Record & Replay window.
inline constexpr int SESSION_CAPTURE_WINDOW_SECTION_PRIORITY = 90;
// About window.
inline constexpr int ABOUT_WINDOW_SYSTEM_PATH_PRIORITY = 90;
inline constexpr int ABOUT_WINDOW_EXTENSIONS_CONFIGS_PROFILES_PRIORITY = 80;
inline constexpr int ABOUT_WINDOW_VERSION = 70;

// Web pages the tool UI opens in the user's browser.
inline constexpr const char* DOCUMENTATION_URL = "https://docs.tessaly.dev/";
inline constexpr const char* WELCOME_PAGE_URL = "https://docs.tessaly.dev/getting-started/";
inline constexpr const char* RELEASE_NOTES_URL = "https://docs.tessaly.dev/release-notes/";

}  // namespace tessaly::sim_ui_constants
