/*
 * Checks how the string picks its storage by length, how it grows, and when copies share a block.
 * The tests build a string, change it, then compare its text with a std::string and its category,
 * capacity and reference count with fixed values. Up to 23 characters fit inside the object, 24 to
 * 254 make a medium string, and from 255 on a large one, whose copies share a block until one is
 * written.
 */
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <veloxa/QVString.h>

using veloxa::qvstring;
using Category = veloxa::qvstring_core<char>::Category;

namespace {

// Reads the object's own final byte, index 23 of 24. In a small string it holds 23 minus the
// length.
unsigned char lastByte(const qvstring& s) { return reinterpret_cast<const unsigned char*>(&s)[23]; }

TEST(QVString, CategoriesByLength) {
  static_assert(sizeof(qvstring) == 24);
  struct Case {
    std::size_t length;
    Category category;
    std::size_t capacity;
  };
  // The pairs 23/24 and 254/255 sit on either side of the two category limits.
  const Case cases[] = {
      {0, Category::isSmall, 23},    {8, Category::isSmall, 23},
      {23, Category::isSmall, 23},   {24, Category::isMedium, 24},
      {254, Category::isMedium, 254}, {255, Category::isLarge, 255},
      {1000, Category::isLarge, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'q');
    qvstring s(text.data(), text.size());
    EXPECT_EQ(s.core().category(), c.category);
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_EQ(s.size(), c.length);
    EXPECT_EQ(std::string(s.c_str()), text);
    if (c.category == Category::isLarge) {
      EXPECT_EQ(s.core().largeRefCount(), 1u);
    }
  }
  qvstring full(std::string(23, 'a'));
  EXPECT_EQ(lastByte(full), 0);  // doubles as the terminator
  qvstring five("hello");
  EXPECT_EQ(lastByte(five), 23 - 5);
}

TEST(QVString, GrowthCapacities) {
  qvstring s(std::string(23, 'a'));
  s.append("b", 1);
  EXPECT_EQ(s.core().category(), Category::isMedium);
  EXPECT_EQ(s.capacity(), 46u);
  EXPECT_EQ(s.toStdString(), std::string(23, 'a') + "b");

  qvstring m(std::string(100, 'm'));
  EXPECT_EQ(m.capacity(), 100u);
  m.push_back('x');
  // Growth from a full medium string is 1.5 x 100 + 1 = 151, which is still within the medium
  // limit.
  EXPECT_EQ(m.capacity(), 151u);

  // 1.5 x 200 + 1 would pass the medium limit: the string becomes large.
  qvstring toLarge(std::string(200, 'z'));
  toLarge.append("!", 1);
  EXPECT_EQ(toLarge.core().category(), Category::isLarge);
  EXPECT_EQ(toLarge.capacity(), 301u);
  EXPECT_EQ(toLarge.toStdString(), std::string(200, 'z') + "!");

  // A big jump reserves the exact new size.
  qvstring jump("ab");
  std::string tail(500, 't');
  jump.append(tail.data(), tail.size());
  EXPECT_EQ(jump.capacity(), 502u);
  EXPECT_EQ(jump.core().category(), Category::isLarge);
}

TEST(QVString, SelfAppendWhileBufferMoves) {
  // Each round adds half the length. Starting at 10 the sizes run 15, 22, 33, 49, leaving small in
  // round three; 100 reaches 337 in round three and becomes large.
  for (std::size_t len : {10u, 20u, 23u, 100u, 254u, 300u}) {
    SCOPED_TRACE(len);
    std::string ref;
    for (std::size_t i = 0; i < len; ++i) ref += char('a' + i % 26);
    qvstring s(ref);
    // Append the middle part of itself, repeatedly, across every category.
    for (int round = 0; round < 4; ++round) {
      std::size_t off = s.size() / 4, n = s.size() / 2;
      // The source lies in the buffer being grown, so append must not read it through a pointer
      // that the move has made stale.
      s.append(s.data() + off, n);
      ref.append(ref, off, n);
      ASSERT_EQ(s.toStdString(), ref);
      ASSERT_EQ(s.c_str()[s.size()], '\0');
    }
  }
}

TEST(QVString, SharedLargeBlockIsCopiedOnWrite) {
  qvstring a(std::string(300, 'L'));
  qvstring b(a);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.core().largeRefCount(), 2u);
  EXPECT_EQ(b.capacity(), 300u);  // shared: nothing past the size is usable
  // The block has two owners here, so b has to take a private copy before it writes, and a is left
  // as sole owner.
  b.append("tail");
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(a.toStdString(), std::string(300, 'L'));
  EXPECT_EQ(b.toStdString(), std::string(300, 'L') + "tail");
  EXPECT_EQ(a.core().largeRefCount(), 1u);
  EXPECT_EQ(b.core().largeRefCount(), 1u);

  // Writing through mutableData also unshares.
  qvstring c(a);
  c.mutableData()[0] = 'X';
  EXPECT_EQ(a[0], 'L');
  EXPECT_EQ(c[0], 'X');

  // Medium copies never share.
  qvstring m1(std::string(40, 'm'));
  qvstring m2(m1);
  EXPECT_NE(m1.data(), m2.data());
}

TEST(QVString, MoveAssignAndErrors) {
  qvstring a(std::string(300, 'x'));
  qvstring b(std::move(a));
  EXPECT_EQ(b.size(), 300u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move)
  qvstring c("small");
  c = b;
  EXPECT_EQ(c, b);
  c = qvstring("tiny");
  EXPECT_EQ(c, "tiny");
  // A typed pointer selects the C string constructor, which a bare nullptr might not.
  const char* nullText = nullptr;
  try {
    qvstring bad(nullText);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "basic_qvstring: null pointer initializer not valid");
  }
}

TEST(QVString, SmartRealloc) {
  // Mostly empty buffer: a fresh block with only the used bytes copied.
  char* p = static_cast<char*>(std::malloc(100));
  std::memcpy(p, "abcdef", 6);
  // The arguments are the block, its used bytes, its current capacity and the new capacity. The
  // old pointer is dead after the call.
  p = static_cast<char*>(veloxa::smartRealloc(p, 6, 100, 400));
  EXPECT_EQ(std::memcmp(p, "abcdef", 6), 0);
  // Mostly full buffer: the system's reallocation keeps the contents.
  std::memset(p, 'k', 400);
  p = static_cast<char*>(veloxa::smartRealloc(p, 390, 400, 800));
  // Just the first 390 bytes count as used, so index 389 is the last one that must survive.
  EXPECT_EQ(p[0], 'k');
  EXPECT_EQ(p[389], 'k');
  std::free(p);
}

}  // namespace
