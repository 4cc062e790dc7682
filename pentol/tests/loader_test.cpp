// The loader queue's asynchronous results, and the CPU side of meshes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "pentol/src/common/task_queue.h"
#include "pentol/src/common/triangle_mesh.h"
#include "pentol/src/rendering/loader.h"

namespace {

using vexa::pentol::TaskQueue;
using vexa::pentol::gfx::Loader;
using vexa::pentol::geometry::TriangleMesh;

// A sync point that counts the waits on it.
class CountingSyncPoint : public vexa::pentol::rhi::SyncPoint {
 public:
  // Keeps a reference to the caller's counter, so that counter must outlive the sync point, which
  // the loader holds on to. It is atomic because the object is made in queued work while wait()
  // runs wherever get() is called.
  explicit CountingSyncPoint(std::atomic<int>& waits) : waits_(waits) {}
  void wait() override { ++waits_; }

 private:
  std::atomic<int>& waits_;
};

TEST(LoaderQueue, EnqueuedLoadsRunInOrderAndGetCachesTheFirstAnswer) {
  auto queue = std::make_shared<TaskQueue>();
  queue->start(nullptr);
  std::atomic<int> waits{0};
  std::atomic<int> runs{0};
  // Holds the first load back until all three are enqueued, so the later ones queue up behind a
  // job in progress. The shared future is captured by value; the counters are captured by
  // reference and must outlive the work.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Loader<int> first(queue->enqueue([&, opened]() -> Loader<int>::Result {
    opened.wait();
    ++runs;
    return {std::make_unique<CountingSyncPoint>(waits), std::make_shared<int>(7)};
  }));
  Loader<int> failed(queue->enqueue([&]() -> Loader<int>::Result {
    ++runs;
    return {};
  }));
  Loader<int> throwing(queue->enqueue([]() -> Loader<int>::Result {
    throw std::runtime_error("no such file");
  }));
  gate.set_value();

  // Bound by reference so that the later address comparison can show that get() answers from the
  // loader's own cached pointer, not from a fresh copy.
  const std::shared_ptr<int>& value = first.get();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(waits, 1);  // the upload was waited for
  // Later calls answer the same object at once, without waiting again.
  EXPECT_EQ(&first.get(), &value);
  EXPECT_EQ(first.get(), value);
  EXPECT_EQ(waits, 1);

  EXPECT_FALSE(failed.get());
  EXPECT_FALSE(failed.get());  // an empty answer is cached, not retried
  EXPECT_THROW(throwing.get(), std::runtime_error);
  // Two, because the throwing load never touches the counter and the repeated get() calls ran
  // nothing again. The gets above have already returned, so the count is settled.
  EXPECT_EQ(runs, 2);
  queue->stop();
}

TEST(LoaderQueue, AStoppedQueueBreaksThePromiseOfEnqueuedWork) {
  auto queue = std::make_shared<TaskQueue>();
  queue->start(nullptr);
  queue->stop();
  std::atomic<bool> ran{false};
  // Plain add() on a stopped queue drops the work without a report, while enqueue() below has a
  // future through which the loss shows.
  queue->add([&] { ran = true; });
  Loader<int> loader(queue->enqueue([&]() -> Loader<int>::Result {
    ran = true;
    return {nullptr, std::make_shared<int>(1)};
  }));
  // A try block rather than EXPECT_THROW, since the error code has to be checked as well as the
  // type.
  try {
    loader.get();
    FAIL() << "expected a broken promise";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::broken_promise);
  }
  EXPECT_FALSE(ran);
}

TEST(LoaderQueue, TheProcessWideQueueRunsWork) {
  ASSERT_TRUE(vexa::pentol::loaderQueue);
  std::future<int> answer = vexa::pentol::loaderQueue->enqueue([] { return 42; });
  EXPECT_EQ(answer.get(), 42);
}

TEST(TriangleMesh, FullscreenTriangleCoversTheScreenInBothOrientations) {
  struct Case {
    TriangleMesh::YAxisOrientation orientation;
    std::vector<XrVector3f> positions;
    std::vector<XrVector2f> texCoords;
  };
  // Each texture coordinate is (position + 1) / 2, so the corner at x = 3 gets u = 2, and y = -3
  // gets v = -1. The legs are 4 long, twice the side of the -1 to 1 square, which therefore lies
  // wholly inside the triangle.
  const Case cases[] = {
      {TriangleMesh::YAxisOrientation::YUp,
       {{-1, -1, 1}, {3, -1, 1}, {-1, 3, 1}},
       {{0, 0}, {2, 0}, {0, 2}}},
      {TriangleMesh::YAxisOrientation::YDown,
       {{-1, 1, 1}, {3, 1, 1}, {-1, -3, 1}},
       {{0, 1}, {2, 1}, {0, -1}}},
  };
  for (const Case& c : cases) {
    auto mesh = TriangleMesh::fullscreenTriangle(c.orientation);
    ASSERT_EQ(mesh->positions.size(), 3u);
    ASSERT_EQ(mesh->texCoords.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // Exact comparison is fine here because these small whole numbers have exact float
      // representations.
      EXPECT_EQ(mesh->positions[i].x, c.positions[i].x);
      EXPECT_EQ(mesh->positions[i].y, c.positions[i].y);
      EXPECT_EQ(mesh->positions[i].z, c.positions[i].z);
      EXPECT_EQ(mesh->texCoords[i].x, c.texCoords[i].x);
      EXPECT_EQ(mesh->texCoords[i].y, c.texCoords[i].y);
    }
    EXPECT_TRUE(mesh->normals.empty());
    EXPECT_TRUE(mesh->colors.empty());
    EXPECT_EQ(mesh->indices, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(mesh->triangleCount, 1u);
    EXPECT_EQ(mesh->primitive, TriangleMesh::Primitive::TriangleList);
  }
}

}  // namespace
