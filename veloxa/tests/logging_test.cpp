// Levels, category names, the category tree, the database's configuration,
// handler factories, formatters and logging statements.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veloxa/Format.h>
#include <veloxa/logging/AsyncFileWriter.h>
#include <veloxa/logging/CustomLogFormatter.h>
#include <veloxa/logging/GlogStyleFormatter.h>
#include <veloxa/logging/ImmediateFileWriter.h>
#include <veloxa/logging/LogCategory.h>
#include <veloxa/logging/LogHandler.h>
#include <veloxa/logging/LogHandlerFactory.h>
#include <veloxa/logging/LogMessage.h>
#include <veloxa/logging/LogName.h>
#include <veloxa/logging/LogStreamProcessor.h>
#include <veloxa/logging/LoggerDB.h>
#include <veloxa/logging/RateLimiter.h>
#include <veloxa/logging/StandardLogHandler.h>
#include <veloxa/logging/StreamHandlerFactory.h>
#include <veloxa/system/ThreadName.h>

namespace veloxa {
namespace {

// Records what reaches it: the message text and the category it hangs on.
class RecordingHandler : public LogHandler {
 public:
  // Holds copies, so an entry stays readable after the message, often a temporary in these tests,
  // is gone.
  struct Entry {
    std::string text;
    std::string handlerCategory;
    LogLevel level;
  };
  // The default type equals the default type of RecordingFactory, so directly built handlers and
  // created ones carry the same type name.
  explicit RecordingHandler(LogHandlerConfig config = LogHandlerConfig("recording"))
      : config_(std::move(config)) {}
  void handleMessage(const LogMessage& message, const LogCategory* handlerCategory) override {
    // Guards entries_ against concurrent calls. entries() takes the same lock and returns a copy,
    // so a caller can walk the result without holding it.
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({message.messageText(), handlerCategory->getName(), message.getLevel()});
  }
  void flush() override { ++flushes; }
  LogHandlerConfig getConfig() const override { return config_; }
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Atomic because flush() increments it without taking the mutex.
  std::atomic<int> flushes{0};

 private:
  LogHandlerConfig config_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class ThrowingHandler : public RecordingHandler {
 public:
  // Throws before anything is recorded, so the inherited entries stay empty for this handler.
  void handleMessage(const LogMessage&, const LogCategory*) override {
    throw std::runtime_error("handler broke");
  }
};

class RecordingFactory : public LogHandlerFactory {
 public:
  explicit RecordingFactory(std::string type = "recording") : type_(std::move(type)) {}
  StringPiece getType() const override { return type_; }
  std::shared_ptr<LogHandler> createHandler(const Options& options) override {
    // The mere presence of "fail" triggers the error, whatever its value. It comes before the
    // increment, so created counts only handlers that were really made.
    if (options.count("fail")) throw std::runtime_error("refused");
    ++created;
    // The options go into the handler's config unchanged, which lets a test see through
    // getConfig() what the database passed in.
    return std::make_shared<RecordingHandler>(LogHandlerConfig(type_, options));
  }
  int created = 0;

 private:
  std::string type_;
};

// Returns a marker text when nothing is thrown, so a missing exception shows up as a plain string
// mismatch. Exceptions not derived from std::exception pass through to the caller.
std::string exceptionText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "<no exception>";
}

// ---------------------------------------------------------------- levels

TEST(LogLevels, ParsesNamesNumbersAndFamilies) {
  // Numbered names count down from the top of their band: dbgN is 1999 - N, so dbg0 is 1999 and
  // dbg999 is 1000; infoN is 2999 - N, so info5 is 2994. Letter case, outer spaces and the
  // "LogLevel::" or "LogLevel(...)" wrapping make no difference. The last row is the largest value
  // that fits in 32 bits.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"WARNING", 3000}, {"Warn", 3000},     {"LogLevel::warn", 3000},
      {"loglevel(warning)", 3000},           {"LogLevel(3000)", 3000},
      {"ERR", 4000},     {"error", 4000},    {"MAX_LEVEL", 0x7fffffff},
      {"max", 0x7fffffff}, {"fatal", 0x7fffffff}, {"dfatal", 0x7ffffffe},
      {"critical", 5000}, {"none", 1},       {"uninitialized", 0},
      {"debug", 1000},   {"dbg", 1000},      {"info", 2000},
      {"dbg0", 1999},    {"dbg999", 1000},   {"info5", 2994},
      {"info 5", 2994},  {"1234", 1234},     {" 1234 ", 1234},
      {"4294967295", 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUnderlying(stringToLogLevel(c.first)), c.second) << c.first;
  }
}

TEST(LogLevels, RejectsBadNamesWithTheCallersText) {
  // dbg1000 would give 999 and info1000 would give 1999, both below their bands, so 999 is the
  // largest suffix. The alias "debug" takes no number, and 4294967296 is one more than 32 bits
  // hold. Messages quote the input as written, so "DBG1000" keeps its capitals although names are
  // matched without regard to case.
  const std::pair<const char*, const char*> cases[] = {
      {"12x", "invalid logger level: 12x"},
      {"DBG1000", "invalid dbg logger level: DBG1000"},
      {"dbg-1", "invalid dbg logger level: dbg-1"},
      {"info1000", "invalid info logger level: info1000"},
      {"debug5", "invalid logger level: debug5"},
      {"4294967296", "invalid logger level: 4294967296"},
      {"", "invalid logger level: "},
  };
  for (const auto& c : cases) {
    try {
      stringToLogLevel(c.first);
      ADD_FAILURE() << c.first << " parsed";
    } catch (const std::range_error& ex) {
      EXPECT_EQ(std::string(ex.what()), c.second);
    }
  }
}

// ----------------------------------------------------------------- names

TEST(LogNames, CanonicalFormHashAndCompareAgree) {
  // Dots, slashes and backslashes all separate components. Runs of them collapse to one dot, and
  // those at either end vanish: "/foo//bar\baz." becomes "foo.bar.baz", while "///" becomes the
  // empty root name. Letter case is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"..a..b..", "a.b"},   {"A.B", "A.B"},        {"/foo//bar\\baz.", "foo.bar.baz"},
      {"", ""},              {".", ""},             {"///", ""},
      {"a", "a"},            {"dir/sub/File.cpp", "dir.sub.File.cpp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogName::canonicalize(c.first), c.second) << c.first;
    // Names that compare equal must hash equally, or a hashed lookup would miss a category when it
    // is asked for in another spelling.
    EXPECT_EQ(LogName::hash(c.first), LogName::hash(c.second)) << c.first;
    EXPECT_EQ(LogName::cmp(c.first, c.second), 0) << c.first;
  }
  EXPECT_EQ(LogName::hash(""), 5381u);
  EXPECT_EQ(LogName::cmp("a/b", "a..b"), 0);
  EXPECT_NE(LogName::cmp("a.b", "a.c"), 0);
  // Here "a.b" is a prefix of the text but not of the components, so the two names are different.
  EXPECT_NE(LogName::cmp("a.b", "a.bc"), 0);
  EXPECT_NE(LogName::cmp("a", "A"), 0);
  // The order is consistent: antisymmetric, prefix first.
  EXPECT_LT(LogName::cmp("a", "a.b"), 0);
  EXPECT_GT(LogName::cmp("a.b", "a"), 0);
}

TEST(LogNames, ParentIsAPrefixOfTheInput) {
  // The result is cut from the input and not rewritten, so "x/y\z" gives "x/y" with its slash.
  // Trailing separators are skipped before the last component is removed, which makes the parent
  // of "a.b..." "a" and not "a.b". A single component has the empty name as its parent.
  const std::pair<const char*, const char*> cases[] = {
      {"a.b.c", "a.b"}, {"a//b", "a"}, {".a", ""}, {"a.b...", "a"},
      {"a", ""},        {"", ""},      {"x/y\\z", "x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogName::getParent(c.first).str(), c.second) << c.first;
}

// ------------------------------------------------------------ categories

TEST(LogCategories, DatabaseCreatesAncestorsAndFindsAnyWrittenForm) {
  LoggerDB db;
  LogCategory* abc = db.getCategory("a.b.c");
  // getCategoryOrNull does not create anything, so a non-null result proves that asking for
  // "a.b.c" already made its parent.
  LogCategory* ab = db.getCategoryOrNull("a.b");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(abc->getParent(), ab);
  EXPECT_EQ(ab->getParent(), db.getCategoryOrNull("a"));
  EXPECT_EQ(db.getCategory("a/b"), ab);
  EXPECT_EQ(db.getCategory("//a\\b.c."), abc);
  EXPECT_EQ(db.getCategory(""), db.getCategory("."));
  // The root is reached by the empty name and is the end of the chain, marked by a null parent.
  EXPECT_EQ(db.getCategory("")->getParent(), nullptr);
  EXPECT_EQ(abc->getName(), "a.b.c");
}

TEST(LogCategories, EffectiveLevelFollowsTheInheritBit) {
  LoggerDB db;
  LogCategory* root = db.getCategory("");
  LogCategory* child = db.getCategory("child");
  LogCategory* grandchild = db.getCategory("child.grand");
  // Rows build on each other: each one changes a single category and keeps the state left by the
  // rows before it, so their order matters.
  struct Step {
    LogCategory* target;
    std::uint32_t level;
    bool inherit;
    std::uint32_t childEffective;
    std::uint32_t grandEffective;
  };
  // No level has been set yet, so this is the root's default of 2000 passed down.
  EXPECT_EQ(toUnderlying(child->getEffectiveLevel()), 2000u);
  // With the inherit bit set, the effective level is the lower of the category's own level and its
  // parent's effective level; without it, the own level alone counts. A child at 5000 under a root
  // at 3000 therefore gets 3000 when inheriting and 5000 when not. In the last row the level is
  // capped at 0x7fffffff, and the grandchild keeps its own 4000 as the lower of the two.
  const Step steps[] = {
      {root, 3000, false, 3000, 3000},
      {child, 1000, true, 1000, 1000},
      {child, 5000, true, 3000, 3000},
      {child, 5000, false, 5000, 5000},
      {root, 1000, false, 5000, 5000},  // the child no longer follows
      {grandchild, 4000, true, 5000, 4000},
      {child, 0, false, 1, 1},           // 0 is clamped to 1
      {child, 0x80000005, false, 0x7fffffff, 4000},
  };
  for (const auto& s : steps) {
    s.target->setLevel(static_cast<LogLevel>(s.level), s.inherit);
    EXPECT_EQ(toUnderlying(child->getEffectiveLevel()), s.childEffective) << s.level;
    EXPECT_EQ(toUnderlying(grandchild->getEffectiveLevel()), s.grandEffective) << s.level;
  }
  root->setLevel(LogLevel::WARN, true);
  // The root has no parent to inherit from, so the bit stays off even though true was passed.
  EXPECT_FALSE(root->getInheritParentLevel());
  EXPECT_EQ(root->getLevel(), LogLevel::WARN);
}

TEST(LogCategories, MessagesClimbTheTreeUntilThePropagateThreshold) {
  LoggerDB db;
  auto rootHandler = std::make_shared<RecordingHandler>();
  auto aHandler = std::make_shared<RecordingHandler>();
  auto abHandler = std::make_shared<RecordingHandler>();
  // Replaces the whole handler list of the root, so the counts below depend only on rootHandler.
  db.getCategory("")->replaceHandlers({rootHandler});
  db.getCategory("a")->addHandler(aHandler);
  LogCategory* ab = db.getCategory("a.b");
  ab->addHandler(abHandler);

  ab->admitMessage(LogMessage(ab, LogLevel::WARN, "f.cpp", 1, "fn", "first"));
  ASSERT_EQ(abHandler->entries().size(), 1u);
  ASSERT_EQ(aHandler->entries().size(), 1u);
  ASSERT_EQ(rootHandler->entries().size(), 1u);
  // A handler is told the category it is attached to, not "a.b", where the message was logged.
  EXPECT_EQ(aHandler->entries()[0].handlerCategory, "a");
  EXPECT_EQ(rootHandler->entries()[0].handlerCategory, "");

  // The threshold governs what leaves "a" for the root, not what the handlers of "a" see. WARN
  // (3000) is below ERR (4000), so the second message stops after aHandler. The third is exactly
  // at the threshold and passes, so the bound is inclusive.
  db.getCategory("a")->setPropagateLevelMessagesToParent(LogLevel::ERR);
  ab->admitMessage(LogMessage(ab, LogLevel::WARN, "f.cpp", 2, "fn", "second"));
  EXPECT_EQ(aHandler->entries().size(), 2u);
  EXPECT_EQ(rootHandler->entries().size(), 1u);
  ab->admitMessage(LogMessage(ab, LogLevel::ERR, "f.cpp", 3, "fn", "third"));
  EXPECT_EQ(rootHandler->entries().size(), 2u);
}

TEST(LogCategories, AThrowingHandlerDoesNotStopTheOthers) {
  LoggerDB db;
  LogCategory* cat = db.getCategory("x");
  auto after = std::make_shared<RecordingHandler>();
  // The throwing handler is added first, so the recorder behind it can only see the message if the
  // exception is caught per handler.
  cat->addHandler(std::make_shared<ThrowingHandler>());
  cat->addHandler(after);
  // Static because the lambda below captures nothing and could not reach a local variable.
  static std::string warning;
  LoggerDB::setInternalWarningHandler(
      [](StringPiece, int, std::string&& msg) { warning = std::move(msg); });
  cat->admitMessage(LogMessage(cat, LogLevel::INFO, "f.cpp", 1, "fn", "hello"));
  LoggerDB::setInternalWarningHandler(nullptr);
  ASSERT_EQ(after->entries().size(), 1u);
  EXPECT_EQ(warning,
            "log handler for category \"x\" threw an error: std::runtime_error: handler broke");
}

TEST(LogCategories, ManyHandlersAllSeeTheMessage) {
  LoggerDB db;
  LogCategory* cat = db.getCategory("many");
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  for (int i = 0; i < 7; ++i) {
    handlers.push_back(std::make_shared<RecordingHandler>());
    cat->addHandler(handlers.back());
  }
  cat->admitMessage(LogMessage(cat, LogLevel::INFO, "f.cpp", 1, "fn", "m"));
  // Exactly one entry rules out both a skipped handler and one called twice.
  for (auto& h : handlers) EXPECT_EQ(h->entries().size(), 1u);
  cat->clearHandlers();
  EXPECT_TRUE(cat->getHandlers().empty());
}

TEST(LogMessages, SanitisesControlBytesAndCountsNewlines) {
  LoggerDB db;
  LogCategory* cat = db.getCategory("m");
  struct Case {
    std::string raw;
    std::string text;
    std::size_t newlines;
  };
  // A backslash is doubled so that it cannot be confused with an escape made from a control byte.
  // Newline and tab stay as they are, while other control bytes and 0x7f turn into \x and two hex
  // digits. Bytes from 0x80 up are kept, so UTF-8 text such as the accented letter survives.
  const Case cases[] = {
      {"a\\b", "a\\\\b", 0},
      {"one\ntwo", "one\ntwo", 1},
      {std::string("\x1b[0m"), "\\x1b[0m", 0},
      {std::string("\x7f"), "\\x7f", 0},
      {std::string("\x01\t"), "\\x01\t", 0},
      {"caf\xc3\xa9", "caf\xc3\xa9", 0},
      {"a\n\nb\n", "a\n\nb\n", 3},
  };
  for (const auto& c : cases) {
    // The message gets a copy because c.raw is needed afterwards to check that getRawMessage()
    // returns the unescaped text.
    LogMessage msg(cat, LogLevel::INFO, "f.cpp", 1, "fn", std::string(c.raw));
    EXPECT_EQ(msg.messageText(), c.text);
    EXPECT_EQ(msg.newlineCount(), c.newlines);
    EXPECT_EQ(msg.getRawMessage(), c.raw);
  }
  // Only a slash separates directories here, so "a\b.cpp" is one whole name, unlike in category
  // names. A path ending in a slash has an empty base name.
  const std::pair<const char*, const char*> bases[] = {
      {"src/a/b.cpp", "b.cpp"}, {"b.cpp", "b.cpp"}, {"dir/", ""}, {"a\\b.cpp", "a\\b.cpp"}};
  for (const auto& b : bases) {
    LogMessage msg(cat, LogLevel::INFO, b.first, 1, "fn", "x");
    EXPECT_EQ(msg.getFileBaseName().str(), b.second);
  }
}

// ------------------------------------------------------------- database

LogConfig makeConfig(LogConfig::HandlerConfigMap handlers, LogConfig::CategoryConfigMap cats) {
  // Fixed parameter types let the tests write both maps as nested braces without naming the types
  // at each call.
  return LogConfig(std::move(handlers), std::move(cats));
}

TEST(LoggerDatabase, UpdateConfigErrorsLeaveCategoriesAlone) {
  LoggerDB db;
  db.registerHandlerFactory(std::make_unique<RecordingFactory>());
  struct Case {
    const char* name;
    LogConfig config;
    const char* what;
  };
  std::vector<Case> cases;
  // A handler config without a type is an update of an existing handler, so it fails when no
  // handler of that name is known.
  cases.push_back({"no type, unknown", makeConfig({{"h", LogHandlerConfig()}},
                                                  {{"c", LogCategoryConfig(LogLevel::DBG, false)}}),
                   "cannot update unknown log handler \"h\""});
  cases.push_back({"unknown type",
                   makeConfig({{"h", LogHandlerConfig("nope")}},
                              {{"c", LogCategoryConfig(LogLevel::DBG, false)}}),
                   "unknown log handler type \"nope\""});
  cases.push_back({"factory throws",
                   makeConfig({{"h", LogHandlerConfig("recording", {{"fail", "1"}})}},
                              {{"c", LogCategoryConfig(LogLevel::DBG, false)}}),
                   "error creating log handler \"h\": std::runtime_error: refused"});
  cases.push_back({"category names undefined handler",
                   makeConfig({}, {{"c", LogCategoryConfig(LogLevel::DBG, false, {"ghost"})}}),
                   "unknown log handler \"ghost\" configured for log category \"c\""});
  for (const auto& c : cases) {
    try {
      db.updateConfig(c.config);
      ADD_FAILURE() << c.name << " applied";
    } catch (const std::invalid_argument& ex) {
      EXPECT_EQ(std::string(ex.what()), c.what) << c.name;
    }
    // Each config asks for category "c" as well, so its absence shows that errors are found before
    // any category is created or changed. The cases share one database, so a partly applied config
    // would also be noticed in later rows.
    EXPECT_EQ(db.getCategoryOrNull("c"), nullptr) << c.name;
  }
}

TEST(LoggerDatabase, UpdateConfigCreatesReplacesAndForgetsHandlers) {
  LoggerDB db;
  auto factory = std::make_unique<RecordingFactory>();
  // The database takes ownership of the factory, so this plain pointer is kept to read the counter
  // and is valid only while the database holds it.
  RecordingFactory* f = factory.get();
  db.registerHandlerFactory(std::move(factory));

  db.updateConfig(makeConfig({{"h", LogHandlerConfig("recording", {{"x", "1"}})}},
                             {{"a", LogCategoryConfig(LogLevel::DBG, false, {"h"})},
                              {"b", LogCategoryConfig(LogLevel::ERR, true, {"h"})}}));
  LogCategory* a = db.getCategory("a");
  LogCategory* b = db.getCategory("b");
  ASSERT_EQ(a->getHandlers().size(), 1u);
  // Both categories share one handler object, since the config names "h" twice but defines it
  // once.
  EXPECT_EQ(a->getHandlers()[0], b->getHandlers()[0]);
  EXPECT_EQ(a->getLevel(), LogLevel::DBG);
  EXPECT_EQ(b->getEffectiveLevel(), LogLevel::INFO);  // inherits the root's 2000

  // An entry without type merges its options into the existing handler's;
  // every category using the old handler gets the new one.
  db.updateConfig(makeConfig({{"h", LogHandlerConfig(std::nullopt, {{"y", "2"}})}}, {}));
  // The category map of this update is empty, so categories it does not mention keep their
  // settings and handler lists; only the object behind "h" is exchanged.
  auto replaced = a->getHandlers()[0];
  EXPECT_EQ(b->getHandlers()[0], replaced);
  EXPECT_EQ(replaced->getConfig(),
            LogHandlerConfig("recording", {{"x", "1"}, {"y", "2"}}));
  // The first config made one handler and the update made another: options are merged into a new
  // config and a new object is built, so the old one is not changed in place.
  EXPECT_EQ(f->created, 2);

  // Dropped from every category: gone from the registry.
  db.updateConfig(makeConfig({}, {{"a", LogCategoryConfig(LogLevel::DBG, false,
                                                           std::vector<std::string>{})},
                                  {"b", LogCategoryConfig(LogLevel::DBG, false,
                                                          std::vector<std::string>{})}}));
  // Gives up the test's own share in the handler, so the lookup below does not depend on an
  // outside owner keeping it alive.
  replaced.reset();
  EXPECT_EQ(exceptionText([&] {
              db.updateConfig(makeConfig({{"h", LogHandlerConfig()}}, {}));
            }),
            "cannot update unknown log handler \"h\"");
}

TEST(LoggerDatabase, FactoryRegistrationAndFlushAndCleanup) {
  LoggerDB db;
  db.registerHandlerFactory(std::make_unique<RecordingFactory>("stream"));
  EXPECT_EQ(exceptionText([&] {
              db.registerHandlerFactory(std::make_unique<RecordingFactory>("stream"));
            }),
            "a LogHandlerFactory for the type \"stream\" already exists");
  // The last argument allows replacing a factory; without it, a second registration of the same
  // type is an error.
  db.registerHandlerFactory(std::make_unique<RecordingFactory>("stream"), true);

  auto shared = std::make_shared<RecordingHandler>();
  db.getCategory("p")->addHandler(shared);
  db.getCategory("q")->addHandler(shared);
  db.getCategory("r")->addHandler(std::make_shared<RecordingHandler>());
  // Three attachments but two distinct handlers: the one on both "p" and "q" is counted and
  // flushed once.
  EXPECT_EQ(db.flushAllHandlers(), 2u);
  EXPECT_EQ(shared->flushes.load(), 1);
  db.cleanupHandlers();
  EXPECT_EQ(db.flushAllHandlers(), 0u);
  // Only the test's own pointer is left, so cleanup has dropped the database's references as well
  // as detaching the handler.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(LoggerDatabase, XlogInitRegistersTheCacheOnce) {
  LoggerDB db;
  // UNINITIALIZED marks a cache that no category has filled yet; the first xlogInit call replaces
  // it.
  std::atomic<LogLevel> cache{LogLevel::UNINITIALIZED};
  LogCategory* category = nullptr;
  EXPECT_EQ(db.xlogInit("dir/sub/File.cpp", &cache, &category), LogLevel::INFO);
  // The path is looked up by the same rules as other names, so its slashes act as separators.
  ASSERT_EQ(category, db.getCategory("dir.sub.File.cpp"));
  EXPECT_EQ(cache.load(), LogLevel::INFO);
  // Raising the level of an ancestor reaches the cache with no further call.
  db.getCategory("dir.sub")->setLevel(LogLevel::ERR, false);
  EXPECT_EQ(cache.load(), LogLevel::ERR);
  // The cache is already set, so the new name is ignored: the call returns the current level and
  // leaves the category pointer on the first file.
  EXPECT_EQ(db.xlogInit("other", &cache, &category), LogLevel::ERR);
  EXPECT_EQ(category->getName(), "dir.sub.File.cpp");
}

TEST(LoggerDatabase, ConcurrentFirstUseAgreesOnOneCategory) {
  LoggerDB db;
  std::atomic<LogLevel> cache{LogLevel::UNINITIALIZED};
  LogCategory* category = nullptr;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own slot and the vector never
  // reallocates under them.
  std::vector<LogCategory*> seen(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // The threads race on one cache and one category pointer with no lock of their own, so
      // xlogInit has to do the synchronising.
      db.xlogInit("race.cpp", &cache, &category);
      seen[i] = db.getCategory("race.cpp");
    });
  }
  for (auto& t : threads) t.join();
  // Read only after the joins, which order the threads' writes before these comparisons.
  for (auto* s : seen) EXPECT_EQ(s, category);
}

// ------------------------------------------------------ handler factories

std::shared_ptr<StandardLogHandler> makeStreamHandler(const LogHandlerFactory::Options& options) {
  StreamHandlerFactory factory;
  // The cast is unchecked and relies on StreamHandlerFactory producing a StandardLogHandler. The
  // factory is a local, so the handler has to work after it is gone.
  return std::static_pointer_cast<StandardLogHandler>(factory.createHandler(options));
}

TEST(HandlerFactories, StreamOptionsChooseWriterAndFormatter) {
  auto immediate = makeStreamHandler({{"stream", "stderr"}, {"async", "false"}});
  EXPECT_NE(dynamic_cast<ImmediateFileWriter*>(immediate->getWriter().get()), nullptr);
  EXPECT_NE(dynamic_cast<GlogStyleFormatter*>(immediate->getFormatter().get()), nullptr);
  EXPECT_EQ(static_cast<ImmediateFileWriter*>(immediate->getWriter().get())->getFile().fd(), 2);
  EXPECT_EQ(immediate->getLevel(), LogLevel::NONE);
  // Without a "sync_level" option the threshold is the highest level, so ordinary messages take
  // the queued path.
  EXPECT_EQ(immediate->getSyncLevel(), LogLevel::MAX_LEVEL);
  // The config lists just the options that were given; defaults such as the formatter are not
  // filled in.
  EXPECT_EQ(immediate->getConfig(),
            LogHandlerConfig("stream", {{"stream", "stderr"}, {"async", "false"}}));

  auto async = makeStreamHandler({{"stream", "stdout"}, {"max_buffer_size", "4096"}});
  // No "async" option was given, so this also checks that asynchronous writing is the default.
  auto* writer = dynamic_cast<AsyncFileWriter*>(async->getWriter().get());
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->getMaxBufferSize(), 4096u);
  EXPECT_EQ(writer->getFile().fd(), 1);

  auto custom = makeStreamHandler({{"stream", "stderr"}, {"async", "0"}, {"formatter", "custom"},
                                   {"log_format", "{L}"}, {"colored", "never"},
                                   {"level", "warn"}, {"sync_level", "err"}});
  EXPECT_NE(dynamic_cast<CustomLogFormatter*>(custom->getFormatter().get()), nullptr);
  EXPECT_EQ(custom->getLevel(), LogLevel::WARN);
  EXPECT_EQ(custom->getSyncLevel(), LogLevel::ERR);
}

TEST(HandlerFactories, OptionErrorsCarryTheirTexts) {
  // Formatter and stream names are case sensitive, so "Glog" and "STDERR" are refused. A
  // "max_buffer_size" is valid only with an asynchronous writer and must be above 0. The bad "{X}"
  // is reported when the handler is created, because the formatter parses its format string in its
  // constructor.
  const std::pair<LogHandlerFactory::Options, const char*> cases[] = {
      {{{"stream", "stderr"}, {"formatter", "Glog"}}, "unknown log formatter type \"Glog\""},
      {{{"async", "false"}}, "no stream name specified for stream handler"},
      {{{"stream", "STDERR"}}, "unknown stream \"STDERR\": expected one of stdout or stderr"},
      {{{"stream", "stderr"}, {"async", "false"}, {"max_buffer_size", "4096"}},
       "the \"max_buffer_size\" option is only valid for async file handlers"},
      {{{"stream", "stderr"}, {"max_buffer_size", "0"}},
       "error processing option \"max_buffer_size\": must be a positive integer"},
      {{{"stream", "stderr"}, {"log_thread_name", "maybe"}},
       "error processing option \"log_thread_name\": unknown log_thread_name type \"maybe\". "
       "Needs to be true/false or 1/0"},
      {{{"stream", "stderr"}, {"formatter", "custom"}, {"colored", "sometimes"}},
       "error processing option \"colored\": unknown colored type \"sometimes\". Needs to be "
       "always/never/auto"},
      {{{"stream", "stderr"}, {"level", "loud"}},
       "unable to parse value for option \"level\": invalid logger level: loud"},
      {{{"stream", "stderr"}, {"colour", "x"}}, "unknown option \"colour\""},
      {{{"stream", "stderr"}, {"formatter", "custom"}, {"log_format", "{X}"}},
       "unknown format argument \"X\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exceptionText([&] { makeStreamHandler(c.first); }), c.second);
  }
  // Two bad options: one error, texts joined with ", " (in option order).
  std::string two = exceptionText([] {
    makeStreamHandler({{"stream", "stderr"}, {"bogus1", "x"}, {"bogus2", "y"}});
  });
  // Both orders are accepted, so the test does not rest on how Options iterates.
  EXPECT_THAT(two, ::testing::AnyOf("unknown option \"bogus1\", unknown option \"bogus2\"",
                                    "unknown option \"bogus2\", unknown option \"bogus1\""));
  // Only the prefix that names the option is fixed here; the rest of the text is left open.
  EXPECT_THAT(exceptionText([] { makeStreamHandler({{"stream", "stderr"}, {"async", "yes!"}}); }),
              ::testing::StartsWith("error processing option \"async\": "));
}

// Keeps plain and synchronous writes apart, so a test can tell which path a handler chose. The
// using-declaration brings back the base class overloads of writeMessage that the override would
// otherwise hide.
class RecordingWriter : public LogWriter {
 public:
  using LogWriter::writeMessage;
  void writeMessage(StringPiece buffer, std::uint32_t) override { lines.push_back(buffer.str()); }
  void writeMessageSync(std::string&& buffer, std::uint32_t) override {
    syncLines.push_back(std::move(buffer));
  }
  void flush() override {}
  bool ttyOutput() const override { return tty; }
  std::vector<std::string> lines;
  std::vector<std::string> syncLines;
  bool tty = false;
};

TEST(HandlerFactories, HandlerLevelAndSyncLevelRouteMessages) {
  LoggerDB db;
  LogCategory* cat = db.getCategory("h");
  auto writer = std::make_shared<RecordingWriter>();
  // The empty format adds no header, so the expected output is the text and a newline. ERR is the
  // level from which writes become synchronous.
  StandardLogHandler handler(LogHandlerConfig("t"), std::make_shared<CustomLogFormatter>("", false),
                             writer, LogLevel::ERR);
  handler.setLevel(LogLevel::WARN);
  // INFO (2000) is below the handler's WARN (3000) and is dropped. WARN goes to the plain path,
  // and ERR, exactly at the sync level, goes to the synchronous one together with CRITICAL. That
  // leaves one plain line and two synchronous ones.
  for (auto level : {LogLevel::INFO, LogLevel::WARN, LogLevel::ERR, LogLevel::CRITICAL}) {
    handler.handleMessage(LogMessage(cat, level, "f.cpp", 1, "fn", "m"), cat);
  }
  EXPECT_EQ(writer->lines, std::vector<std::string>{"m\n"});
  EXPECT_EQ(writer->syncLines, (std::vector<std::string>{"m\n", "m\n"}));
}

// ------------------------------------------------------------- formatters

class FormatterTest : public ::testing::Test {
 protected:
  // Formatters print local time, so the zone is set to UTC to make the expected headers hold on
  // any machine. tzset makes the C library read the changed variable.
  void SetUp() override {
    const char* old = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. The separate flag tells
    // an unset TZ from an empty one, so TearDown can restore either state.
    if (old) oldTz_ = old;
    hadTz_ = old != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // 2 January 2026, 03:04:05.000006 UTC, thread 4711.
  LogMessage message(LogLevel level, std::string text, StringPiece file = "/src/net/Conn.cpp",
                     StringPiece function = "connect") {
    struct tm t = {};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 mean January 2026.
    t.tm_year = 126;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    // timegm reads the fields as UTC, whatever the local zone is.
    auto seconds = timegm(&t);
    // Widened to 64 bits before the multiplication, since the microsecond count does not fit in
    // 32. The 6 added at the end is what prints as .000006.
    LogMessage::TimePoint stamp{std::chrono::microseconds(std::int64_t(seconds) * 1000000 + 6)};
    return LogMessage(db_.getCategory("f"), level, stamp, 4711, file, 42, function,
                      std::move(text));
  }
  LoggerDB db_;
  std::string oldTz_;
  bool hadTz_ = false;
};

TEST_F(FormatterTest, GlogStyleHeaderIsExact) {
  GlogStyleFormatter glog;
  // The thread id is padded to five columns, so 4711 follows two spaces. The full header is
  // repeated for each line of the text, and a trailing newline opens one more, empty line: "a\n"
  // gives two headers.
  const std::pair<std::string, std::string> cases[] = {
      {"text", "I0102 03:04:05.000006  4711 Conn.cpp:42] text\n"},
      {"a\nb",
       "I0102 03:04:05.000006  4711 Conn.cpp:42] a\nI0102 03:04:05.000006  4711 Conn.cpp:42] b\n"},
      {"a\n",
       "I0102 03:04:05.000006  4711 Conn.cpp:42] a\nI0102 03:04:05.000006  4711 Conn.cpp:42] \n"},
      {"bell\x07", "I0102 03:04:05.000006  4711 Conn.cpp:42] bell\\x07\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glog.formatMessage(message(LogLevel::INFO, c.first), nullptr), c.second);
  }
  // The letter depends on the band, not on an exact level: 2999 is still 'I' and 3000 starts 'W'.
  // 'C' reaches up to 0x7ffffffd, just below the two fatal levels.
  const std::pair<std::uint32_t, char> letters[] = {
      {1000, 'V'}, {2999, 'I'}, {3000, 'W'}, {4000, 'E'}, {5000, 'C'},
      {0x7ffffffd, 'C'}, {0x7ffffffe, 'F'}, {0x7fffffff, 'F'}};
  for (const auto& l : letters) {
    EXPECT_EQ(glog.formatMessage(message(static_cast<LogLevel>(l.first), "x"), nullptr)[0],
              l.second);
  }
}

TEST_F(FormatterTest, GlogStyleWithThreadNames) {
  GlogStyleFormatter glog(true);
  std::string line;
  // A separate thread keeps the rename away from the test's main thread. The message carries the
  // made-up id 4711, so the name can only come from the thread that calls formatMessage.
  std::thread([&] {
    setThreadName("netio");
    line = glog.formatMessage(message(LogLevel::WARN, "x"), nullptr);
  }).join();
  EXPECT_EQ(line, "W0102 03:04:05.000006  4711 [netio] Conn.cpp:42] x\n");
}

TEST_F(FormatterTest, CustomFormatKeysAndErrors) {
  struct Case {
    const char* format;
    const char* file;
    std::string want;
  };
  // FILE is the base name, and FIL is the same without its last extension: "a.b.c" gives "a.b",
  // "Makefile" stays whole and ".profile" leaves nothing. Doubled braces print single ones. One
  // space is put between header and text, except when the format is empty. The long format
  // rebuilds the glog style header field by field.
  const Case cases[] = {
      {"", "dir/Conn.cpp", "msg\n"},
      {"{FILE}", "dir/Conn.cpp", "Conn.cpp msg\n"},
      {"{FIL}", "dir/Conn.cpp", "Conn msg\n"},
      {"{FIL}", "Makefile", "Makefile msg\n"},
      {"{FIL}", "a.b.c", "a.b msg\n"},
      {"{FIL}|", ".profile", "| msg\n"},
      {"{{L}}", "x.cpp", "{L} msg\n"},
      {"{L}{m:02d}{D:02d} {H:02d}:{M:02d}:{S:02d}.{USECS:06d} {THREAD:5d} {FILE}:{LINE}]",
       "/src/net/Conn.cpp", "E0102 03:04:05.000006  4711 Conn.cpp:42] msg\n"},
      {"{FUN}[{CTX}]", "x.cpp", "connect[] msg\n"},
  };
  for (const auto& c : cases) {
    CustomLogFormatter formatter(c.format, false);
    EXPECT_EQ(formatter.formatMessage(message(LogLevel::ERR, "msg", c.file), nullptr), c.want)
        << c.format;
  }
  const std::pair<const char*, const char*> errors[] = {
      {"{X}", "unknown format argument \"X\""},
      {"{}", "unknown format argument \"\""},
      {"{L", "unterminated format string"},
      {"{L:", "unterminated format string"},
  };
  for (const auto& e : errors) {
    // The constructor itself throws, so these errors appear before there is any message to format.
    EXPECT_EQ(exceptionText([&] { CustomLogFormatter(e.first, false); }), e.second);
  }
  // A bad field format surfaces when a message is formatted.
  CustomLogFormatter bad("{FILE:d}", false);
  // "FILE" is text and "d" asks for an integer. The constructor accepts the known key and leaves
  // the part after the colon to the formatting call.
  EXPECT_THROW(bad.formatMessage(message(LogLevel::ERR, "x"), nullptr), BadFormatArg);
}

TEST_F(FormatterTest, CustomFormatColours) {
  CustomLogFormatter colored("{L}", true);
  CustomLogFormatter plain("{L}", false);
  // For a single line the colour is reset before the newline; for several lines the reset comes
  // after the last newline, as the next check shows.
  EXPECT_EQ(colored.formatMessage(message(LogLevel::WARN, "w"), nullptr), "\033[33mW w\033[0m\n");
  EXPECT_EQ(plain.formatMessage(message(LogLevel::WARN, "w"), nullptr), "W w\n");
  EXPECT_EQ(colored.formatMessage(message(LogLevel::WARN, "l1\nl2"), nullptr),
            "\033[33mW l1\nW l2\n\033[0m");
  // INFO has no colour, so neither a start nor a reset sequence is written even with colours on.
  EXPECT_EQ(colored.formatMessage(message(LogLevel::INFO, "i"), nullptr), "I i\n");
  const std::pair<LogLevel, const char*> starts[] = {{LogLevel::DBG, "\033[1;30m"},
                                                     {LogLevel::ERR, "\033[31m"},
                                                     {LogLevel::CRITICAL, "\033[1;41m"}};
  for (const auto& s : starts) {
    std::string out = colored.formatMessage(message(s.first, "t"), nullptr);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind(s.second, 0), 0u) << out;
    // The reset sequence is four bytes, and the newline makes five.
    EXPECT_EQ(out.substr(out.size() - 5), "\033[0m\n");
  }
}

TEST(HandlerFactories, AutoColourFollowsTheWritersTerminal) {
  struct TtyFactory : StandardLogHandlerFactory::WriterFactory {
    // Returning false means the writer factory does not claim the option, which leaves the
    // formatter options to the standard factory.
    bool processOption(StringPiece, StringPiece) override { return false; }
    std::shared_ptr<LogWriter> createWriter() override {
      auto w = std::make_shared<RecordingWriter>();
      w->tty = tty;
      return w;
    }
    bool tty = false;
  };
  LoggerDB db;
  LogCategory* cat = db.getCategory("c");
  // With "auto" the choice depends on the writer's ttyOutput(), so the same options give coloured
  // output in the first round and plain output in the second.
  for (bool tty : {true, false}) {
    TtyFactory writers;
    writers.tty = tty;
    auto handler = StandardLogHandlerFactory::createHandler(
        "t", &writers, {{"formatter", "custom"}, {"colored", "auto"}, {"log_format", "{L}"}});
    handler->handleMessage(LogMessage(cat, LogLevel::ERR, "f.cpp", 1, "fn", "e"), cat);
    // The cast is valid because TtyFactory hands out only RecordingWriter objects.
    auto* writer = static_cast<RecordingWriter*>(handler->getWriter().get());
    ASSERT_EQ(writer->lines.size(), 1u);
    EXPECT_EQ(writer->lines[0], tty ? "\033[31mE e\033[0m\n" : "E e\n");
  }
}

// ------------------------------------------------------------- statements

TEST(LogStatements, StreamProcessorJoinsCallerTextAndStream) {
  LoggerDB db;
  LogCategory* cat = db.getCategory("s");
  auto handler = std::make_shared<RecordingHandler>();
  cat->addHandler(handler);
  struct Case {
    std::string callerText;
    std::string streamed;
    std::string want;
  };
  // Caller text comes first and streamed text is appended with nothing between them. The row with
  // both parts empty still has to deliver a message.
  const Case cases[] = {{"", "abc", "abc"}, {"x=", "1", "x=1"}, {"", "", ""},
                        {"only", "", "only"}, {"", std::string(1000, 'z'), std::string(1000, 'z')}};
  for (const auto& c : cases) {
    {
      // The inner scope matters: the message is delivered when the processor is destroyed, so it
      // must end before the entries are checked.
      LogStreamProcessor processor(cat, LogLevel::INFO, "f.cpp", 1, "fn",
                                   std::string(c.callerText));
      processor.stream() << c.streamed;
    }
    ASSERT_FALSE(handler->entries().empty());
    EXPECT_EQ(handler->entries().back().text, c.want);
  }
  EXPECT_EQ(handler->entries().size(), 5u);
}

TEST(LogStatements, RawObjectInfo) {
  std::string out;
  // A null type prints as "object", and with size 0 the data pointer may be null because no byte
  // is read.
  logging::detail::appendRawObjectInfo(out, nullptr, nullptr, 0);
  EXPECT_EQ(out, "[object of size 0:]");
  struct T {
    std::uint8_t a, b;
  };
  T value{0x0a, 0xff};
  out.clear();
  // The type name comes from the typeid argument and not from the data, so "int" appears beside a
  // size of 2. Each byte prints as two hex digits in memory order.
  logging::detail::appendRawObjectInfo(out, &typeid(int), reinterpret_cast<std::uint8_t*>(&value),
                                       2);
  EXPECT_EQ(out, "[int of size 2: 0a ff]");
}

TEST(LogStatements, RateLimiterPassesTheMaximumPerInterval) {
  logging::IntervalRateLimiter limiter(10, std::chrono::seconds(1));
  int passed = 0;
  for (int i = 0; i < 25; ++i) passed += limiter.check();
  // Assumes that the 25 calls finish within the one-second interval, so the last 15 are refused.
  EXPECT_EQ(passed, 10);
  // The next interval opens once the interval has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_TRUE(limiter.check());
  // Counts the successful check just above, which already used one of the new interval's ten; only
  // nine of the next 25 calls may pass.
  passed = 1;
  for (int i = 0; i < 25; ++i) passed += limiter.check();
  EXPECT_EQ(passed, 10);
}

}  // namespace
}  // namespace veloxa
