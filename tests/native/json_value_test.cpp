// The JSON value itself: its kinds, copies and moves, strings built in
// place, and the arenas its parts live in.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/arena.hpp"
#include "json/mapped.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace veltrane::json {
namespace {

Value level(std::string_view price, std::string_view size) {
  Members m(2);
  m[0].key = "price";
  m[0].value = Value::string(price);
  m[1].key = "size";
  m[1].value = Value::string(size);
  return Value::sorted_object(std::move(m));
}

Value book(int levels) {
  Array bids;
  for (int i = 0; i < levels; ++i)
    bids.push_back(level("0." + std::to_string(i), std::to_string(1000 + i) + ".25"));
  Members m;
  m.push_back(Member{"bids", Value::array(std::move(bids))});
  m.push_back(Member{"market", Value::string("m")});
  return Value::sorted_object(std::move(m));
}

TEST(Value, KindsAndAccess) {
  EXPECT_TRUE(Value().is_null());
  EXPECT_EQ(Value(true).as_bool(), true);
  EXPECT_EQ(Value::uint(7).as_uint(), 7u);
  EXPECT_EQ(Value::integer(-7).as_int(), -7);
  EXPECT_EQ(Value::number(0.5).as_float(), 0.5);
  EXPECT_TRUE(Value::number(1.0 / 0.0).is_null());
  EXPECT_EQ(Value::string("abc").as_string(), "abc");
  EXPECT_EQ(Value::array({Value(false)}).as_array().size(), 1u);
  EXPECT_EQ(level("1", "2").find("size")->as_string(), "2");
  EXPECT_EQ(level("1", "2").find("other"), nullptr);
}

// A lookup with a guessed place finds what the plain lookup finds, whatever
// the guess (right, another key's, past the end), and leaves the guess where
// the key was found.
TEST(Value, LookupWithAGuessFindsTheSameMember) {
  const Value lv = level("1", "2");
  const Value other = book(1);
  struct Case {
    const Value* in;
    std::string_view key;
    std::uint32_t guess;
  };
  const Case cases[] = {{&lv, "size", 1},   {&lv, "size", 0},    {&lv, "price", 7},
                        {&lv, "other", 1},  {&other, "size", 1}, {&other, "market", 1},
                        {&other, "bids", 99}};
  for (const Case& c : cases) {
    std::uint32_t guess = c.guess;
    const Value* found = c.in->find(c.key, guess);
    EXPECT_EQ(found, c.in->find(c.key)) << c.key << " guessed at " << c.guess;
    if (found != nullptr) EXPECT_EQ(c.in->as_object().keys()[guess], c.key);
  }
  std::uint32_t guess = 0;
  EXPECT_EQ(Value::string("size").find("size", guess), nullptr);
  EXPECT_EQ(Value().find("size", guess), nullptr);
}

TEST(Value, ReadingAnotherKindIsABrokenInvariant) {
  EXPECT_THROW((void)Value::string("1").as_uint(), std::logic_error);
  EXPECT_THROW((void)Value().as_object(), std::logic_error);
  EXPECT_THROW((void)Value::uint(1).as_string(), std::logic_error);
}

TEST(Value, CopiesAreEqualAndMovesTakeOver) {
  const Value original = book(3);
  Value copy = original;
  EXPECT_EQ(copy, original);
  Value moved = std::move(copy);
  EXPECT_EQ(moved, original);
  Value assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  assigned = Value::uint(5);  // an object replaced by a number
  EXPECT_EQ(assigned.as_uint(), 5u);
  assigned = std::move(moved);  // and back
  EXPECT_EQ(to_compact(assigned), to_compact(original));
}

TEST(Value, AssigningAPartOfItselfKeepsThePart) {
  Value v = book(2);
  const Value expected = v.as_object()[0].value.as_array()[1];
  v = v.as_object()[0].value.as_array()[1];  // a copy of an element
  EXPECT_EQ(v, expected);

  Value w = book(2);
  Value& inner = const_cast<Value&>(w.as_object()[0].value);
  w = std::move(inner);  // the bids array taken out of its own object
  EXPECT_EQ(w.as_array().size(), 2u);
  EXPECT_EQ(w.as_array()[0].find("price")->as_string(), "0.0");

  Value s = Value::string("x");
  s = s;  // NOLINT: self-assignment on purpose
  EXPECT_EQ(s.as_string(), "x");
}

TEST(Value, StringsBuiltInPlaceOfEveryLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    EXPECT_EQ(Value::string(std::string_view(text)).as_string(), text) << n;
    Value v = Value::uint(1);
    v.set_string(text);
    EXPECT_EQ(v.as_string(), text) << n;
    v.set_string("short");  // a string replaced by another
    EXPECT_EQ(v.as_string(), "short");
    std::string out;
    assign_text(out, text);
    EXPECT_EQ(out, text) << n;
    std::string grown = "already something longer than sixteen bytes";
    assign_text(grown, text);
    EXPECT_EQ(grown, text) << n;
  }
  // Bytes of every value, the zero byte included.
  const std::string binary("\0\x01\xff" "a\0b", 6);
  std::string out;
  assign_text(out, binary);
  EXPECT_EQ(out, binary);
}

TEST(Arena, ObjectsAndArraysOfEverySize) {
  // Members from one to past a chunk's worth, grown one by one; built alone
  // (an arena each) and inside a scope (one arena for all).
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 300; ++i) keys.push_back("k" + std::to_string(1000 + i));
  for (const bool scoped : {false, true}) {
    std::optional<BuildScope> scope;
    if (scoped) scope.emplace();
    for (std::size_t n = 1; n <= keys.size(); n += n < 20 ? 1 : 37) {
      Members m;
      for (std::size_t i = 0; i < n; ++i) m.push_back(Member{keys[i], Value::uint(i)});
      const Value v = Value::sorted_object(std::move(m));
      ASSERT_EQ(v.as_object().size(), n);
      EXPECT_EQ(v.as_object()[n - 1].key, keys[n - 1]);
      EXPECT_EQ(v.as_object()[n - 1].value.as_uint(), n - 1);
    }
    Array a;
    for (int i = 0; i < 5000; ++i) a.push_back(Value::string(std::string(20, static_cast<char>('a' + i % 26))));
    const Value big = Value::array(std::move(a));
    EXPECT_EQ(big.as_array()[4999].as_string(), std::string(20, 'a' + 4999 % 26));
  }
}

TEST(Arena, PartsTakenOutOutliveTheirTree) {
  const std::size_t before = Arena::live();
  {
    Value element;
    Value member;
    {
      auto list = from_text<Value>(R"([{"price":"0.5","name":"a name longer than sixteen bytes"},[1,2]])");
      ASSERT_TRUE(list);
      // An element moved out, as a list answer is split into records, and a
      // member copied out: both share the list's arena.
      element = std::move(const_cast<Value&>(list->as_array()[0]));
      member = *element.find("name");
      EXPECT_EQ(list->as_array().size(), 2u);  // the list itself is unchanged
    }
    EXPECT_EQ(member.as_string(), "a name longer than sixteen bytes");
    EXPECT_EQ(to_compact(element), R"({"name":"a name longer than sixteen bytes","price":"0.5"})");
  }
  EXPECT_EQ(Arena::live(), before);
}

TEST(Arena, ValuesOfManyArenasNestedInOne) {
  const std::size_t before = Arena::live();
  {
    // Values built alone, each in an arena of its own, put into one array:
    // the array's arena keeps theirs alive.
    Value inner = Value::array({Value::string("x a string that has its own arena"), Value::uint(1)});
    const Value copy = inner;
    Value outer = Value::array({std::move(inner), copy, Value::string("y a string with one more arena")});
    const Value part = outer.as_array()[1];
    outer = Value();
    EXPECT_EQ(to_compact(part), R"(["x a string that has its own arena",1])");
  }
  EXPECT_EQ(Arena::live(), before);
}

TEST(Arena, ScopesBuildIntoOneArenaAndTheirResultLeaves) {
  const std::size_t before = Arena::live();
  Value kept;
  {
    BuildScope outer;
    {
      BuildScope inner;  // inside another scope: builds into the outer one's arena
      EXPECT_FALSE(inner.outermost());
      Value v = Value::array({Value::string("built in the outer scope's arena"), Value::uint(2)});
      kept = detail::Build::leave(inner, std::move(v));  // still the outer scope's
    }
    EXPECT_EQ(Arena::live(), before + 1);
    kept = detail::Build::leave(outer, std::move(kept));
  }
  EXPECT_EQ(Arena::live(), before + 1);  // held by `kept` alone now
  EXPECT_EQ(to_compact(kept), R"(["built in the outer scope's arena",2])");
  kept = Value();
  EXPECT_EQ(Arena::live(), before);
}

TEST(Arena, FailedReadsLetGoOfWhatTheyBuilt) {
  const std::size_t before = Arena::live();
  for (const char* text : {R"([{"a":"a string longer than sixteen bytes","b":[1,{"c":2}]},{"d":)",
                           R"({"a":[1,2,3],"a":"again and longer than sixteen","b":[1 2]})",
                           R"([[[[["a string longer than sixteen bytes"]]]]])"}) {
    (void)from_text<Value>(text);
    (void)from_text<Value>(text + std::string("]"));
  }
  EXPECT_EQ(Arena::live(), before);
}

TEST(Arena, ValuesBuiltOnOneThreadAndFreedOnAnother) {
  // Workers build values that other threads free: arenas go back to their
  // pool from any thread, and the next answer on any thread takes them.
  const std::size_t before = Arena::live();
  for (int round = 0; round < 3; ++round) {
    std::vector<Value> made;
    std::thread builder([&] {
      for (int i = 0; i < 20; ++i) made.push_back(book(500));
      for (int i = 0; i < 5; ++i) {
        auto read = from_text<Value>(to_compact(book(3000)));
        ASSERT_TRUE(read);
        made.push_back(std::move(*read));
      }
    });
    builder.join();
    std::thread freer([&] {
      for (Value& v : made) v = Value();
      made.clear();
      for (int i = 0; i < 5; ++i) EXPECT_EQ(book(300).as_object()[0].value.as_array().size(), 300u);
    });
    freer.join();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(to_compact(book(2)), to_compact(book(2)));
  }
  EXPECT_EQ(Arena::live(), before);
}

TEST(Arena, FreedStorageKeptForLaterAnswersStaysWithinItsBound) {
  const std::size_t limit = Arena::pooled_bytes_limit();
  EXPECT_LE(limit, std::size_t{32} << 20);  // a few answers' worth
  constexpr std::size_t kMB = std::size_t{1} << 20;
  // Arenas of the usual sizes, grown past their first chunk, all freed.
  std::vector<Arena*> arenas;
  for (int round = 0; round < 3; ++round)
    for (std::size_t mb : {1, 2, 3, 6, 12}) {
      Arena* a = Arena::create(mb * kMB);
      for (int i = 0; i < 4; ++i) std::memset(a->allocate(mb * kMB), 1, mb * kMB);
      arenas.push_back(a);
    }
  for (Arena* a : arenas) {
    a->release();
    EXPECT_LE(Arena::pooled_bytes(), limit);
  }
  EXPECT_GT(Arena::pooled_bytes(), 0u);  // the usual sizes are still kept

  // A huge answer's arena goes back whole: nothing of it joins the pool.
  const std::size_t pooled = Arena::pooled_bytes();
  Arena* huge = Arena::create(100 * kMB);
  for (int i = 0; i < 3; ++i) std::memset(huge->allocate(20 * kMB), 2, 20 * kMB);
  huge->release();
  EXPECT_EQ(Arena::pooled_bytes(), pooled);
}

#if !defined(__SANITIZE_ADDRESS__)
// The process's mapped address space (VmSize), in bytes.
std::size_t address_space() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmSize: %zu kB", &kb) == 1) break;
  std::fclose(f);
  return kb << 10;
}
#endif

// Arenas sized from a long text but barely written to (small answers padded
// with blanks), many alive at once, then freed: the pool keeps what was
// written, not the address space of their chunks, and a chunk taken from it
// again holds its whole size.
TEST(Arena, FreedChunksKeepNoMoreAddressSpaceThanWhatWasWritten) {
  constexpr std::size_t kMB = std::size_t{1} << 20;
  constexpr std::size_t kText = 1400 * 1024;  // twice a 700 KB answer: 2 MB chunks
#if !defined(__SANITIZE_ADDRESS__)
  const std::size_t before = address_space();
#endif
  std::vector<Arena*> arenas;
  for (int i = 0; i < 400; ++i) {
    Arena* a = Arena::create(kText);
    std::memset(a->allocate(64), 1, 64);
    arenas.push_back(a);
  }
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_GE(address_space(), before + 600 * kMB);  // a few came from the pool
#endif
  for (Arena* a : arenas) a->release();
  EXPECT_LE(Arena::pooled_bytes(), Arena::pooled_bytes_limit());
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(address_space(), before + Arena::pooled_bytes_limit() + 8 * kMB);
#endif

  // Chunks of the pool, cut back, are whole again when taken: every byte of
  // their size can be written.
  for (int round = 0; round < 2; ++round) {
    arenas.clear();
    for (int i = 0; i < 8; ++i) {
      Arena* a = Arena::create(kText);
      auto* p = static_cast<unsigned char*>(a->allocate(kText));
      std::memset(p, 0x5a + i, kText);
      arenas.push_back(a);
    }
    for (Arena* a : arenas) a->release();
  }
  Arena* a = Arena::create(kText);
  auto* p = static_cast<unsigned char*>(a->allocate(kText));
  std::memset(p + kText / 2, 7, kText / 2);
  EXPECT_EQ(p[kText - 1], 7);
  a->release();
  EXPECT_LE(Arena::pooled_bytes(), Arena::pooled_bytes_limit());
}

// A scratch vector that grows to megabytes and shrinks again leaves the
// general allocator's own mappings alone (whose unmapping would make it keep
// later blocks of that size on its heaps), and keeps what it holds.
TEST(Mapped, LargeBlocksBypassTheGeneralAllocator) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "every block comes from the allocator under AddressSanitizer";
#else
  const std::size_t glibc_mapped = mallinfo2().hblkhd;
  std::vector<std::uint64_t, MappedAllocator<std::uint64_t>> v;
  for (std::uint64_t i = 0; i < (std::uint64_t{4} << 20); ++i) v.push_back(i);  // 32 MB
  EXPECT_EQ(mallinfo2().hblkhd, glibc_mapped);
  for (std::uint64_t i = 0; i < v.size(); i += 4099) ASSERT_EQ(v[i], i);
  v.resize(10);
  v.shrink_to_fit();  // back below the mapped size: from the allocator again
  EXPECT_EQ(v.back(), 9u);
  std::vector<std::uint64_t, MappedAllocator<std::uint64_t>>().swap(v);
  EXPECT_EQ(mallinfo2().hblkhd, glibc_mapped);
#endif
}

}  // namespace
}  // namespace veltrane::json
