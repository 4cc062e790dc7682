// Operating-system services, the event channel, stream identity and the
// record manager's queue, pool, purge and collection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ktq/Recordable.h"
#include "ktq/os/EventChannel.h"
#include "ktq/os/Utils.h"
#include "ktq_test_util.h"

using namespace ktq;
using namespace ktq_test;
using os::EventChannel;

// Each row dispatches its events before waiting, so the result depends on how far back the wait
// may look. With age 0 the earlier event is not accepted: the call times out after 0.2 s and
// counts it as missed. With age 10 a pending event ends the wait at once, and of three dispatched
// events one is delivered and two are counted as missed. A negative timeout returns without
// waiting.
TEST(EventChannel, PendingEventsAndTimeouts) {
  struct Case {
    int dispatches;
    double age;
    double timeout;
    EventChannel::Status status;
    int missed;
  };
  for (const Case& c : {Case{1, 0, 0.2, EventChannel::Status::Timeout, 1},
                        Case{1, 10, 5, EventChannel::Status::Success, 0},
                        Case{3, 10, 5, EventChannel::Status::Success, 2},
                        Case{0, 0, -1, EventChannel::Status::Timeout, 0}}) {
    EventChannel channel("test", EventChannel::NotificationMode::Unicast);
    int marker = 0;
    for (int i = 0; i < c.dispatches; ++i) channel.dispatchEvent(&marker, 42);
    EventChannel::Event event;
    const double start = os::getTimestampSec();
    EXPECT_EQ(channel.waitForEvent(event, c.timeout, c.age), c.status);
    EXPECT_EQ(event.numMissedEvents, c.missed);
    // The pointer and value are filled in even for the row that times out, so a caller must check
    // the status to know whether the event was accepted.
    if (c.dispatches > 0) {
      EXPECT_EQ(event.pointer, &marker);
      EXPECT_EQ(event.value, 42);
    }
    // The success rows have a 5 s timeout, so the 2 s bound fails if the call sleeps although an
    // event is pending. The timed-out row must last at least 0.18 s (0.2 * 0.9), which leaves some
    // slack for clock differences.
    if (c.status == EventChannel::Status::Success || c.timeout < 0) {
      EXPECT_LT(os::getTimestampSec() - start, 2.0);
    } else {
      EXPECT_GE(os::getTimestampSec() - start, c.timeout * 0.9);
    }
  }
}

TEST(EventChannel, UnicastWakesOneWaiterAndDestructionWakesAll) {
  auto channel = std::make_unique<EventChannel>("test", EventChannel::NotificationMode::Unicast);
  std::atomic<int> successes{0}, timeouts{0};
  // Every status other than Success is counted as a timeout, so the two counters together give the
  // number of waits that have returned.
  auto waiter = [&](double timeout) {
    EventChannel::Event event;
    auto status = channel->waitForEvent(event, timeout);
    (status == EventChannel::Status::Success ? successes : timeouts)++;
  };
  std::thread a(waiter, 1.0), b(waiter, 1.0);
  while (successes + timeouts == 0) {
    channel->dispatchEvent(nullptr, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    break;
  }
  a.join();
  b.join();
  // Either both were waiting (one success, one time-out) or the event came
  // before one of them waited, which then timed out as well.
  EXPECT_LE(successes.load(), 1);
  // The counters are read after both joins, so they are final: each waiter has added exactly one.
  EXPECT_EQ(successes + timeouts, 2);

  std::atomic<int> closing{0};
  // The 30 s timeout is far longer than the pause below, so the wait has to be ended by the
  // channel's destruction. A plain timeout would leave `closing` at 0.
  std::thread c([&] {
    EventChannel::Event event;
    if (channel->waitForEvent(event, 30) == EventChannel::Status::ChannelClosing) closing++;
  });
  // Gives the thread time to enter waitForEvent before the pointer is reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The waiter is counted before the destructor runs; it leaves within its passes.
  channel.reset();
  c.join();
  EXPECT_EQ(closing.load(), 1);
}

TEST(OsServices, PathsNamesAndIdentity) {
  TempDir dir;
  struct PathCase {
    std::string base;
    std::string prefix;
  };
  // A base that names a file gets a '~' before the 10 generated characters, while a folder or an
  // empty base gets none. "/tmp/out.ktq" has 12 characters, so its result has 12 + 1 + 10 = 23.
  // The size is asserted first because substr throws when its start lies beyond the end.
  for (const PathCase& c : {PathCase{"/tmp/out.ktq", "/tmp/out.ktq~"}, PathCase{"/tmp/", "/tmp/"}, PathCase{"", ""}}) {
    const std::string path = os::getUniquePath(c.base, 10);
    ASSERT_EQ(path.size(), c.prefix.size() + 10);
    EXPECT_EQ(path.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(path.substr(c.prefix.size()).find_first_not_of("0123456789_abcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
  }
  namespace sys = pindle::system_utils::os;
  // All trailing separators go, both slash and backslash, so the root path becomes an empty
  // string.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"/a/b//", "/a/b"}, {"a\\", "a"}, {"/", ""}}) {
    EXPECT_EQ(sys::getCleanedPath(in), out);
  }
  EXPECT_EQ(sys::getFilename("/a/b.ktq"), "b.ktq");
  EXPECT_EQ(sys::getFilename("/a/b/"), "b");
  // A folder exists but has no file size, which is reported as -1 and not as 0, the size of an
  // empty file.
  EXPECT_EQ(sys::getFileSize(dir.path()), -1);
  EXPECT_TRUE(sys::pathExists(dir.path()));
  writeFile(dir.file("f"), Bytes(5, 0));
  // isFile and getFileSize follow the link: the 5 bytes are those of the target.
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("l").c_str()), 0);
  EXPECT_TRUE(sys::isFile(dir.file("l")));
  EXPECT_EQ(sys::getFileSize(dir.file("l")), 5);
  std::string target;
  // For a path that is not a link the result is false, yet `target` still receives the path
  // itself, so callers can use it in both cases.
  EXPECT_FALSE(os::getLinkedTarget(dir.file("f"), target));
  EXPECT_EQ(target, dir.file("f"));
  EXPECT_TRUE(os::getLinkedTarget(dir.file("l"), target));
  EXPECT_EQ(target, dir.file("f"));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(os::getOsFingerPrint().rfind("Linux ", 0), 0u);
  const std::string uuid = os::getUniqueSessionId();
  ASSERT_EQ(uuid.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the first character of the third group, the
  // version digit; 4 means randomly generated.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(uuid, os::getUniqueSessionId());
}

namespace {

// The smallest concrete Recordable: it creates no configuration or state records, which is enough
// for tests of identity and tags.
class PlainStream : public Recordable {
 public:
  PlainStream(RecordableTypeId id, const std::string& flavor) : Recordable(id, flavor) {}
  const Record* createConfigurationRecord() override { return nullptr; }
  const Record* createStateRecord() override { return nullptr; }
};

constexpr auto kType300 = RecordableTypeId::InputDataRecordableClass;
constexpr auto kType400 = RecordableTypeId::AnnotationRecordableClass;

// Empties the manager's queue and returns what it held, in queue order. This is destructive: a
// second call returns only records created since. Timestamp and type are copied before recycle(),
// because the manager may reuse a recycled record.
std::vector<std::pair<double, RecordType>> queued(RecordManager& manager) {
  std::list<Record*> records;
  manager.collectOldRecords(1e300, records);
  std::vector<std::pair<double, RecordType>> out;
  for (Record* r : records) {
    out.emplace_back(r->getTimestamp(), r->getRecordType());
    r->recycle();
  }
  return out;
}

}  // namespace

TEST(Recordable, IdsNamesAndTags) {
  // Asking for an id uses it up, so the next stream of that type gets the following number.
  // Starting from the current value keeps the test independent of streams created earlier in the
  // same process.
  const uint16_t first300 = Recordable::getNewInstanceId(kType300) + 1;
  const uint16_t first400 = Recordable::getNewInstanceId(kType400) + 1;
  {
    PlainStream a(kType300, "f/a");
    PlainStream c(kType400, "f/c");
    PlainStream b(kType300, "f/b");
    EXPECT_EQ(a.getStreamId().getInstanceId(), first300);
    // Each type has its own counter: `c`, created between `a` and `b`, does not advance the one
    // they share.
    EXPECT_EQ(b.getStreamId().getInstanceId(), first300 + 1);
    EXPECT_EQ(c.getStreamId().getInstanceId(), first400);
    EXPECT_EQ(a.getStreamTags().ktq.at("KTQ_Recordable_Flavor"), "f/a");
    EXPECT_EQ(a.getStreamTags().ktq.at("KTQ_Original_Recordable_Name"), "Input Data Class");
    EXPECT_NE(a.getStreamTags().ktq.at("KTQ_Serial_Number"), b.getStreamTags().ktq.at("KTQ_Serial_Number"));
  }
  PlainStream d(kType300, "f/d");
  // Ids are not given back on destruction. `a` and `b` are gone, but their numbers stay used.
  EXPECT_EQ(d.getStreamId().getInstanceId(), first300 + 2);
  // This type accepts an empty flavor, and the flavor tag is then absent rather than present with
  // an empty value.
  PlainStream images(RecordableTypeId::DeviceIndependentRgbImages, "");
  EXPECT_EQ(images.getStreamTags().ktq.count("KTQ_Recordable_Flavor"), 0u);
  struct NameCase {
    StreamId id;
    std::string name;
  };
  for (const NameCase& c : {NameCase{StreamId(kType300, 2), "Input Data Class #2"},
                            NameCase{StreamId(static_cast<RecordableTypeId>(7777), 1), "<Unknown device type '7777'> #1"},
                            NameCase{StreamId(RecordableTypeId::KTQIndex, 1), "KTQ Index #1"},
                            NameCase{StreamId(kType400, 3), "Annotation Data Class #3"}}) {
    EXPECT_EQ(c.id.getName(), c.name);
  }
  EXPECT_EQ(StreamId(RecordableTypeId::DeviceIndependentRgbImages, 1).getNumericName(), "8003-1");
  EXPECT_EQ(Recordable::getFlavorTagName(), "KTQ_Recordable_Flavor");
}

TEST(RecordableDeathTest, ClassIdWithoutFlavorEndsTheProcess) {
  // The constructor runs in a child process, and the text is matched against that process's error
  // output, so the test program itself survives.
  EXPECT_DEATH(PlainStream(kType300, ""),
               "Recordable flavor required when using Recordable Class Ids such as Input Data Class");
}

TEST(RecordManager, QueueOrderCollectionAndPurge) {
  RecordManager manager;
  for (double t : {2.0, 1.0, 3.0, 1.0}) manager.createRecord(t, RecordType::Data, 1, DataSource());
  std::list<Record*> collected;
  manager.collectOldRecords(2, collected);
  ASSERT_EQ(collected.size(), 2u);
  // The four records have creation orders 1 to 4 for timestamps 2, 1, 3, 1. The limit is
  // exclusive, so collecting with 2 takes only the two at timestamp 1, and equal timestamps come
  // out in creation order: 2, then 4.
  EXPECT_EQ(collected.front()->getCreationOrder(), 2u);
  EXPECT_EQ(collected.back()->getCreationOrder(), 4u);
  for (Record* r : collected) r->recycle();
  EXPECT_EQ(queued(manager), (std::vector<std::pair<double, RecordType>>{{2, RecordType::Data}, {3, RecordType::Data}}));

  const double lowest = -1.7976931348623157e308;
  for (auto [t, type] : std::vector<std::pair<double, RecordType>>{{lowest, RecordType::Tags},
                                                                   {1, RecordType::Configuration},
                                                                   {5, RecordType::Configuration},
                                                                   {2, RecordType::State},
                                                                   {3, RecordType::State},
                                                                   {4, RecordType::Data},
                                                                   {11, RecordType::Data}}) {
    manager.createRecord(t, type, 1, DataSource());
  }
  // The purge drops configuration 1, state 2 and data 4, which makes three. The newest
  // configuration and state records stay although they are older than 10, since later data still
  // depends on them; the tags record stays too, and data 11 is not old enough.
  EXPECT_EQ(manager.purgeOldRecords(10, true), 3u);
  EXPECT_EQ(queued(manager), (std::vector<std::pair<double, RecordType>>{{lowest, RecordType::Tags},
                                                                         {5, RecordType::Configuration},
                                                                         {3, RecordType::State},
                                                                         {11, RecordType::Data}}));
}

TEST(RecordManager, BuffersAreReusedFromTheCache) {
  RecordManager manager;
  Bytes data(100, 1);
  DataSourceChunk chunk(data.data(), data.size());
  // Cached buffers of 150 and 160 bytes: a record of 100 bytes (132 needed) takes the first.
  {
    Bytes big(160 - 32, 0);
    // The capacities include 32 bytes on top of the data, so 128 and 118 data bytes give buffers
    // of 160 and 150.
    DataSourceChunk c160(big.data(), 160 - 32), c150(big.data(), 150 - 32);
    manager.createRecord(0, RecordType::Data, 1, DataSource(c160));
    manager.createRecord(0, RecordType::Data, 1, DataSource(c150));
    std::list<Record*> out;
    manager.collectOldRecords(1, out);
    for (Record* r : out) r->recycle();
  }
  Record* reused = manager.createRecord(0, RecordType::Data, 1, DataSource(chunk));
  // A newly allocated buffer would need only 132 bytes, so a capacity of 150 proves the reuse. The
  // 160-byte buffer is the one left in the cache.
  EXPECT_EQ(reused->getBufferCapacity(), 150u);
  EXPECT_EQ(manager.getCacheSize(), 1u);
  manager.purgeCache();
  EXPECT_EQ(manager.getCacheSize(), 0u);
  manager.setMaxCacheSize(3);
  std::vector<Record*> records;
  for (int i = 0; i < 4; ++i) records.push_back(manager.createRecord(i, RecordType::Data, 1, DataSource(chunk)));
  std::list<Record*> out;
  // Five records come out: `reused`, still queued at timestamp 0, and the four new ones. Only
  // three of them fit in the cache once recycled.
  manager.collectOldRecords(100, out);
  for (Record* r : out) r->recycle();
  EXPECT_EQ(manager.getCacheSize(), 3u);
}
