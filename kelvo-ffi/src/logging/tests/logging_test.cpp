// Host logging end to end inside one process: events emitted through the event facility reach log targets
// registered through the exports, rendered, filtered and gated.
//
// The subscriber, the registry and the allow-lists are process-wide and outlive each test, so every test
// sets the level and allow-lists it relies on, and removes the targets it registered before it ends.
// The replaced global operator new below is malloc-based; GCC cannot see that its delete matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher.hpp"
#include "kelvo.h"
#include "kelvo/logging/logging.hpp"
#include "kelvo/platform/events.hpp"

namespace ev = kelvo::events;
using namespace std::chrono_literals;

// Counts allocations on a thread that asks for it, to show that an event nobody listens to allocates nothing.
namespace {
// Per thread, so allocations made meanwhile by other threads stay out of the count.
thread_local bool t_count_allocations = false;
std::atomic<int> g_allocations{0};
}  // namespace
// The default array form calls this one, so arrays are counted as well.
void* operator new(std::size_t n) {
  if (t_count_allocations) g_allocations.fetch_add(1);
  // malloc may return null for size zero, while operator new must return a usable pointer, so at
  // least one byte is requested.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form is replaced along with the plain one, because the compiler may choose either for
// memory that came from malloc above.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// One callback call, with the texts copied into strings of its own because the pointers passed in
// are only good for the length of that call.
struct Received {
  std::uint32_t level;
  std::string logger;
  std::uint64_t timestamp;
  std::string message;
  // Empty when the callback received a null file pointer, which keeps a missing name apart from an
  // empty one.
  std::optional<std::string> file;
  std::uint32_t line;
  void* context;
};

// A registered log target that keeps what it receives; removed when it goes out of scope.
class Capture {
 public:
  // Registers in the constructor body, when all members are already initialised, because an event
  // on another thread may arrive at once. The object's address is the context, which is why it can
  // be neither copied nor moved.
  Capture() { id_ = kelvo_add_log_target(&Capture::callback, this); }
  // Removal waits for running deliveries, so no callback from another thread touches the members
  // once they are being destroyed.
  ~Capture() { remove(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::uint64_t id() const { return id_; }
  // Clearing the id makes a second call do nothing, so a test may remove the target early and the
  // destructor still runs cleanly afterwards.
  void remove() {
    if (id_ != 0) kelvo_remove_log_target(id_);
    id_ = 0;
  }
  // Hands over the records and leaves the list empty, so each check sees only what arrived since
  // the previous one.
  std::vector<Received> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }
  // Drains the records just as take does, but keeps only the message texts.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& r : take()) out.push_back(r.message);
    return out;
  }
  // Runs inside the callback, after the record was kept.
  std::function<void(const Received&)> on_receive;

 private:
  static void callback(std::uint32_t level, const char* logger, std::uint64_t ts, const char* message,
                       const char* file, std::uint32_t line, void* context) {
    auto* self = static_cast<Capture*>(context);
    Received r{level, logger, ts, message, file ? std::optional<std::string>(file) : std::nullopt,
               line,  context};
    {
      // The lock ends with this block, before the hook runs. The hook may emit events that come
      // back to this same capture on this thread, and locking the non-recursive mutex twice would
      // hang.
      std::lock_guard lock(self->mutex_);
      self->received_.push_back(r);
    }
    // Passes the local record and not the stored one: a nested delivery may grow the vector and
    // move its elements.
    if (self->on_receive) self->on_receive(r);
  }

  // Zero doubles as the result of a failed registration, so remove has nothing to undo in that
  // case.
  std::uint64_t id_ = 0;
  std::mutex mutex_;
  std::vector<Received> received_;
};

// Emits one event with chosen metadata; the metadata only needs to live for the call.
void emit(std::string_view target, std::initializer_list<ev::Field> fields, ev::Level level = ev::Level::Info,
          std::optional<std::string_view> module_path = std::nullopt, const char* file = "/src/here.cpp",
          std::uint32_t line = 12) {
  // Tests look at their captures as soon as this helper returns, which relies on delivery running
  // on the emitting thread.
  const ev::Metadata md{target, module_path, file, line, level};
  ev::emit(md, fields);
}

// Brings the process-wide logging state to a known point around each test.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 5 is trace, so no event is filtered by severity unless a test changes it. The call
    // itself emits an info event, but the test body has not registered its captures yet and so
    // never sees it.
    kelvo_set_log_level(5);
    kelvo_dispatcher_dependency_allow_json_set(nullptr);
    kelvo_dispatcher_component_allow_json_set(nullptr);
  }
  // Runs after the locals of the test body are gone, so captures declared there are already
  // unregistered.
  void TearDown() override { kelvo::logging::reset_allow_lists(); }
};

// Pins the exact text of a line: the target in brackets, the message, a bar, then the fields
// joined by commas. The bar appears only when there is both message text and a field.
TEST_F(Logging, RenderedLines) {
  const std::string long_target = "kelvo::" + std::string(66, 'x');  // 73 characters
  // Shifted as unsigned, since 2^127 does not fit the signed type; the conversion then gives the
  // most negative value, whose magnitude has no positive counterpart.
  const __int128 i128_min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  struct Case {
    const char* name;
    std::string target;
    std::vector<ev::Field> fields;
    std::string line;
  } cases[] = {
      {"display field",
       "kelvo::matches",
       {ev::message("starting"), ev::field("match_name", ev::display("m1"))},
       "[kelvo::matches] starting | match_name=m1"},
      {"text field is quoted",
       "kelvo::matches",
       {ev::message("starting"), ev::field("match_name", "m1")},
       R"([kelvo::matches] starting | match_name="m1")"},
      {"neither message nor fields", "kelvo::matches", {}, "[kelvo::matches]"},
      {"empty message and one field",
       "kelvo::matches",
       {ev::message(""), ev::field("a", 1)},
       "[kelvo::matches] a=1"},
      {"message only", "kelvo::matches", {ev::message("hello")}, "[kelvo::matches] hello"},
      {"fields only, joined",
       "kelvo::matches",
       {ev::field("a", 1), ev::field("b", true)},
       "[kelvo::matches] a=1, b=true"},
      {"message declared after fields",
       "kelvo::matches",
       {ev::field("a", 1), ev::message("m"), ev::field("b", false)},
       "[kelvo::matches] m | a=1, b=false"},
      {"two message fields are appended",
       "kelvo::matches",
       {ev::message("ab"), ev::message("cd")},
       "[kelvo::matches] abcd"},
      {"text message is not quoted",
       "kelvo::matches",
       {ev::field("message", "say \"hi\"")},
       R"([kelvo::matches] say "hi")"},
      {"float message in debug form, float field in plain form",
       "kelvo::matches",
       {ev::field("message", 1.0), ev::field("ratio", 1.0), ev::field("small", 1.5e-5),
        ev::field("big", 1e16)},
       "[kelvo::matches] 1.0 | ratio=1, small=0.000015, big=10000000000000000"},
      {"float message in exponent form",
       "kelvo::matches",
       {ev::field("message", 1.5e-5)},
       "[kelvo::matches] 1.5e-5"},
      {"integers",
       "kelvo::matches",
       {ev::field("i", std::int64_t{-9223372036854775807LL - 1}),
        ev::field("u", std::uint64_t{18446744073709551615ULL}), ev::field("i128", ev::Value{i128_min}),
        ev::field("u128", ev::Value{~static_cast<unsigned __int128>(0)})},
       "[kelvo::matches] i=-9223372036854775808, u=18446744073709551615, "
       "i128=-170141183460469231731687303715884105728, "
       "u128=340282366920938463463374607431768211455"},
      {"bytes",
       "kelvo::matches",
       {ev::field("message", ev::Bytes{{1, 2, 255}}), ev::field("b", ev::Bytes{{0}}),
        ev::field("e", ev::Bytes{})},
       "[kelvo::matches] [1, 2, 255] | b=[0], e=[]"},
      {"error value",
       "kelvo::matches",
       {ev::field("message", ev::error_value("boom", "Io(\"boom\")")),
        ev::field("error", ev::error_value("boom", "Io"))},
       "[kelvo::matches] Io(\"boom\") | error=boom"},
      {"escaped text field",
       "kelvo::matches",
       {ev::field("t", "a\"b\\c\n\t\x01")},
       R"([kelvo::matches] t="a\"b\\c\n\t\u{1}")"},
      {"target of 73 characters is cut",
       long_target,
       {ev::message("m")},
       "[" + long_target.substr(0, 72) + "\xE2\x80\xA6] m"},
      {"message with a bar stays as it is",
       "kelvo::matches",
       {ev::message("a | b")},
       "[kelvo::matches] a | b"},
      {"bytes that are not UTF-8 become U+FFFD",
       "kelvo::matches",
       {ev::message("a\xFF"), ev::field("d", ev::display("\xC3"))},
       "[kelvo::matches] a\xEF\xBF\xBD | d=\xEF\xBF\xBD"},
  };
  Capture capture;
  for (const auto& c : cases) {
    const ev::Metadata md{c.target, std::nullopt, "/src/x.cpp", 1, ev::Level::Info};
    // The fields sit in a vector, which the initializer-list helper above cannot take, so the
    // event goes out through a span.
    ev::emit(md, std::span<const ev::Field>(c.fields));
    auto lines = capture.lines();
    // Stops the test when nothing arrived, because the next check reads the first element.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.line) << c.name;
  }
}

TEST_F(Logging, RecordFields) {
  struct Case {
    const char* name;
    std::optional<std::string_view> module_path;
    const char* file;
    std::uint32_t line;
    ev::Level level;
    const char* logger;
    std::optional<std::string> file_name;
    // Zero in the cases without a usable file name, whatever line was emitted.
    std::uint32_t line_seen;
    std::uint32_t level_seen;
  } cases[] = {
      {"module path is the logger name", "kelvo::matches::inner", "/a/b/worker", 7, ev::Level::Error,
       "kelvo::matches::inner", "worker", 7, 1},
      {"target is the logger name without a module path", std::nullopt, "worker", 8, ev::Level::Warn,
       "kelvo::matches", "worker", 8, 2},
      {"parent-directory component gives no file name", std::nullopt, "/a/b/..", 9, ev::Level::Info,
       "kelvo::matches", std::nullopt, 0, 3},
      {"no file", std::nullopt, nullptr, 10, ev::Level::Debug, "kelvo::matches", std::nullopt, 0, 4},
      {"file name not UTF-8", std::nullopt, "/a/\xFF", 11, ev::Level::Trace, "kelvo::matches", std::nullopt,
       0, 5},
      {"line 0 with a file", std::nullopt, "x.cpp", 0, ev::Level::Info, "kelvo::matches", "x.cpp", 0, 3},
  };
  Capture capture;
  for (const auto& c : cases) {
    // The clock is read before and after the event, so the timestamp must fall between the two
    // without any fixed tolerance.
    const std::uint64_t before = kelvo::logging::wall_clock_ns();
    emit("kelvo::matches", {ev::message("m")}, c.level, c.module_path, c.file, c.line);
    const std::uint64_t after = kelvo::logging::wall_clock_ns();
    auto got = capture.take();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].logger, c.logger) << c.name;
    EXPECT_EQ(got[0].file, c.file_name) << c.name;
    EXPECT_EQ(got[0].line, c.line_seen) << c.name;
    EXPECT_EQ(got[0].level, c.level_seen) << c.name;
    // The context pointer must come back unchanged, as it is the callback's only way to its own
    // object.
    EXPECT_EQ(got[0].context, &capture) << c.name;
    EXPECT_GE(got[0].timestamp, before) << c.name;
    EXPECT_LE(got[0].timestamp, after) << c.name;
  }
}

TEST_F(Logging, TimestampIsTheWallClock) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto ts = static_cast<std::int64_t>(kelvo::logging::wall_clock_ns());
  // The two clock readings are taken one after the other, so they may differ slightly; one second
  // is far more than that gap and still catches a wrong unit or epoch.
  EXPECT_LT(std::llabs(ts - now), 1'000'000'000LL);
}

// Pins which targets reach the host at all. Whole path components count: ffi_logging_test and
// ffi_logging_test::a pass while ffi_logging_testx does not, and the comparison is case-sensitive.
TEST_F(Logging, TargetRule) {
  struct Case {
    const char* target;
    bool delivered;
  } cases[] = {
      {"kelvo::matches", true},
      {"kelvo_ffi::healthcheck", true},
      {"ffi_logging_test", true},
      {"ffi_logging_test::a", true},
      {"ffi_logging_testx", false},
      {"kelvo", false},
      {"kelvox::a", false},
      {"tokio::runtime", false},
      {"hyper::proto::h1", false},
      {"rdkafka::client", false},
      {"", false},
      {"Kelvo::matches", false},
  };
  Capture capture;
  for (const auto& c : cases) {
    // The least and the most severe level are both tried, to show that severity does not carry a
    // foreign target through.
    for (ev::Level level : {ev::Level::Error, ev::Level::Trace}) {
      emit(c.target, {ev::message("m")}, level);
      EXPECT_EQ(capture.take().size(), c.delivered ? 1u : 0u) << c.target;
    }
  }
}

// Pins the second gate, which applies to targets outside the core, host interface, container and
// test groups. An entry matches the start of a name, so pg lets pg-main-x1y2z3 through, and one
// match in either list is enough. Dependency names are compared only with the dependency list and
// component names only with the component list.
TEST_F(Logging, AllowListGate) {
  struct Case {
    const char* name;
    const char* target;
    std::vector<ev::Field> fields;
    const char* dependencies;  // JSON of the allow-lists
    const char* components;
    bool delivered;
  } cases[] = {
      {"gated target without names",
       "kelvo_postgres::postgres_dependency",
       {ev::message("up"), ev::field("x", 1)},
       R"(["pg"])",
       R"(["svc"])",
       false},
      {"gated target, message only",
       "kelvo_postgres::postgres_dependency",
       {ev::message("dependency=pg")},
       R"(["pg"])",
       "[]",
       false},
      {"dependency allowed",
       "kelvo_postgres::postgres_dependency",
       {ev::message("up"), ev::field("dependency", "pg-main-x1y2z3"),
        ev::field("elapsed", ev::display("1s"))},
       R"(["pg"])",
       "[]",
       true},
      {"dependency in display form",
       "kelvo_postgres::postgres_dependency",
       {ev::message("up"), ev::field("dependency", ev::display("pg-main"))},
       R"(["pg-main"])",
       "[]",
       true},
      {"case-sensitive",
       "kelvo_postgres::postgres_dependency",
       {ev::message("up"), ev::field("dependency", "pg-main-x1y2z3")},
       R"(["PG"])",
       "[]",
       false},
      {"empty dependency allow-list",
       "kelvo_postgres::postgres_dependency",
       {ev::message("up"), ev::field("dependency", "pg-main")},
       "[]",
       R"(["pg"])",
       false},
      {"component allowed",
       "kelvo_containerized_component::containerized_component",
       {ev::message("up"), ev::field("component", "svc-abc123")},
       "[]",
       R"(["svc"])",
       true},
      {"component not allowed",
       "kelvo_executable_component::executable_component",
       {ev::message("up"), ev::field("component", "svc-abc123")},
       R"(["svc"])",
       R"(["other"])",
       false},
      {"both names, dependency matches",
       "kelvo_http::playbook",
       {ev::message("m"), ev::field("dependency", "wm-1"), ev::field("component", "svc-1")},
       R"(["wm"])",
       "[]",
       true},
      {"both names, only the component matches",
       "kelvo_http::playbook",
       {ev::message("m"), ev::field("dependency", "wm-1"), ev::field("component", "svc-1")},
       R"(["zz"])",
       R"(["svc"])",
       true},
      {"both names, neither matches",
       "kelvo_http::playbook",
       {ev::message("m"), ev::field("dependency", "wm-1"), ev::field("component", "svc-1")},
       R"(["zz"])",
       R"(["yy"])",
       false},
      {"either of two dependencies",
       "kelvo_kafka::kafka_dependency",
       {ev::message("m"), ev::field("dependency", "a"), ev::field("dependency", "b")},
       R"(["b"])",
       "[]",
       true},
      {"names only after the last bar count",
       "kelvo_kafka::kafka_dependency",
       {ev::message("dependency=\"pg\" |"), ev::field("x", 1)},
       R"(["pg"])",
       "[]",
       false},
      // A container layer's events carry no message: their line is all fields, with no bar.
      {"no bar: fields without a message",
       "kelvo_kafka::kafka_dependency",
       {ev::field("layer", "kafka_container"), ev::field("dependency", "pg")},
       R"(["pg"])",
       "[]",
       true},
      {"no bar: fields without a message, dependency not allowed",
       "kelvo_kafka::kafka_dependency",
       {ev::field("dependency", "pg")},
       R"(["zz"])",
       "[]",
       false},
      {"no bar: an empty message and no names",
       "kelvo_kafka::kafka_dependency",
       {ev::message(""), ev::field("layer", "kafka_container")},
       R"(["pg"])",
       "[]",
       false},
      {"comma inside a name cuts it",
       "kelvo_kafka::kafka_dependency",
       {ev::message("m"), ev::field("dependency", "a,pg")},
       R"(["pg"])",
       "[]",
       false},
      {"host interface passes", "kelvo_ffi::healthcheck", {ev::message("tcp ok")}, "[]", "[]", true},
      {"host interface passes with names",
       "kelvo_ffi::healthcheck",
       {ev::message("m"), ev::field("dependency", "pg")},
       "[]",
       "[]",
       true},
      {"container infrastructure passes", "kelvo_container::network", {ev::message("m")}, "[]", "[]", true},
      {"core passes", "kelvo::matches", {ev::message("m")}, "[]", "[]", true},
      {"test target passes", "ffi_logging_test", {ev::message("m")}, "[]", "[]", true},
      {"kelvo_ffi without a path is gated", "kelvo_ffi", {ev::message("m")}, "[]", "[]", false},
      {"kelvo_container prefix of another module is gated",
       "kelvo_containerized_component::builder",
       {ev::message("m")},
       "[]",
       "[]",
       false},
  };
  Capture capture;
  for (const auto& c : cases) {
    // Both lists are set anew for each case, so no case depends on the one before it.
    kelvo_dispatcher_dependency_allow_json_set(c.dependencies);
    kelvo_dispatcher_component_allow_json_set(c.components);
    const ev::Metadata md{c.target, std::nullopt, "/src/x.cpp", 1, ev::Level::Info};
    ev::emit(md, std::span<const ev::Field>(c.fields));
    // The level is trace throughout, so a missing event can only come from the target rules or the
    // allow-lists.
    EXPECT_EQ(capture.take().size(), c.delivered ? 1u : 0u) << c.name;
  }
}

// Follows both lists through filling, reset, refilling one of them and a refused text.
TEST_F(Logging, ResetEmptiesBothAllowLists) {
  Capture capture;
  kelvo_dispatcher_dependency_allow_json_set(R"(["pg"])");
  kelvo_dispatcher_component_allow_json_set(R"(["svc"])");
  // Emits one event for each list, so the number received tells how many of the two lists
  // currently let their event through.
  auto both = [] {
    emit("kelvo_postgres::postgres_dependency", {ev::message("m"), ev::field("dependency", "pg-1")});
    emit("kelvo_containerized_component::x", {ev::message("m"), ev::field("component", "svc-1")});
  };
  both();
  EXPECT_EQ(capture.take().size(), 2u);
  // The same call that ends each test, made here in the middle so that its effect can be seen.
  kelvo::logging::reset_allow_lists();
  both();
  EXPECT_EQ(capture.take().size(), 0u);
  // A setter replaces the whole list; a refused text empties it too.
  kelvo_dispatcher_dependency_allow_json_set(R"(["pg"])");
  both();
  // Only the dependency list was set again, so the component event is still held back and one of
  // the two arrives.
  EXPECT_EQ(capture.take().size(), 1u);
  // The text after the closing bracket makes this invalid JSON. The earlier pg entry must not
  // survive it.
  kelvo_dispatcher_dependency_allow_json_set(R"(["pg"] trailing)");
  both();
  EXPECT_EQ(capture.take().size(), 0u);
}

// A NUL in the logger name or the message drops the record, because the host would see a C string
// cut short. A NUL inside a quoted field is escaped while the line is rendered and therefore does
// no harm.
TEST_F(Logging, NulBytes) {
  Capture capture;
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end at it.
  emit("kelvo::matches", {ev::message(std::string("a\0b", 3))});
  EXPECT_TRUE(capture.take().empty()) << "a line holding a NUL byte is not delivered";
  // Ten bytes: eight before the NUL, the NUL itself and the x. Without a module path the target
  // serves as logger name.
  emit(std::string_view("kelvo::m\0x", 10), {ev::message("m")});
  EXPECT_TRUE(capture.take().empty()) << "a logger name holding a NUL byte is not delivered";
  emit("kelvo::matches", {ev::message("m"), ev::field("t", std::string("a\0b", 3))});
  auto got = capture.take();
  ASSERT_EQ(got.size(), 1u) << "a quoted text shows its NUL byte escaped";
  EXPECT_EQ(got[0].message, R"([kelvo::matches] m | t="a\0b")");
}

// Walks through all five levels and, for each, emits an event of every severity, so each of the 25
// combinations is checked.
TEST_F(Logging, LevelsFilterEventsAndReportTheChange) {
  const char* names[] = {"Error", "Warn", "Info", "Debug", "Trace"};
  Capture capture;
  for (std::uint32_t level = 1; level <= 5; ++level) {
    kelvo_set_log_level(level);
    auto got = capture.take();
    // The report of the change is an info event sent after the new level took effect, so it is
    // seen only from level 3 upwards. At levels 1 and 2 the filter already drops it.
    if (level >= 3) {
      ASSERT_EQ(got.size(), 1u) << level;
      EXPECT_EQ(got[0].message,
                std::string("[kelvo::ffi] kelvo log level set | kelvo_log_level=") + names[level - 1]);
      EXPECT_EQ(got[0].level, 3u);
      // The logger name is the module path given in setup.cpp, while the brackets in the line show
      // the event's target.
      EXPECT_EQ(got[0].logger, "kelvo_ffi::logging");
      EXPECT_EQ(got[0].file, "setup.cpp");
      EXPECT_GT(got[0].line, 0u);
    } else {
      EXPECT_TRUE(got.empty()) << level;
    }
    // Host levels start at 1 and event levels at 0, so host level 3 must read back as the event
    // level with index 2.
    ASSERT_EQ(ev::max_level(), static_cast<ev::Level>(level - 1));
    for (std::uint32_t event_level = 1; event_level <= 5; ++event_level) {
      emit("kelvo::matches", {ev::message("m")}, static_cast<ev::Level>(event_level - 1));
      EXPECT_EQ(capture.take().size(), event_level <= level ? 1u : 0u) << level << " " << event_level;
      // The cheap check made ahead of an event has to agree with what is really delivered.
      EXPECT_EQ(ev::enabled(static_cast<ev::Level>(event_level - 1)), event_level <= level);
    }
  }
}

// Values that name no level must neither move the filter nor produce the report event.
TEST_F(Logging, LevelsOutsideTheTableAreIgnored) {
  Capture capture;
  kelvo_set_log_level(4);
  // Throws away the report of the valid change to level 4, so that the checks in the loop start
  // from nothing.
  capture.take();
  // Zero and the largest 32-bit value surround the valid range from both sides; 6 is the first
  // value above it.
  for (std::uint32_t bad : {0u, 6u, 7u, 255u, 0xFFFFFFFFu}) {
    kelvo_set_log_level(bad);
    EXPECT_TRUE(capture.take().empty()) << bad;
    EXPECT_EQ(ev::max_level(), ev::Level::Debug) << bad;
  }
}

// Four threads set different levels at the same time. Which one wins is open, but the result must
// be one of the four.
TEST_F(Logging, ConcurrentLevelChangesLeaveOneOfThem) {
  std::vector<std::thread> threads;
  // Info is left out on purpose of this set, so ending at info would show a value that none of the
  // threads had asked for.
  for (std::uint32_t level : {1u, 5u, 2u, 4u}) {
    // The level is captured by value, since the loop variable is gone before the thread has
    // finished.
    threads.emplace_back([level] {
      for (int i = 0; i < 200; ++i) kelvo_set_log_level(level);
    });
  }
  for (auto& t : threads) t.join();
  auto level = ev::max_level();
  ASSERT_TRUE(level.has_value());
  EXPECT_TRUE(*level == ev::Level::Error || *level == ev::Level::Trace || *level == ev::Level::Warn ||
              *level == ev::Level::Debug);
}

// Ids rise by one for each successful registration, and targets are called in the order they were
// registered, also after one in the middle was removed.
TEST_F(Logging, RegistryIdsAndOrder) {
  std::vector<std::pair<int, std::string>> calls;
  std::mutex m;
  // The context of one registration: its own tag, plus the shared list of calls and the mutex for
  // it.
  struct Tagged {
    int tag;
    std::vector<std::pair<int, std::string>>* calls;
    std::mutex* m;
  };
  // Captures nothing, because only such a lambda converts to a plain function pointer; everything
  // it needs comes through the context.
  auto cb = [](std::uint32_t, const char*, std::uint64_t, const char* message, const char*, std::uint32_t,
               void* ctx) {
    auto* t = static_cast<Tagged*>(ctx);
    std::lock_guard lock(*t->m);
    t->calls->emplace_back(t->tag, message);
  };
  Tagged t1{1, &calls, &m}, t2{2, &calls, &m}, t3{3, &calls, &m};
  const std::uint64_t id1 = kelvo_add_log_target(cb, &t1);
  EXPECT_EQ(kelvo_add_log_target(nullptr, &t2), 0u);
  const std::uint64_t id2 = kelvo_add_log_target(cb, &t2);
  const std::uint64_t id3 = kelvo_add_log_target(cb, &t3);
  EXPECT_NE(id1, 0u);
  EXPECT_EQ(id2, id1 + 1) << "a null callback takes no id";
  EXPECT_EQ(id3, id2 + 1);
  // Returns the tags in the order of the calls and clears the list, so each check covers a single
  // event.
  auto tags = [&] {
    std::vector<int> out;
    std::lock_guard lock(m);
    for (auto& c : calls) out.push_back(c.first);
    calls.clear();
    return out;
  };
  emit("ffi_logging_test", {ev::message("m")});
  EXPECT_EQ(tags(), (std::vector<int>{1, 2, 3}));
  kelvo_remove_log_target(id2);
  emit("ffi_logging_test", {ev::message("m")});
  EXPECT_EQ(tags(), (std::vector<int>{1, 3}));
  kelvo_remove_log_target(id2);  // twice: nothing happens
  kelvo_remove_log_target(0);
  // An id without an entry in the registry is ignored, so the two remaining targets must go on
  // receiving events.
  kelvo_remove_log_target(0xFFFFFFFFFFFFFFFFULL);  // never issued
  emit("ffi_logging_test", {ev::message("m")});
  EXPECT_EQ(tags(), (std::vector<int>{1, 3}));
  // the same callback and context twice are two targets
  const std::uint64_t id4 = kelvo_add_log_target(cb, &t1);
  EXPECT_EQ(id4, id3 + 1);
  emit("ffi_logging_test", {ev::message("m")});
  // The second registration of t1 goes to the end of the list and does not join the first, hence
  // tag 1 at both ends.
  EXPECT_EQ(tags(), (std::vector<int>{1, 3, 1}));
  // Each id is removed before the tagged contexts leave scope, because the registry keeps plain
  // pointers to them.
  for (auto id : {id1, id3, id4}) kelvo_remove_log_target(id);
  emit("ffi_logging_test", {ev::message("m")});
  EXPECT_TRUE(tags().empty());
}

// One target overwrites the texts it was given and the next must still read the originals, which
// proves that the copies are separate.
TEST_F(Logging, EachTargetGetsItsOwnCopies) {
  std::string second_saw;
  auto scribbler = [](std::uint32_t, const char* logger, std::uint64_t, const char* message, const char* file,
                      std::uint32_t, void*) {
    // The texts are the library's, but each target has its own: overwriting them must not reach the next.
    std::memset(const_cast<char*>(message), 'X', std::strlen(message));
    // Writes exactly strlen bytes, so the terminator stays and the text remains a valid C string.
    std::memset(const_cast<char*>(logger), 'X', std::strlen(logger));
    if (file) std::memset(const_cast<char*>(file), 'X', std::strlen(file));
  };
  auto reader = [](std::uint32_t, const char* logger, std::uint64_t, const char* message, const char* file,
                   std::uint32_t, void* ctx) {
    *static_cast<std::string*>(ctx) = std::string(logger) + " " + message + " " + (file ? file : "-");
  };
  // Registered first and therefore called first; with the reader in front, the overwriting would
  // come too late to show anything.
  const std::uint64_t a = kelvo_add_log_target(scribbler, nullptr);
  const std::uint64_t b = kelvo_add_log_target(reader, &second_saw);
  emit("ffi_logging_test", {ev::message("m")}, ev::Level::Info, "ffi_logging_test::mod", "/x/y.cpp");
  kelvo_remove_log_target(a);
  kelvo_remove_log_target(b);
  // Logger name, message and file name in one string. The file appears as y.cpp because just the
  // last path component is passed on.
  EXPECT_EQ(second_saw, "ffi_logging_test::mod [ffi_logging_test] m y.cpp");
}

// A callback is held open on one thread while another removes its target. The removal must not
// return until the callback has ended, since a host may free its context right after that.
TEST_F(Logging, RemovalWaitsForADeliveryInProgress) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> callback_done{false};
  Capture capture;
  // Announces that it has started and then blocks. Waiting on the condition variable gives up the
  // mutex, so the test thread can take it to set the release flag.
  capture.on_receive = [&](const Received&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    callback_done = true;
  };
  // Needs a thread of its own, because the emitting thread stays inside the callback until it is
  // released.
  std::thread emitter([] { emit("ffi_logging_test", {ev::message("slow")}); });
  {
    std::unique_lock lock(m);
    // Makes sure the delivery is really running before the removal begins; otherwise the target
    // could be removed before it was ever called.
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    capture.remove();
    removed = true;
  });
  // Gives the remover time to reach its wait while the callback is still held.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(removed.load()) << "removal returned while the callback was still running";
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  // Both threads are joined before the checks and before the locals they refer to go out of scope.
  remover.join();
  emitter.join();
  EXPECT_TRUE(removed.load());
  EXPECT_TRUE(callback_done.load());
}

// A callback runs without any registry lock held, so it may call the logging exports, including
// the removal of its own target, without hanging.
TEST_F(Logging, CallbacksMayCallTheLoggingExports) {
  Capture self_removing;
  Capture other;
  std::atomic<int> self_calls{0};
  self_removing.on_receive = [&](const Received&) {
    ++self_calls;
    // The count of running deliveries is 1 here and that one belongs to this thread, so the wait
    // ends at once.
    self_removing.remove();  // must not wait for itself
  };
  bool reentered = false;
  other.on_receive = [&](const Received& r) {
    // Only the outer event starts the nested calls. The events they cause come back to this same
    // hook and must pass through without starting them again.
    if (reentered || r.message.find("outer") == std::string::npos) return;
    reentered = true;
    // every logging export from inside a delivery
    const std::uint64_t extra = kelvo_add_log_target(
        [](std::uint32_t, const char*, std::uint64_t, const char*, const char*, std::uint32_t, void*) {},
        nullptr);
    kelvo_dispatcher_dependency_allow_json_set(R"(["pg"])");
    kelvo_dispatcher_component_allow_json_set(R"(["svc"])");
    // Emits its info report while the outer delivery is still open, so this capture receives it as
    // a nested record.
    kelvo_set_log_level(4);
    emit("ffi_logging_test", {ev::message("inner")});
    // Removes a target registered during the same delivery; no delivery into it is running, so
    // there is nothing to wait for.
    kelvo_remove_log_target(extra);
    EXPECT_EQ(kelvo_dispatcher_default_logging_target_publish_level(9), 3u);
  };
  emit("ffi_logging_test", {ev::message("outer")});
  emit("ffi_logging_test", {ev::message("again")});
  EXPECT_EQ(self_calls.load(), 1) << "the self-removed target got the first event only";
  EXPECT_EQ(ev::max_level(), ev::Level::Debug);
  auto lines = other.lines();
  // Four records: outer, the level report, inner and again. Each is stored before the hook runs,
  // which puts outer ahead of the two events nested in it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[ffi_logging_test] outer");
  EXPECT_EQ(lines[1], "[kelvo::ffi] kelvo log level set | kelvo_log_level=Debug");
  EXPECT_EQ(lines[2], "[ffi_logging_test] inner");
  EXPECT_EQ(lines[3], "[ffi_logging_test] again");
}

// Shows why the thread keeps a chain of its open deliveries and not just the innermost one: the
// delivery to be left out of the wait belongs to A, while B is the one at the head of the chain.
TEST_F(Logging, RemovingATargetDeliveringFurtherUpTheSameThread) {
  // A's callback emits an event; B's callback, delivering that nested event, removes A, whose delivery is
  // still open further up this thread. The removal must not wait for it.
  Capture a, b;
  // A receives its own nested event as well; without this flag it would emit another one each time
  // and never stop.
  bool nested = false;
  a.on_receive = [&](const Received&) {
    if (nested) return;
    nested = true;
    emit("ffi_logging_test", {ev::message("nested")});
  };
  b.on_receive = [&](const Received& r) {
    // At this point A's nested delivery is over and its outer one is open, so its count is 1 and
    // one entry of this thread's chain accounts for it.
    if (r.message == "[ffi_logging_test] nested") a.remove();
  };
  emit("ffi_logging_test", {ev::message("first")});
  // Emitted after A was removed, so only B may receive it.
  emit("ffi_logging_test", {ev::message("second")});
  // The nested event reaches A (first in the list) and then B, all before B sees the outer one.
  EXPECT_EQ(a.lines(), (std::vector<std::string>{"[ffi_logging_test] first", "[ffi_logging_test] nested"}));
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"[ffi_logging_test] nested", "[ffi_logging_test] first",
                                                 "[ffi_logging_test] second"}));
}

// Four threads emit without pause while three others register and remove targets 300 times each,
// giving removals many chances to meet a delivery halfway.
TEST_F(Logging, ConcurrentRegistrationRemovalAndDelivery) {
  // After kelvo_remove_log_target returns, its callback is never called again, whatever other threads do.
  struct Probe {
    std::atomic<bool> removed{false};
    std::atomic<int> late_calls{0};
    std::atomic<int> calls{0};
  };
  auto cb = [](std::uint32_t, const char*, std::uint64_t, const char*, const char*, std::uint32_t,
               void* ctx) {
    auto* p = static_cast<Probe*>(ctx);
    // The flag is raised only after the removal has returned, so a call that finds it set came too
    // late.
    if (p->removed.load()) p->late_calls.fetch_add(1);
    p->calls.fetch_add(1);
  };
  std::atomic<bool> stop{false};
  // Counts the emitters that have started; the writers begin only when all four are running.
  std::atomic<int> emitting{0};
  std::vector<std::thread> emitters;
  for (int i = 0; i < 4; ++i) {
    emitters.emplace_back([&] {
      emitting.fetch_add(1);
      while (!stop.load()) emit("ffi_logging_test", {ev::message("m"), ev::field("n", 1)});
    });
  }
  while (emitting.load() < 4) std::this_thread::yield();
  std::atomic<int> late{0}, delivered{0}, ids_wrong{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      // Zero at first, so a failed registration, which also returns 0, is counted as a wrong id.
      std::uint64_t last = 0;
      for (int i = 0; i < 300; ++i) {
        // A fresh context for every registration, freed at the end of the round, so a late call
        // would touch freed memory and not merely a stale counter.
        auto probe = std::make_unique<Probe>();
        const std::uint64_t id = kelvo_add_log_target(cb, probe.get());
        // Other writers take ids in between, so within one thread the ids need not be consecutive,
        // only rising.
        if (id <= last) ids_wrong.fetch_add(1);
        last = id;
        if (i % 10 == 0) {
          // now and then let a delivery reach the target before removing it, even on a loaded machine
          const auto deadline = std::chrono::steady_clock::now() + 2s;
          // Bounded by the two-second deadline, so a starved emitter slows the test down but
          // cannot hang it.
          while (probe->calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        } else {
          std::this_thread::yield();
        }
        kelvo_remove_log_target(id);
        // Must stay after the removal: set earlier, it would count deliveries that were still
        // allowed to finish.
        probe->removed = true;
        std::this_thread::yield();
        // Read after the yield, which gives a wrongly surviving delivery a last chance to show
        // itself.
        late += probe->late_calls.load();
        delivered += probe->calls.load();
        // probe is freed here: a delivery still using it would be a use after free (seen by the sanitizers)
      }
    });
  }
  // The writers finish first while the emitters are still going, so every removal happens under
  // load.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : emitters) t.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(ids_wrong.load(), 0) << "ids increase";
  // Guards against a run in which no target was ever called, where the check for late calls would
  // prove nothing.
  EXPECT_GT(delivered.load(), 0);
}

// One thread keeps swapping the dependency list while events that depend on it are emitted. Each
// event must be delivered whole or not at all.
TEST_F(Logging, AllowListsReplacedWhileDelivering) {
  Capture capture;
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Odd rounds allow pg and even rounds empty the list, so the gate opens and closes all the
      // time.
      kelvo_dispatcher_dependency_allow_json_set(i % 2 ? R"(["pg"])" : "[]");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    emit("kelvo_postgres::postgres_dependency", {ev::message("m"), ev::field("dependency", "pg-1")});
  }
  stop = true;
  setter.join();
  // How many lines arrive depends on timing, so only their text is checked and an empty result
  // passes too.
  for (auto& line : capture.lines())
    EXPECT_EQ(line, R"([kelvo_postgres::postgres_dependency] m | dependency="pg-1")");
}

// With no target registered, emitting must not allocate. The event would pass the level filter,
// which SetUp opened, so the saving has to come from the missing target.
TEST_F(Logging, NoTargetMeansNoWork) {
  // No target of this process is registered between tests.
  const std::vector<ev::Field> fields{ev::message("nobody listens"), ev::field("dependency", "pg"),
                                      ev::field("n", 1.5)};
  // The fields and the metadata are built before counting starts, so their own allocations are
  // left out.
  const ev::Metadata md{"kelvo::matches", std::nullopt, "/x.cpp", 1, ev::Level::Info};
  g_allocations = 0;
  t_count_allocations = true;
  for (int i = 0; i < 100; ++i) ev::emit(md, std::span<const ev::Field>(fields));
  // Switched off before the check, because the test framework may allocate on this thread as well.
  t_count_allocations = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // the same with a target allocates (the counter works)
  Capture capture;
  t_count_allocations = true;
  ev::emit(md, std::span<const ev::Field>(fields));
  t_count_allocations = false;
  EXPECT_GT(g_allocations.load(), 0);
  EXPECT_EQ(capture.lines().size(), 1u);
}

// The name is a constant string owned by the library, and the level conversion falls back to 3 for
// every value outside 1 to 5.
TEST_F(Logging, DefaultLoggingTarget) {
  const char* name = kelvo_dispatcher_default_logging_target_logger_name_utf8();
  EXPECT_STREQ(name, "kelvo.host.dispatcher");
  // Compares the pointers themselves: a repeated call must return the same string and not a new
  // copy.
  EXPECT_EQ(kelvo_dispatcher_default_logging_target_logger_name_utf8(), name);
  struct Case {
    std::uint32_t in, out;
  } cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 3}, {0xFFFFFFFFu, 3}};
  for (auto c : cases) EXPECT_EQ(kelvo_dispatcher_default_logging_target_publish_level(c.in), c.out) << c.in;
}

}  // namespace
