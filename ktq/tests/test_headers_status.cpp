// File and record headers, and the status codes with their messages.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "ktq/ErrorCode.h"
#include "ktq/FileFormat.h"
#include "ktq/FileHandlerFactory.h"
#include "ktq/FileSpec.h"
#include "ktq_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

// Runs `check` in a fresh child process, so that process-wide state (domain
// codes) starts empty; the child's exit code is the number of failed checks.
int inFreshProcess(const std::function<int()>& check) {
  // The child works on a copy of the parent's memory, so domain codes it registers never reach the
  // tests that run later in the parent.
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it never returns into the test runner and neither runs exit
  // handlers nor flushes output buffers copied from the parent. An exit status carries eight bits,
  // so the count must stay below 256.
  if (pid == 0) {
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code and is reported as 100, so a crash cannot pass for
  // zero failures.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

TEST(FileHeader, WrittenLayoutSpellsTheMagicWordsAndSizes) {
  TempDir dir;
  DiskFile file;
  ASSERT_EQ(file.create(dir.file("h.ktq")), SUCCESS);
  FileFormat::FileHeader header{};
  header.init();
  header.enableFrontIndexRecordSupport();
  // Eight different byte values make any swapped or misplaced byte visible when the field is read
  // back as little-endian at offset 24.
  header.indexRecordOffset.set(0x1122334455667788);
  ASSERT_EQ(file.write(header), SUCCESS);
  ASSERT_EQ(file.close(), SUCCESS);

  const Bytes b = readFile(dir.file("h.ktq"));
  ASSERT_EQ(b.size(), 80u);
  // The magic text is split: its first eight characters open the header and "rnal" stands at byte
  // 72, followed by the format version word. These last eight bytes end exactly at 80, the header
  // size.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "TarvoJou");
  EXPECT_EQ(std::string(b.begin() + 72, b.end()), "rnalKTQ2");
  EXPECT_EQ(le32(b, 16), 80u);
  EXPECT_EQ(le32(b, 20), 32u);
  EXPECT_EQ(le64(b, 24), 0x1122334455667788u);
  // Bytes 48 to 71 must be written as zeros, not left with whatever was in memory.
  for (size_t i = 48; i < 72; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_NE(le64(b, 8), 0u);
}

TEST(FileHeader, CreationIdsKeepTimeAboveThirtyRandomBits) {
  FileFormat::FileHeader a{}, b{};
  a.init();
  b.init();
  // A mask of the low 30 bits, 2^30 - 1. Clearing them leaves the time part and keeping them
  // leaves the random part.
  const uint64_t low = (uint64_t{1} << 30) - 1;
  const uint64_t ida = a.creationId.get(), idb = b.creationId.get();
  // Same or next microsecond: the time part is within a few ticks of 2^30 ns.
  EXPECT_LE((idb & ~low) - (ida & ~low), uint64_t{4} << 30);
  std::set<uint64_t> randomParts;
  for (int i = 0; i < 8; ++i) {
    FileFormat::FileHeader h{};
    h.init();
    randomParts.insert(h.creationId.get() & low);
  }
  // Only requires that the eight random parts are not all equal. Demanding eight distinct values
  // would allow a rare chance failure.
  EXPECT_GT(randomParts.size(), 1u);
}

// Both sizes may exceed the current 80 and 32 by up to 200 bytes, so 280 and 232 pass while 281
// and 233 fail. Anything smaller than the current size is refused.
TEST(FileHeader, SizeTestAcceptsLargerHeadersWithinBounds) {
  struct Case {
    uint32_t fileHeaderSize, recordHeaderSize;
    bool ok;
  } cases[] = {{80, 32, true},  {280, 232, true}, {281, 32, false}, {80, 233, false},
               {79, 32, false}, {80, 31, false},  {0, 0, false}};
  for (const Case& c : cases) {
    FileFormat::FileHeader h{};
    h.init();
    h.fileHeaderSize.set(c.fileHeaderSize);
    h.recordHeaderSize.set(c.recordHeaderSize);
    EXPECT_EQ(h.looksLikeAKTQFile(), c.ok) << c.fileHeaderSize << "/" << c.recordHeaderSize;
  }
  FileFormat::FileHeader wrongThird{};
  wrongThird.init();
  wrongThird.magicHeader3.set(FileFormat::fourCharCode('r', 'n', 'a', 'x'));
  EXPECT_FALSE(wrongThird.looksLikeAKTQFile());
  // The general test takes the three magic words from the caller, so the same header passes once
  // the altered third word is the one asked for.
  EXPECT_TRUE(wrongThird.looksLikeOurFiles(FileFormat::kMagicHeader1, FileFormat::kMagicHeader2,
                                           FileFormat::fourCharCode('r', 'n', 'a', 'x')));
}

TEST(FileHeader, VersionsAndEndOfUserRecords) {
  FileFormat::FileHeader h{};
  h.init();
  struct Version {
    const char* word;
    bool ok;
  } versions[] = {{"KTQ1", true}, {"KTQ2", true}, {"KTQ3", true}, {"KTQ4", false}};
  for (const Version& v : versions) {
    h.fileFormatVersion.set(FileFormat::fourCharCode(v.word[0], v.word[1], v.word[2], v.word[3]));
    EXPECT_EQ(h.isFormatSupported(), v.ok) << v.word;
  }
  // The index offset marks the end of the user records only when it lies after the first user
  // record and before the end of the file. With 300 the index comes before the records, and with
  // 1000 it is at the file's end, so both give the file size.
  struct End {
    int64_t firstUser, index, expected;
  } ends[] = {{500, 900, 900}, {500, 300, 1000}, {500, 1000, 1000}};
  for (const End& e : ends) {
    h.firstUserRecordOffset.set(e.firstUser);
    h.indexRecordOffset.set(e.index);
    EXPECT_EQ(h.getEndOfUserRecordsOffset(1000), e.expected) << e.index;
  }
  // The offset 900 would be valid again, but with a wrong magic word the header's offsets are not
  // used and the file size is returned.
  h.indexRecordOffset.set(900);
  h.magicHeader1.set(0);
  EXPECT_EQ(h.getEndOfUserRecordsOffset(1000), 1000);
}

TEST(RecordHeader, FieldsTypeIdsAndNames) {
  FileFormat::RecordHeader r;
  const Bytes zero(32, 0);
  EXPECT_EQ(std::memcmp(&r, zero.data(), 32), 0);
  // The three sizes are easy to mix up: 100 is the previous record's size, 200 this record's size
  // and 300 the uncompressed size. The parsed fields below pin that order.
  r.initHeader(RecordType::Configuration, StreamId(static_cast<RecordableTypeId>(1234), 7), 2.5, 9,
               CompressionType::Lz4, 100, 200, 300);
  Bytes b(32);
  std::memcpy(b.data(), &r, 32);
  const ParsedRecordHeader p = parseRecordHeader(b, 0);
  EXPECT_EQ(p.recordSize, 200u);
  EXPECT_EQ(p.previousRecordSize, 100u);
  EXPECT_EQ(p.typeId, 1234);
  EXPECT_EQ(p.formatVersion, 9u);
  EXPECT_EQ(p.timestamp, 2.5);
  EXPECT_EQ(p.instanceId, 7);
  EXPECT_EQ(p.recordType, 2);
  EXPECT_EQ(p.compressionType, 1);
  EXPECT_EQ(p.uncompressedSize, 300u);

  // The index and description headers keep what they do not own.
  r.initIndexHeader(2, 50, 60, CompressionType::Zstd);
  EXPECT_EQ(r.instanceId.get(), 7);
  // The size passed in leaves out the record header: 50 + 32 = 82.
  EXPECT_EQ(r.recordSize.get(), 82u);
  EXPECT_EQ(r.getRecordableTypeId(), RecordableTypeId::KTQIndex);
  EXPECT_EQ(r.timestamp.get(), kMaxTimestamp);
  // Takes no compression argument, so the Zstd set by the index header before it must still be
  // there.
  r.initDescriptionHeader(2, 40, 0);
  EXPECT_EQ(r.getCompressionType(), CompressionType::Zstd);
  EXPECT_EQ(r.getRecordableTypeId(), RecordableTypeId::KTQDescription);

  // Stored ids from 100000 up are moved down by 34500, so 100000 becomes 65500 and 100035 becomes
  // 65535. Other values just keep their low 16 bits: 99999 - 65536 = 34463, and -1 gives 65535.
  struct TypeId {
    int32_t stored;
    uint16_t read;
  } ids[] = {{99999, 34463}, {100000, 65500}, {100035, 65535}, {-1, 65535}, {1, 1}};
  for (const TypeId& t : ids) {
    EXPECT_EQ(static_cast<uint16_t>(FileFormat::readRecordableTypeId(t.stored)), t.read) << t.stored;
  }
  struct Name {
    uint8_t type;
    const char* name;
  } names[] = {{0, "Undefined"}, {1, "State"}, {2, "Configuration"}, {3, "Data"}, {4, "Tags"}, {5, "Undefined"}};
  for (const Name& n : names) {
    EXPECT_EQ(toString(static_cast<RecordType>(n.type)), n.name);
    EXPECT_STREQ(Record::typeName(static_cast<RecordType>(n.type)), n.name);
  }
}

TEST(StatusCodes, MessagesOfLibraryAndSystemCodes) {
  // 200035 is the highest library code here with a text, and 200036 falls to the unknown form.
  // Codes outside the library's range go to strerror, which is called for the expected text too
  // because its wording depends on the platform.
  struct Case {
    int code;
    std::string message;
  } cases[] = {
      {0, "Success"},
      {200004, "Not a KTQ file"},
      {200013, "Invalid uri format"},
      {200014, "Invalid character in uri"},
      {200022, "Reindexing error"},
      {200024, "Requested FileHandler not available"},
      {200026, "File handler mismatch"},
      {200027, "Could not parse filepath"},
      {200035, "DiskFile unexpected partial write"},
      {200036, "<Unknown error code '200036'>"},
      {199999 + 1 + 36, "<Unknown error code '200036'>"},
      {ENOENT, std::strerror(ENOENT)},
      {-1, std::strerror(-1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorCodeToMessage(c.code), c.message) << c.code;
  }
  EXPECT_EQ(errorCodeToMessageWithCode(200004), "Not a KTQ file (#200004)");
}

TEST(StatusCodes, DomainCodesInAFreshProcess) {
  const int failures = inFreshProcess([] {
    int failed = 0;
    // Has to run before the first domainErrorCode call: until then 201100 is unknown, and
    // afterwards the same number gives the name of its domain.
    failed += errorCodeToMessage(201100) != "<Unknown error code '201100'>";
    failed += domainErrorCode(ErrorDomain::Lz4Decompression, -3, "abc") != 201001;
    failed += errorCodeToMessage(201001) != "LZ4 Decompression error -3: abc";
    failed += errorCodeToMessageWithCode(201001) != "LZ4 Decompression error -3: abc (#201001)";
    failed += errorCodeToMessage(201100) != "ZSTD Compression";
    // Codes are handed out in order of first use within a domain: -20 gets 201201 and -22 gets
    // 201202. Reporting -20 again returns its old code but replaces the stored message with the
    // newer one.
    failed += domainErrorCode(ErrorDomain::ZstdDecompression, -20, "first") != 201201;
    failed += domainErrorCode(ErrorDomain::ZstdDecompression, -22, "second") != 201202;
    failed += domainErrorCode(ErrorDomain::ZstdDecompression, -20, "again") != 201201;
    failed += errorCodeToMessage(201201) != "ZSTD Decompression error -20: again";
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

TEST(StatusCodes, DomainOverflowFromEightThreads) {
  // Eight threads share out 200 distinct values of one domain: 98 get codes of
  // their own, all others the overflow code, and a value keeps its code.
  std::vector<std::vector<int>> codes(8, std::vector<int>(200));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &codes] {
      for (int v = 0; v < 200; ++v) {
        // Each thread starts 25 values further on, thread 3 at 75 for example, so the threads
        // register different values at the same moment and still cover all 200.
        const int value = (v + 25 * t) % 200;
        // Each thread writes only to its own inner vector, so the results need no lock. Looking up
        // the message right away mixes reads with other threads' registrations.
        codes[t][value] = domainErrorCode(ErrorDomain::QvKtq, 5000 + value, "x");
        (void)errorCodeToMessage(codes[t][value]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> own;
  int overflowed = 0;
  for (int v = 0; v < 200; ++v) {
    for (int t = 1; t < 8; ++t) ASSERT_EQ(codes[t][v], codes[0][v]) << v;
    if (codes[0][v] == 201399) {
      overflowed++;
    } else {
      own.insert(codes[0][v]);
    }
  }
  // Which values get a code of their own depends on timing, so only the totals and the range are
  // checked: 201301 to 201398 are 98 codes, and 200 - 98 = 102 values share 201399. Other values
  // of this domain registered earlier in the process would use up some of the 98.
  EXPECT_EQ(own.size(), 98u);
  EXPECT_EQ(*own.begin(), 201301);
  EXPECT_EQ(*own.rbegin(), 201398);
  EXPECT_EQ(overflowed, 102);
  EXPECT_EQ(errorCodeToMessage(201399), "qvKTQ error: <too many domain errors to track>");
}

TEST(StatusCodes, SpecificationTextsGiveTheirStatusAndMessage) {
  LogCapture log;
  struct Case {
    const char* text;
    int status;
    const char* message;
  } cases[] = {
      {"1abc:/x", INVALID_URI_FORMAT, "Schema of URI '1abc:/x' should start with a letter"},
      {":abc", INVALID_URI_FORMAT, "Schema doesn't exist in uri before ':': :abc"},
      {"ab:?x=1", INVALID_URI_FORMAT, "Cannot parse input string 'ab:?x=1'. This is not a URI."},
      {"diskfile:/tmp/a%0Ab.ktq", INVALID_URI_CHARACTER, "Path contains invalid character /tmp/a%0Ab.ktq"},
      {"{\"chunks\": [", FILEPATH_PARSE_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a message logged by an earlier one cannot satisfy the check.
    log.clear();
    std::string scheme, path;
    std::map<std::string, std::string> query;
    FileSpec spec;
    // Text starting with a brace is read as a JSON specification and the rest as a URI. After the
    // failed JSON parse the spec must still equal a default one.
    const int status = c.text[0] == '{' ? spec.fromPathJsonUri(c.text) : FileSpec::parseUri(c.text, scheme, path, query);
    EXPECT_EQ(status, c.status) << c.text;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << c.text;
    } else {
      EXPECT_EQ(spec, FileSpec());
    }
  }
  std::unique_ptr<FileHandler> handler;
  log.clear();
  EXPECT_EQ(FileHandlerFactory::getInstance().delegateOpen("remote:/x/y.ktq", handler), FILE_HANDLER_UNAVAILABLE);
  EXPECT_FALSE(handler);
  EXPECT_TRUE(log.contains("No FileHandler 'remote' available to open"));
  DiskFile disk;
  log.clear();
  EXPECT_EQ(disk.open("remote:/x/y.ktq"), FILE_HANDLER_MISMATCH);
  EXPECT_TRUE(log.contains(
      "FileHandler mismatch. This FileHandler is 'diskfile', but this path requires a FileHandler for 'remote'."));
}
