// The second-generation trading-data client classes of the submodule `v2`:
// `DataV2` (awaitable) and its blocking twin `DataV2Sync`, 31 methods each,
// made only by `DataApi.v2()` / `DataApiSync.v2()`.
//
// An object holds one copy of its root's main `HttpClient`; every request
// starts from a fresh copy of it, so all of them share the root's pool,
// quotas (with the pause after a 429) and concurrency permits, and keep them
// alive after the root and the object are gone.
//
// Each method is one row; both twins run the same list of rows. A call
// sorts and converts every argument first (TypeError / OverflowError), then
// checks its choice and selector arguments in the order their pairs are
// pushed (ValueError) and builds the whole request, all on the calling
// thread under the lock; only then does the awaitable frame look for the
// running event loop, or the blocking frame release the lock and send. So a
// type error beats a bad choice, and a bad choice beats a missing loop, and
// no argument error ever waits for the request. The `iter_*` methods stop
// after building the request: it becomes the first state of a page walk,
// handed to a page iterator, and nothing is sent until the first step.
//
// The rows are in data_v2_<group>.cpp (see data_v2_rows.hpp); this file has
// the texts of refused input, the classes with their gathered tables, and
// the registration.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/clients/data_v2_rows.hpp"
#include "bindings/registry.hpp"

namespace veltrane::bindings::data_v2_classes {
namespace {

// ---- the refused input, as choice errors show it ------------------------------------

// The code points of valid UTF-8 (a converted Python text always is).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_code(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

// The characters that extend a grapheme without being a mark of category
// Mn or Me (the database's Other_Grapheme_Extend).
bool other_grapheme_extend(char32_t c) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 25> kRanges{{
      {0x09BE, 0x09BE}, {0x09D7, 0x09D7}, {0x0B3E, 0x0B3E}, {0x0B57, 0x0B57},
      {0x0BBE, 0x0BBE}, {0x0BD7, 0x0BD7}, {0x0CC2, 0x0CC2}, {0x0CD5, 0x0CD6},
      {0x0D3E, 0x0D3E}, {0x0D57, 0x0D57}, {0x0DCF, 0x0DCF}, {0x0DDF, 0x0DDF},
      {0x1B35, 0x1B35}, {0x200C, 0x200C}, {0x302E, 0x302F}, {0xFF9E, 0xFF9F},
      {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
      {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172},
      {0xE0020, 0xE007F},
  }};
  for (const auto& [lo, hi] : kRanges)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Whether a non-ASCII character is shown as it is: printable and not
// extending the grapheme before it. Asks the interpreter's character
// database (lock held); when it cannot answer, the character is escaped.
bool shown_as_is(char32_t c) {
  if (other_grapheme_extend(c)) return false;
  py::Ref ch = py::Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
  if (!ch) {
    PyErr_Clear();
    return false;
  }
  py::Ref printable = py::Ref::steal(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
  if (!printable) {
    PyErr_Clear();
    return false;
  }
  if (printable.get() != Py_True) return false;
  py::Ref unicodedata = py::Ref::steal(PyImport_ImportModule("unicodedata"));
  if (!unicodedata) {
    PyErr_Clear();
    return false;
  }
  py::Ref category =
      py::Ref::steal(PyObject_CallMethod(unicodedata.get(), "category", "O", ch.get()));
  if (!category || !PyUnicode_Check(category.get())) {
    PyErr_Clear();
    return false;
  }
  const bool mark = PyUnicode_CompareWithASCIIString(category.get(), "Mn") == 0 ||
                    PyUnicode_CompareWithASCIIString(category.get(), "Me") == 0;
  return !mark;
}

}  // namespace

std::string quoted_input(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : code_points(text)) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F)
      append_code(out, c);
    else if (c < 0x80 || shown_as_is(c))
      append_utf8(out, c);
    else
      append_code(out, c);
  }
  out += '"';
  return out;
}

// ---- choices --------------------------------------------------------------------------

std::expected<std::optional<v2::TimePeriod>, py::Error> time_window(const OptText& text,
                                                                    std::string_view param) {
  return choose<v2::TimePeriod>(text, param, v2::kTimePeriodTexts);
}

py::Error value_error(std::string message) {
  return py::Error::make(py::ExcKind::ValueError, std::move(message));
}

// A list filter: one pair of the texts joined with ",", none when that is
// empty.
routes::JoinedList joined(OptList list) {
  if (!list) return std::nullopt;
  return v2::join_csv(std::move(*list));
}

// ---- classes ------------------------------------------------------------------------

namespace {

// Both twins' method tables, gathered once from the files of the rows, in
// the order Python lists them. Never freed: the classes' method
// descriptors point into them for as long as the process lives.
struct V2Tables {
  std::vector<PyMethodDef> async;
  std::vector<PyMethodDef> blocking;
};

V2Tables* gather_tables() {
  auto* tables = new V2Tables;
  for (V2Methods part : {one_shot_methods(), position_methods(), feed_methods(), board_methods()}) {
    tables->async.insert(tables->async.end(), part.async.begin(), part.async.end());
    tables->blocking.insert(tables->blocking.end(), part.blocking.begin(), part.blocking.end());
  }
  tables->async.push_back({});
  tables->blocking.push_back({});
  return tables;
}

}  // namespace

constinit py::Class<V2State> kDataV2{
    .name = "DataV2",
    .doc = "Async Data API v2 routes. Obtain with `DataApi().v2()`.",
};
constinit py::Class<V2State> kDataV2Sync{
    .name = "DataV2Sync",
    .doc = "Sync Data API v2 routes. Obtain with `DataApiSync().v2()`.",
};

namespace {

// Sets both classes' tables, before either class is made. Needs the lock.
void set_tables() {
  static V2Tables* tables = gather_tables();
  kDataV2.methods = tables->async.data();
  kDataV2Sync.methods = tables->blocking.data();
}

}  // namespace
}  // namespace veltrane::bindings::data_v2_classes

namespace veltrane::bindings {

using namespace data_v2_classes;

py::Result new_data_v2(const core::HttpClient& client) {
  set_tables();
  return py::make_object<V2State>(kDataV2, V2State{client});
}

py::Result new_data_v2_sync(const core::HttpClient& client) {
  set_tables();
  return py::make_object<V2State>(kDataV2Sync, V2State{client});
}

ClassGroup data_v2_client_classes() {
  set_tables();
  static const ClassEntry entries[] = {class_entry(kDataV2), class_entry(kDataV2Sync)};
  return entries;
}

}  // namespace veltrane::bindings
