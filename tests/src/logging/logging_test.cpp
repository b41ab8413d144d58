#include "src/logging/logging.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/error.h"
#include "src/base/unique_fd.h"
#include "src/logging/logbuf.h"

#include "tests/support/temp_dir.h"

namespace vimo::log {
namespace {

using std::chrono::system_clock;
using ::testing::ElementsAre;

// 2026-12-14T13:30:00.000042Z
system_clock::time_point fixed_time() {
  return system_clock::time_point(std::chrono::seconds(1797255000)) + std::chrono::microseconds(42);
}

TEST(LogFilter, TextsAcceptedOrRejectedWhole) {
  struct Case {
    const char* text;
    bool parses;
  };
  const Case cases[] = {
      {"info,vimo_agent=info", true},
      {"debug", true},
      {"DEBUG", true},
      {"vimo_agent::run=trace", true},
      {" warn , vimo_agent = debug ,", true},
      {"off", true},
      {"3", true},
      {"vimo_agent", true},
      {"hyper-util.x=error", true},
      {"", false},
      {" , ", false},
      {"info,vimo_agent=loud", false},
      {"verbose", true},  // a bare name is a target
      {"=info", false},
      {"vimo agent=info", false},
      {"info,[span]=debug", false},
      {"6", false},
      {"vimo_agent=info=debug", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_parses(c.text), c.parses) << '"' << c.text << '"';
}

TEST(LogFilter, LongestTargetWinsAndChildrenFollowTheirParent) {
  auto f = *Filter::parse("warn,vimo_agent=info,vimo_agent::run=trace,vimo_agent::run::x=off");
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {Level::Warn, "hyper", true},
      {Level::Info, "hyper", false},
      {Level::Info, "vimo_agent", true},
      {Level::Debug, "vimo_agent::install", false},
      {Level::Trace, "vimo_agent::run", true},
      {Level::Trace, "vimo_agent::run::y", true},
      {Level::Error, "vimo_agent::run::x", false},
      {Level::Debug, "vimo_agent_extra", false},  // not a child: no "::" boundary
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target << " " << static_cast<int>(c.level);
  }
  // Without a bare level, targets no directive names are off.
  auto only = *Filter::parse("vimo_agent=debug");
  EXPECT_FALSE(only.enabled(Level::Error, "ffmpeg"));
  EXPECT_TRUE(only.enabled(Level::Debug, "vimo_agent::run"));
  // The most verbose level of a target and its children.
  EXPECT_EQ(f.max_level("vimo_agent"), Level::Trace);
  EXPECT_EQ(Filter::parse("info,gstreamer=off")->max_level("gstreamer"), std::nullopt);
  EXPECT_EQ(Filter::parse("gstreamer::webrtcbin=debug")->max_level("gstreamer"), Level::Debug);
}

TEST(LogLine, GoldenFormsWithAFixedClock) {
  std::vector<Field> fields = {disp("url", "wss://x/api"), dbg("attempt", 3), dbg("name", "a \"b\"\n"),
                               dbg("ok", true)};
  EXPECT_EQ(format_line(fixed_time(), Level::Info, "vimo_agent::run", "connected", fields, {}),
            "2026-12-14T13:30:00.000042Z  INFO connected url=wss://x/api attempt=3 name=\"a \\\"b\\\"\\n\" ok=true\n");
  EXPECT_EQ(format_line(fixed_time(), Level::Error, "vimo_agent::run", "boom", {}, LineStyle{false, true}),
            "2026-12-14T13:30:00.000042Z ERROR vimo_agent::run: boom\n");
  EXPECT_EQ(format_line(fixed_time(), Level::Warn, "t", "m", std::vector<Field>{disp("k", 1)}, LineStyle{true, false}),
            "\x1b[2m2026-12-14T13:30:00.000042Z\x1b[0m \x1b[33m WARN\x1b[0m m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\n");
  const std::pair<Level, const char*> levels[] = {{Level::Error, "ERROR"},
                                                  {Level::Warn, " WARN"},
                                                  {Level::Info, " INFO"},
                                                  {Level::Debug, "DEBUG"},
                                                  {Level::Trace, "TRACE"}};
  for (auto [level, text] : levels) EXPECT_EQ(level_text(level), text);
  EXPECT_EQ(format_event_time(system_clock::time_point(std::chrono::seconds(0))), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(debug_quote("tab\tnul\x01"), "\"tab\\tnul\\u{1}\"");
}

// Texts written bare (the message and fields marked for display) keep every byte but the
// control bytes, which are escaped: a peer's text can neither end the line nor start another.
TEST(LogLine, DisplayTextsHaveTheirControlBytesEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"wss://x/api \"q\" a\\b é", "wss://x/api \"q\" a\\b é"},
      {"x\n2026-12-14T13:30:00.000042Z ERROR forged", "x\\n2026-12-14T13:30:00.000042Z ERROR forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x1b[2Kbell\x07"
       "del\x7f",
       "\\u{1b}[2Kbell\\u{7}del\\u{7f}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    for (LineStyle style : {LineStyle{false, false}, LineStyle{false, true}}) {
      const std::string target = style.with_target ? "t: " : "";
      EXPECT_EQ(format_line(fixed_time(), Level::Info, "t", "m", std::vector<Field>{disp("k", c.text)}, style),
                "2026-12-14T13:30:00.000042Z  INFO " + target + "m k=" + c.shown + "\n");
      if (!c.text.empty()) {
        EXPECT_EQ(format_line(fixed_time(), Level::Info, "t", c.text, {}, style),
                  "2026-12-14T13:30:00.000042Z  INFO " + target + c.shown + "\n");
      }
    }
  }
  // The error field is a display field too.
  EXPECT_EQ(format_line(fixed_time(), Level::Warn, "t", "failed",
                        std::vector<Field>{error_field(error_from_message("bad\nERROR x"))}, {}),
            "2026-12-14T13:30:00.000042Z  WARN failed error=bad\\nERROR x\n");
}

// Colour only on a terminal, and only while NO_COLOR is unset or empty.
TEST(LogColour, OnlyATerminalWithoutNoColorGetsColour) {
  testing::TempDir dir;
  int pty_main = -1;
  int pty_side = -1;
  ASSERT_EQ(::openpty(&pty_main, &pty_side, nullptr, nullptr, nullptr), 0);
  UniqueFd main_end(pty_main);
  UniqueFd terminal(pty_side);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd pipe_read(ends[0]);
  UniqueFd pipe_write(ends[1]);
  UniqueFd file(::open((dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  struct Output {
    const char* name;
    int fd;
    bool terminal;
  } outputs[] = {{"terminal", terminal.get(), true}, {"pipe", pipe_write.get(), false}, {"file", file.get(), false}};
  struct Env {
    const char* name;
    const char* no_color;
    bool allows;
  } envs[] = {{"unset", nullptr, true}, {"empty", "", true}, {"1", "1", false}, {"0", "0", false}};
  for (const auto& out : outputs) {
    for (const auto& env : envs) {
      SCOPED_TRACE(fmt::format("{} NO_COLOR={}", out.name, env.name));
      EXPECT_EQ(colour_wanted(out.fd, env.no_color), out.terminal && env.allows);
    }
  }
}

TEST(LogSubscriber, WritesOutputHelperFileAndBufferLayers) {
  testing::TempDir dir;
  std::vector<std::string> out;
  LogBuffer buffer([] { return LogTime(std::chrono::seconds(1797255000)); });
  SubscriberOptions o;
  o.filter = "info,vimo_agent=debug";
  o.colour = true;
  o.helper_log_path = (dir / "helper.log").string();
  o.output = [&](std::string_view line) { out.emplace_back(line); };
  o.clock = fixed_time;
  o.buffer = &buffer;
  Subscriber s(std::move(o));
  ASSERT_TRUE(s.has_helper_file());
  std::vector<Field> f = {dbg("n", 1)};
  s.emit(Level::Debug, "vimo_agent::run", "kept", f);
  s.emit(Level::Debug, "other", "filtered out", {});

  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("\x1b["), std::string::npos);  // colour on standard output only
  EXPECT_EQ(testing::read_file(dir / "helper.log"), "2026-12-14T13:30:00.000042Z DEBUG kept n=1\n");
  EXPECT_THAT(buffer.snapshot(), ElementsAre("2026-12-14T13:30:00+00:00 2026-12-14T13:30:00.000042Z DEBUG "
                                             "vimo_agent::run: kept n=1"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "helper.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogSubscriber, MalformedFilterFallsBackToTheDefault) {
  std::vector<std::string> out;
  LogBuffer buffer;
  SubscriberOptions o;
  o.filter = "debug,vimo_agent=loud";
  o.output = [&](std::string_view line) { out.emplace_back(line); };
  o.buffer = &buffer;
  Subscriber s(std::move(o));
  EXPECT_FALSE(s.enabled(Level::Debug, "vimo_agent::run"));
  EXPECT_TRUE(s.enabled(Level::Info, "vimo_agent::run"));
  EXPECT_TRUE(s.enabled(Level::Info, "anything"));
}

TEST(LogSubscriber, HelperFileOnlyWhenItIsOurOwnRegularFile) {
  testing::TempDir dir;
  auto target = dir / "target.log";
  testing::write_file(target, "");
  std::filesystem::create_symlink(target, dir / "link.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  auto foreign = dir / "foreign.log";
  testing::write_file(foreign, "");
  bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    std::filesystem::path path;
    bool used;
  };
  std::vector<Case> cases = {{dir / "new.log", true},
                             {target, true},
                             {dir / "link.log", false},
                             {dir / "fifo.log", false},
                             {dir / "missing-dir" / "x.log", false}};
  if (can_chown) cases.push_back({foreign, false});
  for (const auto& c : cases) {
    SubscriberOptions o;
    o.helper_log_path = c.path.string();
    o.output = [](std::string_view) {};
    LogBuffer buffer;
    o.buffer = &buffer;
    Subscriber s(std::move(o));
    EXPECT_EQ(s.has_helper_file(), c.used) << c.path;
    s.emit(Level::Info, "vimo_agent::x", "line", {});
  }
  EXPECT_EQ(testing::read_file(target).size(), std::string_view("2026-12-14T13:30:00.000042Z  INFO line\n").size());
}

TEST(LogMacros, EvaluateFieldsOnlyWhenTheEventPasses) {
  CapturedLog log("info", fixed_time);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  VIMO_DEBUG("vimo_agent::x", "hidden", dbg("n", count()));
  VIMO_INFO("vimo_agent::x", "shown", dbg("n", count()));
  VIMO_WARN("vimo_agent::x", "no fields");
  auto err = error_from_message("disk full").context("writing /x");
  VIMO_ERROR("vimo_agent::x", "failed", error_field(err));
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(log.lines(),
              ElementsAre("2026-12-14T13:30:00.000042Z  INFO shown n=1", "2026-12-14T13:30:00.000042Z  WARN no fields",
                          "2026-12-14T13:30:00.000042Z ERROR failed error=writing /x: disk full"));
  ASSERT_EQ(log.buffer_lines().size(), 3u);
  EXPECT_NE(log.buffer_lines()[0].find(" INFO vimo_agent::x: shown n=1"), std::string::npos);
}

// A flood of one kind costs a few lines per interval: the first ones, then at the next event
// after the interval a summary with the count left out. Other kinds, and the plain macros, are
// not held back by it.
TEST(LogRateLimit, FirstFewThenOneSummaryPerInterval) {
  auto now = fixed_time();
  CapturedLog log("trace", [&] { return now; });
  for (int i = 0; i < 1000; ++i) VIMO_WARN_LIMITED("t", "frame dropped", dbg("n", i));
  VIMO_WARN_LIMITED("t", "another kind");
  VIMO_WARN("t", "plain");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("WARN frame dropped n=0"));
  EXPECT_THAT(lines[9], ::testing::EndsWith("WARN frame dropped n=9"));
  EXPECT_THAT(lines[10], ::testing::EndsWith("WARN another kind"));
  EXPECT_THAT(lines[11], ::testing::EndsWith("WARN plain"));

  now += std::chrono::seconds(59);
  VIMO_WARN_LIMITED("t", "frame dropped", dbg("n", 1000));
  EXPECT_EQ(log.lines().size(), 12u);  // still the same interval
  now += std::chrono::seconds(1);
  VIMO_WARN_LIMITED("t", "frame dropped", dbg("n", 1001));
  lines = log.lines();
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_THAT(
      lines[12],
      ::testing::EndsWith(R"(WARN suppressed repeated log events message="frame dropped" count=991 interval_secs=60)"));
  EXPECT_THAT(lines[13], ::testing::EndsWith("WARN frame dropped n=1001"));
  // The same text under another target is another kind.
  VIMO_WARN_LIMITED("u", "frame dropped");
  EXPECT_EQ(log.lines().size(), 15u);
}

TEST(RateLimiter, KindsBeyondTheTableShareOneCount) {
  RateLimiter limiter(RateLimitOptions{.burst = 1, .interval = std::chrono::seconds(10), .max_kinds = 2});
  const auto t0 = fixed_time();
  EXPECT_TRUE(limiter.admit("t", "a", t0).write);
  EXPECT_TRUE(limiter.admit("t", "b", t0).write);
  EXPECT_TRUE(limiter.admit("t", "c", t0).write);   // the shared count's first
  EXPECT_FALSE(limiter.admit("t", "d", t0).write);  // and its burst is spent
  EXPECT_FALSE(limiter.admit("t", "a", t0).write);
  // Once an interval has ended, a kind without suppressed events makes room.
  const auto later = t0 + std::chrono::seconds(10);
  const RateDecision b = limiter.admit("t", "b", later);
  EXPECT_TRUE(b.write);
  EXPECT_FALSE(b.suppressed);
  const RateDecision a = limiter.admit("t", "a", later);
  EXPECT_TRUE(a.write);
  EXPECT_EQ(a.suppressed, std::optional<std::uint64_t>(1));
}

// No event, however large its fields, writes more than the line cap to any layer.
TEST(LogSubscriber, AnOversizedLineIsCutInEveryLayer) {
  CapturedLog log("trace");
  const std::string huge(3 * kMaxLogLineBytes, 'x');
  VIMO_INFO("t", "big", disp("value", "\xC3\xA9" + huge));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].size() + 1, kMaxLogLineBytes);
  EXPECT_THAT(lines[0], ::testing::EndsWith("xxx..."));
  const auto buffered = log.buffer_lines();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_LE(buffered[0].size(), kMaxLogLineBytes + 64);
}

TEST(LogSubscriber, TheOutputWatchWakesOncePerAmountWritten) {
  SubscriberOptions o;
  o.filter = "trace";
  o.colour = false;
  std::size_t written = 0;
  o.output = [&](std::string_view line) { written += line.size(); };
  LogBuffer buffer;
  o.buffer = &buffer;
  o.clock = fixed_time;
  Subscriber subscriber(o);
  int wakes = 0;
  subscriber.watch_output(1000, [&] { ++wakes; });
  const Field none[] = {dbg("x", std::string(60, 'y'))};
  while (written < 4500) subscriber.emit(Level::Info, "t", "line", none);
  EXPECT_EQ(wakes, 4);
}

TEST(LogSubscriber, OnlyOneProcessWideSubscriber) {
  EXPECT_EQ(current_subscriber(), nullptr);
  {
    CapturedLog log;
    EXPECT_FALSE(install_subscriber({}));  // the slot is taken
    EXPECT_NE(current_subscriber(), nullptr);
  }
  EXPECT_EQ(current_subscriber(), nullptr);
}

}  // namespace
}  // namespace vimo::log
