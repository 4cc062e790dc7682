// File specifications from paths, JSON and URIs, and the handler factory.
#include <gtest/gtest.h>

#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "ktq/FileHandlerFactory.h"
#include "ktq/FileSpec.h"
#include "ktq_test_util.h"

using namespace ktq;
using namespace ktq_test;

TEST(FileSpec, UrisQueriesAndPaths) {
  struct Case {
    std::string text;
    int status;
    std::string handler;
    std::vector<std::string> chunks;
    std::map<std::string, std::string> extras;
  } cases[] = {
      {"diskfile:/tmp/a%20b.ktq", SUCCESS, "diskfile", {"/tmp/a b.ktq"}, {}},
      {"diskfile:/tmp/a.ktq?a=1&a=2", SUCCESS, "diskfile", {"/tmp/a.ktq"}, {{"a", "2"}}},
      {"diskfile:/tmp/a.ktq?a=1&&b=2", SUCCESS, "diskfile", {"/tmp/a.ktq"}, {{"a", "1"}, {"b", "2"}}},
      {"diskfile:/tmp/a.ktq?a=b=c;d=%41", SUCCESS, "diskfile", {"/tmp/a.ktq"}, {{"d", "A"}}},
      {"/tmp/a.ktq?io_buffer_size=0", SUCCESS, "diskfile", {"/tmp/a.ktq"}, {{"io_buffer_size", "0"}}},
      {"/tmp/a.ktq?1=2", SUCCESS, "diskfile", {"/tmp/a.ktq?1=2"}, {}},
      {"C:\\rec.ktq", SUCCESS, "diskfile", {"C:\\rec.ktq"}, {}},
      {"1abc:/x", SUCCESS, "diskfile", {"1abc:/x"}, {}},
      {"other:/x?k=v", SUCCESS, "other", {"/x"}, {{"k", "v"}}},
      {"", INVALID_PARAMETER, "", {}, {}},
  };
  LogCapture log;
  for (const Case& c : cases) {
    FileSpec spec;
    EXPECT_EQ(spec.fromPathJsonUri(c.text), c.status) << c.text;
    EXPECT_EQ(spec.fileHandlerName, c.handler) << c.text;
    EXPECT_EQ(spec.chunks, c.chunks) << c.text;
    EXPECT_EQ(spec.extras, c.extras) << c.text;
  }
  EXPECT_TRUE(log.contains("'=' doesn't exist in query: "));
  EXPECT_TRUE(log.contains("More than one '=' in query: a=b=c"));
}

TEST(FileSpec, JsonDigestsAndDisplayTexts) {
  FileSpec spec;
  ASSERT_TRUE(spec.fromJson(
      R"({"chunks":["/data/one","/data/two"],"storage":"diskfile","io_buffer_size":"4096","n":12,"chunk_sizes":[10,20]})"));
  EXPECT_EQ(spec.chunks, (std::vector<std::string>{"/data/one", "/data/two"}));
  EXPECT_EQ(spec.fileHandlerName, "diskfile");
  EXPECT_EQ(spec.extras, (std::map<std::string, std::string>{{"io_buffer_size", "4096"}}));
  EXPECT_EQ(spec.chunkSizes, (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(spec.toJson(),
            R"({"chunks":["/data/one","/data/two"],"chunk_sizes":[10,20],"storage":"diskfile","io_buffer_size":"4096"})");
  FileSpec again;
  ASSERT_TRUE(again.fromJson(spec.toJson()));
  EXPECT_EQ(again, spec);
  EXPECT_FALSE(again.fromJson("[1]"));
  EXPECT_EQ(again, FileSpec());

  FileSpec ab, a_b;
  ab.chunks = {"ab"};
  a_b.chunks = {"a", "b"};
  EXPECT_NE(ab.getXXHash(), a_b.getXXHash());
  EXPECT_EQ(ab.getXXHash().size(), 16u);
  EXPECT_EQ(ab.getEasyPath(), "ab");
  FileSpec three;
  three.fileHandlerName = "diskfile";
  three.chunks = {"/a/very/long/folder/name/that/goes/on/and/on/rec.ktq", "/short", "/x"};
  EXPECT_EQ(three.getEasyPath(),
            R"({"chunks":["/a/very/long/folde...goes/on/and/on/rec.ktq","/short","/x"],"storage":"diskfile"})");
  FileSpec remote;
  remote.fileHandlerName = "http";
  remote.uri = "http://example.org:80/x";
  EXPECT_EQ(remote.getSourceLocation(), "http://example.org");
  EXPECT_EQ(remote.getEasyPath(), "http://example.org:80/x");
  remote.fileName = "x";
  EXPECT_EQ(remote.getEasyPath(), "uri: http://example.org:80/x, name: x");
}

TEST(FileHandlerFactory, OpensThroughTheNamedHandler) {
  TempDir dir;
  writeFile(dir.file("a.ktq"), Bytes(10, 1));
  std::unique_ptr<FileHandler> handler;
  ASSERT_EQ(FileHandlerFactory::getInstance().delegateOpen("diskfile:" + dir.file("a.ktq"), handler), SUCCESS);
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->getFileHandlerName(), "diskfile");
  EXPECT_EQ(handler->getTotalSize(), 10);
  EXPECT_FALSE(handler->setCachingStrategy(CachingStrategy::Passive));
  EXPECT_EQ(handler->getCachingStrategy(), CachingStrategy::Streaming);
  EXPECT_TRUE(handler->isAvailableOrPrefetch(100));
  EXPECT_FALSE(handler->showProgress());

  // A given delegate that can open the FileSpec keeps it; without one the disk file opens it itself.
  DiskFile disk;
  ASSERT_EQ(disk.delegateOpen(FileSpec(dir.file("a.ktq")), handler), SUCCESS);
  EXPECT_TRUE(handler);
  EXPECT_FALSE(disk.isOpened());
  handler.reset();
  ASSERT_EQ(disk.delegateOpen(FileSpec(dir.file("a.ktq")), handler), SUCCESS);
  EXPECT_FALSE(handler);
  EXPECT_TRUE(disk.isOpened());
  EXPECT_EQ(FileHandlerFactory::getInstance().getFileHandler("remote"), nullptr);
  FileHandlerFactory::getInstance().registerFileHandler(std::make_unique<DiskFile>());
  EXPECT_NE(FileHandlerFactory::getInstance().getFileHandler("diskfile"), nullptr);
}
