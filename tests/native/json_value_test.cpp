// The JSON value itself: its kinds, copies and moves, strings built in
// place, and the blocks its members live in.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/blocks.hpp"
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

TEST(Value, ReadingAnotherKindIsABrokenInvariant) {
  EXPECT_THROW((void)Value::string("1").as_uint(), std::logic_error);
  EXPECT_THROW((void)Value().as_object(), std::logic_error);
  EXPECT_THROW((void)Value::uint(1).as_string(), std::logic_error);
}

TEST(Value, CopiesAreDeepAndMovesTakeOver) {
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

TEST(Blocks, ObjectsOfEverySizeAndShortArrays) {
  // Members from one to past the largest kept block size, grown one by one.
  for (std::size_t n = 1; n <= detail::kMaxBlock / sizeof(Member) + 2; ++n) {
    Members m;
    for (std::size_t i = 0; i < n; ++i) m.push_back(Member{"k" + std::to_string(100 + i), Value::uint(i)});
    const Value v = Value::sorted_object(std::move(m));
    ASSERT_EQ(v.as_object().size(), n);
    EXPECT_EQ(v.as_object()[n - 1].value.as_uint(), n - 1);
  }
  Array a;
  for (int i = 0; i < 50; ++i) a.push_back(Value::integer(-i));
  EXPECT_EQ(Value::array(std::move(a)).as_array()[49].as_int(), -49);
}

TEST(Blocks, ValuesBuiltOnOneThreadAndFreedOnAnother) {
  // Workers build values that other threads free: the blocks move between
  // threads, and threads that end give theirs back.
  for (int round = 0; round < 3; ++round) {
    std::vector<Value> made;
    std::thread builder([&] {
      for (int i = 0; i < 20; ++i) made.push_back(book(500));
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
}

TEST(Blocks, TheAllocatorFreesWhatAnyInstanceAllocated) {
  BlockAllocator<Member> a;
  BlockAllocator<Value> b;
  EXPECT_TRUE(a == BlockAllocator<Member>(b));
  Member* small = a.allocate(2);
  Member* large = a.allocate(detail::kMaxBlock / sizeof(Member) + 1);
  BlockAllocator<Member>(b).deallocate(small, 2);
  BlockAllocator<Member>().deallocate(large, detail::kMaxBlock / sizeof(Member) + 1);
}

}  // namespace
}  // namespace veltrane::json
