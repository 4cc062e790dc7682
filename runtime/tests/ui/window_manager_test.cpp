// The window manager and its layout file "ui.json", on real files in the
// persistent-data folder of a temporary HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../input/input_test_support.h"
#include "sim_configuration_registry.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// Counts the open and close callbacks, so a test can tell a window that was shown once from one
// whose visible flag is merely set. The id doubles as the second constructor argument.
class CountingWindow : public IWindow {
 public:
  CountingWindow(const char* id, int priority) : IWindow(id, id, "a window", "", priority, 0, 0) {}
  void onOpen() override { ++opened; }
  void onClose() override { ++closed; }
  int opened = 0;
  int closed = 0;
};

// Gives the section tests a name and a priority to sort by; rendering is empty because no frame is
// drawn here.
class NamedSection : public IWindowSection {
 public:
  NamedSection(const char* name, int priority) : IWindowSection(name, priority, false) {}
  void render(const std::shared_ptr<XrSessionData>&, const XrFrameEndInfo*) override {}
};

// Each test gets its own manager, but the configuration registry is a singleton shared by all of
// them. Whenever "ui.json" changes behind the registry's back, reload() has to follow, or the
// manager would work from the document cached earlier.
class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = fs::path(ConfigurationRegistry::instance()->getPersistDir()) / "ui.json";
    // An output file stream doesn't create missing folders, so write() depends on this.
    fs::create_directories(file_.parent_path());
    fs::remove(file_);
    reload();
  }
  // Leaves neither the file nor its cached content to the next test in the process.
  void TearDown() override {
    fs::remove(file_);
    reload();
  }
  void write(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before reload() reads it.
    std::ofstream(file_) << text;
    reload();
  }
  void reload() { ConfigurationRegistry::instance()->getPersistJson(WindowManager::FILE_NAME, ConfigurationCacheBehavior::Reload); }
  // Parses the file on disk and not the registry's copy, so the checks see what was really
  // written. A missing or malformed file makes the parse throw, which fails the test.
  nlohmann::json stored() const {
    std::ifstream in(file_);
    return nlohmann::json::parse(in);
  }
  // Only for windows the manager must accept; tests of refused windows call addWindow()
  // themselves.
  std::shared_ptr<CountingWindow> add(const char* id, int priority) {
    auto window = std::make_shared<CountingWindow>(id, priority);
    EXPECT_TRUE(manager_.addWindow(window));
    return window;
  }

  fs::path file_;
  WindowManager manager_;
  test::LogCapture logs_;
};

TEST_F(WindowManagerTest, FirstStartWritesTheDefaultLayout) {
  auto settings = add("settings", 8000);
  auto inputs = add("device_input", 7000);
  auto graphics = add("graphics_details", 5000);
  auto capture = add("session_capture", 4000);
  auto about = add("about", 1000);
  auto log = add("log", 3000);
  auto mr = add("mixed_reality", 6000);
  auto other = add("something_else", 10);
  ASSERT_TRUE(fs::exists(file_));
  for (const auto& w : {settings, inputs, graphics, capture}) {
    EXPECT_TRUE(w->isVisible()) << w->id();
    EXPECT_EQ(w->opened, 1) << "restored visible: opened once";
  }
  for (const auto& w : {about, log, mr, other}) {
    EXPECT_FALSE(w->isVisible()) << w->id();
    EXPECT_EQ(w->opened, 0);
  }
  // The default layout names twelve ids, more than the eight windows added above.
  EXPECT_EQ(stored()["visible"].size(), 12u);
  for (const auto& message : logs_.messages()) {
    EXPECT_EQ(message.find("doesn't exist"), std::string::npos) << "no shipped layout is not an error: " << message;
  }

  // Differs from the default on purpose: the saved file must carry the current state, and its
  // entries shrink from twelve to the eight registered windows.
  about->setVisible(true);
  manager_.persistLayout();
  const nlohmann::json visible = stored()["visible"];
  EXPECT_EQ(visible.size(), 8u) << "exactly the registered windows: " << visible.dump();
  EXPECT_EQ(visible["about"], true);
  EXPECT_EQ(visible["log"], false);
  EXPECT_FALSE(visible.contains("plugin"));
  EXPECT_FALSE(visible.contains("telemetry"));
}

TEST_F(WindowManagerTest, EmptyVisibleObjectKeepsEverythingHidden) {
  write(R"({"visible": {}, "menu_expanded": false})");
  auto settings = add("settings", 8000);
  EXPECT_FALSE(settings->isVisible());
  EXPECT_FALSE(manager_.isMenuExpanded());
  EXPECT_EQ(stored()["visible"].size(), 0u) << "no default written over a non-empty document";
}

TEST_F(WindowManagerTest, DocumentWithoutVisibleKeepsEverythingHidden) {
  write(R"({"menu_expanded": true})");
  auto settings = add("settings", 8000);
  EXPECT_FALSE(settings->isVisible());
  EXPECT_TRUE(manager_.isMenuExpanded());
  // Adding a window reads the layout without putting the missing key into the file.
  EXPECT_FALSE(stored().contains("visible"));
}

TEST_F(WindowManagerTest, NonBooleanVisibilityIsIgnoredWithAWarning) {
  // The valid "log" entry shows that one bad value doesn't spoil its neighbours.
  write(R"({"visible": {"settings": "yes", "log": true}})");
  auto settings = std::make_shared<CountingWindow>("settings", 8000);
  EXPECT_TRUE(manager_.addWindow(settings)) << "a hand-edited entry must not fail the session";
  EXPECT_FALSE(settings->isVisible());
  EXPECT_EQ(manager_.getWindowById("settings"), settings);
  auto log = add("log", 3000);
  EXPECT_TRUE(log->isVisible());
  bool warned = false;
  for (const auto& message : logs_.messages()) {
    // The quotes are part of the search, so the warning must name the id in quoted form.
    warned = warned || message.find("\"settings\"") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(WindowManagerTest, DuplicatesAreRefused) {
  // Both ids are marked visible, so a refused window that took its state from the layout would be
  // caught being shown.
  write(R"({"visible": {"a": true, "b": true}})");
  add("a", 10);
  auto sameId = std::make_shared<CountingWindow>("a", 20);
  EXPECT_FALSE(manager_.addWindow(sameId));
  EXPECT_TRUE(logs_.contains("inserted duplicated window id=a"));
  // The id is new here and only priority 10 collides with "a"; the case before had the same id
  // with a free priority.
  auto samePriority = std::make_shared<CountingWindow>("b", 10);
  EXPECT_FALSE(manager_.addWindow(samePriority));
  EXPECT_TRUE(logs_.contains("inserted duplicated window b with priority 10"));
  EXPECT_FALSE(samePriority->isVisible()) << "a refused window is not shown";
  EXPECT_EQ(manager_.getWindowById("b"), nullptr);
}

TEST_F(WindowManagerTest, ForEachOrdersByPriority) {
  write(R"({"visible": {}})");
  // Added as -1000, 8000, 1000, an order that matches neither direction, so insertion order can't
  // pass for sorting.
  add("low", -1000);
  add("high", 8000);
  add("mid", 1000);
  std::vector<std::string> order;
  manager_.forEach([&](const std::shared_ptr<IWindow>& w) { order.push_back(w->id()); }, true);
  EXPECT_EQ(order, (std::vector<std::string>{"high", "mid", "low"}));
  order.clear();
  manager_.forEach([&](const std::shared_ptr<IWindow>& w) { order.push_back(w->id()); }, false);
  EXPECT_EQ(order, (std::vector<std::string>{"low", "mid", "high"}));
  manager_.clearWindows();
  EXPECT_EQ(manager_.getWindowById("mid"), nullptr);
}

TEST_F(WindowManagerTest, SectionsSortByDescendingPriority) {
  auto ten = std::make_shared<NamedSection>("ten", 10);
  manager_.registerSectionToWindow("settings", ten);
  manager_.registerSectionToWindow("settings", std::make_shared<NamedSection>("fifty", 50));
  manager_.registerSectionToWindow("settings", std::make_shared<NamedSection>("twenty", 20));
  auto list = manager_.getSectionsByWindowId("settings");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]->name(), "fifty");
  EXPECT_EQ((*list)[1]->name(), "twenty");
  EXPECT_EQ((*list)[2]->name(), "ten");
  EXPECT_EQ(ten->windowId(), "settings");
  EXPECT_EQ(manager_.getSectionsByWindowId("about"), nullptr);
  // Clearing empties the very list handed out above, and a later lookup gives null, not an empty
  // list.
  manager_.clearSections();
  EXPECT_TRUE(list->empty()) << "a list fetched earlier is emptied too";
  EXPECT_EQ(manager_.getSectionsByWindowId("settings"), nullptr);
}

TEST_F(WindowManagerTest, MenuExpandedState) {
  EXPECT_TRUE(manager_.isMenuExpanded());
  write(R"({"menu_expanded": "no"})");
  EXPECT_TRUE(manager_.isMenuExpanded()) << "a string reads as expanded";
  // Stored at once: the file changes without a call to persistLayout().
  manager_.setMenuExpanded(false);
  EXPECT_FALSE(manager_.isMenuExpanded());
  EXPECT_EQ(stored()["menu_expanded"], false);
}

}  // namespace
}  // namespace tessaly
