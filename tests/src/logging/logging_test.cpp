#include "src/logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/error.h"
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
