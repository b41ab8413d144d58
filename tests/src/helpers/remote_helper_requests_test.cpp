// The remote helper's input, clipboard and file-browser handlers against a recording input sink
// and status line (and, for the coordinate mapping, the real injector on the stand-in's displays
// and event log): what each request sends back, what it logs, and which rectangle the injector gets.
#include "src/helpers/remote_helper_requests.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logging/logging.h"

#include "tests/src/platform/macos/simulated_mac.h"
#include "tests/support/block.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo::helpers {
namespace {

namespace fs = std::filesystem;
using platform::DisplayRect;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kDiag =
    "macos: uid=501, console_user=alice, capture=screencapturekit, accessibility=granted";

enum class Clipboard { Text, None, Error };

// What the fake sinks were asked to do, shared by every sink one test makes.
struct SinkRecord {
  std::mutex mutex;
  std::vector<std::optional<DisplayRect>> sinks;  // the rectangle of each sink made
  std::vector<std::string> calls;
  std::set<std::string> failing;  // operations that fail
  Clipboard clipboard = Clipboard::Text;
  std::string clipboard_text;
};

class RecordingSink final : public platform::InputSink {
 public:
  explicit RecordingSink(SinkRecord& record) : record_(record) {}

  Status pointer_move(std::int32_t x, std::int32_t y) override { return call(fmt::format("pointer_move {},{}", x, y)); }
  Status pointer_button(std::int32_t x, std::int32_t y, PointerButton, bool down) override {
    return call(fmt::format("pointer_button {},{} {}", x, y, down));
  }
  Status pointer_wheel(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy) override {
    return call(fmt::format("pointer_wheel {},{} {},{}", x, y, dx, dy));
  }
  Status key(KeyCode, bool down, std::string_view) override { return call(fmt::format("key {}", down)); }
  Status clipboard_set(std::string_view) override { return call("clipboard_set"); }
  Result<std::optional<std::string>> clipboard_get() override {
    std::lock_guard lock(record_.mutex);
    record_.calls.push_back("clipboard_get");
    if (record_.clipboard == Clipboard::Error)
      return error_from_message("No such file or directory (os error 2)").context("running pbpaste");
    if (record_.clipboard == Clipboard::None) return std::optional<std::string>();
    return std::optional<std::string>(record_.clipboard_text);
  }
  Status input_text(std::string_view) override { return call("input_text"); }

 private:
  Status call(std::string what) {
    std::lock_guard lock(record_.mutex);
    const std::string op = what.substr(0, what.find(' '));
    record_.calls.push_back(std::move(what));
    if (record_.failing.contains(op))
      return error_from_message("event source refused").context(fmt::format("posting {} event", op));
    return Status();
  }
  SinkRecord& record_;
};

// A log line without its time stamp (and the level's padding).
std::string event_of(const std::string& line) {
  const std::size_t start = line.find_first_not_of(' ', line.find(' '));
  return start == std::string::npos ? line : line.substr(start);
}

InputEvent key_event(std::string text) { return input::Key{KeyCode::Printable, true, SecretString(std::move(text))}; }
InputEvent move_on(std::optional<std::uint32_t> display, std::int32_t x = 100, std::int32_t y = 200) {
  return input::PointerMove{x, y, display};
}

class RemoteHelperRequests : public ::testing::Test {
 protected:
  HelperRequestContext context() {
    HelperRequestContext ctx;
    ctx.device_id = "dev-1";
    ctx.outgoing = tx_;
    ctx.active_display_rect = active_;
    ctx.first_dispatch_done = &first_;
    ctx.blocking = &rt_->blocking_pool();
    ctx.executor = rt_->executor();
    ctx.make_sink = [this](std::optional<DisplayRect> rect) -> std::unique_ptr<platform::InputSink> {
      {
        std::lock_guard lock(record_.mutex);
        record_.sinks.push_back(rect);
      }
      return std::make_unique<RecordingSink>(record_);
    };
    ctx.status_line = [this] {
      ++status_calls_;
      return std::string(kDiag);
    };
    return ctx;
  }

  void input(InputEvent event, bool accepted = true, std::string session = "s-1") {
    HelperRequestContext ctx = context();
    testing::block(*rt_, handle_input(ctx, accepted, std::move(session), std::move(event)));
  }
  void batch(std::vector<InputEvent> events, bool accepted = true) {
    HelperRequestContext ctx = context();
    testing::block(*rt_, handle_batched_input(ctx, accepted, kSession, std::move(events)));
  }

  // Everything queued so far.
  std::vector<AgentMessage> sent() {
    std::vector<AgentMessage> out;
    while (auto m = rx_.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // The diagnostics queued so far, as "code/severity/message".
  std::vector<std::string> diagnostics() {
    std::vector<std::string> out;
    for (const auto& m : sent()) {
      const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&m);
      EXPECT_NE(d, nullptr) << agent_message_type(m);
      if (d == nullptr) continue;
      EXPECT_EQ(d->device_id, "dev-1");
      EXPECT_EQ(d->session_id, "s-1");
      out.push_back(d->code + "/" + d->severity + "/" + d->message);
    }
    return out;
  }
  // The captured log lines holding `text`.
  std::vector<std::string> logged(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.find(text) != std::string::npos) out.push_back(event_of(line));
    }
    return out;
  }

  // Coroutine arguments are named values.
  const std::string kSession = "s-1";
  const std::string kFilesSession = "files-1";
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  AgentSender tx_;
  AgentReceiver rx_;
  std::atomic<bool> first_{false};
  std::atomic<int> status_calls_{0};
  std::optional<DisplayRect> active_ = DisplayRect{0, 0, 1920, 1080};
  SinkRecord record_;
  log::CapturedLog log_{"vimo_agent::remote_helper=trace"};

  void SetUp() override { std::tie(tx_, rx_) = make_agent_queue(32); }
};

TEST_F(RemoteHelperRequests, TheFirstDispatchOfTheProcessReportsTheDesktopOnceWhicheverKindComesFirst) {
  input(key_event("x"));
  EXPECT_THAT(diagnostics(),
              ElementsAre("desktop_probe/info/" + std::string(kDiag), "input_dispatched/info/SendInput OK: key"));
  EXPECT_THAT(logged("desktop state before first"), ElementsAre(fmt::format("INFO desktop state before first dispatch "
                                                                            "session_id=\"s-1\" diag=\"{}\"",
                                                                            kDiag)));
  input(input::PointerButton{1, 2, PointerButton::Left, true, std::nullopt});
  EXPECT_THAT(diagnostics(), ElementsAre("input_dispatched/info/SendInput OK: pointer_button"));
  batch({key_event("y")});
  EXPECT_THAT(diagnostics(), ElementsAre());
  EXPECT_EQ(status_calls_, 1);

  // A batch first: its own event text, and no probe for the single input after it.
  first_ = false;
  batch({key_event("y")});
  EXPECT_THAT(diagnostics(), ElementsAre("desktop_probe/info/" + std::string(kDiag)));
  EXPECT_EQ(logged("desktop state before first batched dispatch").size(), 1u);
  input(key_event("z"));
  EXPECT_THAT(diagnostics(), ElementsAre("input_dispatched/info/SendInput OK: key"));
  EXPECT_EQ(status_calls_, 2);
}

TEST_F(RemoteHelperRequests, ASingleEventReportsItsKindTagAndNeverItsText) {
  first_ = true;
  const struct {
    InputEvent event;
    bool fails;
    std::vector<std::string> diagnostics;
    bool received_logged;
  } cases[] = {
      {move_on(std::nullopt), false, {}, false},
      {move_on(std::nullopt), true, {"input_failed/warning/SendInput failed: posting pointer_move event"}, false},
      {key_event("hunter2"), false, {"input_dispatched/info/SendInput OK: key"}, true},
      {key_event("hunter2"), true, {"input_failed/warning/SendInput failed: posting key event"}, true},
      {input::InputText{SecretString("hunter2")}, false, {"input_dispatched/info/SendInput OK: input_text"}, true},
      {input::ClipboardSet{SecretString("hunter2")},
       false,
       {"input_dispatched/info/SendInput OK: clipboard_set"},
       true},
      {input::PointerWheel{1, 2, 0, -3, std::nullopt},
       false,
       {"input_dispatched/info/SendInput OK: pointer_wheel"},
       true},
  };
  for (const auto& c : cases) {
    const std::string kind(input_event_kind(c.event));
    SCOPED_TRACE(kind + (c.fails ? " failing" : ""));
    record_.failing.clear();
    if (c.fails) record_.failing.insert(kind);
    log::CapturedLog log("vimo_agent=trace");
    input(c.event);
    EXPECT_EQ(diagnostics(), c.diagnostics);
    std::vector<std::string> helper_lines;
    for (const auto& line : log.lines()) {
      EXPECT_THAT(line, Not(HasSubstr("hunter2")));
      // dispatch_input's own warning is its module's to test.
      if (!event_of(line).starts_with("WARN dispatch_input:")) helper_lines.push_back(event_of(line));
    }
    std::vector<std::string> want;
    if (c.received_logged)
      want.push_back(fmt::format("INFO helper received input event session_id=\"s-1\" event={}", kind));
    if (c.fails) {
      want.push_back(
          fmt::format("WARN helper input injection failed session_id=\"s-1\" "
                      "error=posting {} event: event source refused",
                      kind));
    } else if (c.received_logged) {
      want.push_back("INFO helper dispatched input to SendInputSink session_id=\"s-1\"");
    }
    EXPECT_EQ(helper_lines, want);
  }
}

TEST_F(RemoteHelperRequests, InputOfAnUnknownSessionIsDroppedBeforeTheProbe) {
  input(key_event("x"), false, "s-9");
  batch({key_event("x"), move_on(2)}, false);
  EXPECT_THAT(sent(), ElementsAre());
  EXPECT_TRUE(record_.sinks.empty());
  EXPECT_FALSE(first_);
  EXPECT_EQ(status_calls_, 0);
  EXPECT_THAT(logged("WARN"), ElementsAre("WARN helper got input for unknown session (no active "
                                          "session_task) session_id=\"s-9\"",
                                          "WARN helper got batched input for unknown session "
                                          "session_id=\"s-1\" count=2"));
}

TEST_F(RemoteHelperRequests, AnEmptyBatchDoesNothingAtAll) {
  batch({}, true);
  batch({}, false);
  EXPECT_THAT(sent(), ElementsAre());
  EXPECT_TRUE(record_.sinks.empty());
  EXPECT_FALSE(first_);
  EXPECT_THAT(log_.lines(), ElementsAre());
}

TEST_F(RemoteHelperRequests, ABatchGoesOnPastFailuresAndSumsThemUp) {
  first_ = true;
  record_.failing = {"key", "pointer_wheel"};
  batch({move_on(std::nullopt, 1, 1), key_event("a"), move_on(std::nullopt, 2, 2), input::PointerWheel{3, 3, 0, 1, {}},
         input::InputText{SecretString("b")}});
  EXPECT_THAT(record_.calls,
              ElementsAre("pointer_move 1,1", "key true", "pointer_move 2,2", "pointer_wheel 3,3 0,1", "input_text"));
  EXPECT_EQ(record_.sinks.size(), 1u);
  EXPECT_THAT(sent(), ElementsAre());
  EXPECT_THAT(logged("batched"),
              ElementsAre("WARN helper batched input injection failed for one event "
                          "session_id=\"s-1\" error=posting key event: event source refused",
                          "WARN helper batched input injection failed for one event "
                          "session_id=\"s-1\" error=posting pointer_wheel event: event source refused",
                          "WARN helper batched input had partial failures "
                          "session_id=\"s-1\" count=5 failures=2"));

  record_.failing.clear();
  batch({move_on(std::nullopt), key_event("a")});
  EXPECT_THAT(logged("helper dispatched batched input"),
              ElementsAre("DEBUG helper dispatched batched input to SendInputSink "
                          "session_id=\"s-1\" count=2"));
}

TEST_F(RemoteHelperRequests, EachInjectorHoldsTheRectangleChosenForItsEventOrBatch) {
  first_ = true;
  const DisplayRect d7{3000, 0, 800, 600};
  auto with_displays = [&](HelperRequestContext ctx) {
    ctx.display_rect = [d7](std::uint32_t id) -> std::optional<DisplayRect> {
      if (id == 7) return d7;
      return std::nullopt;
    };
    return ctx;
  };
  HelperRequestContext ctx = with_displays(context());
  InputEvent button = input::PointerButton{0, 0, PointerButton::Left, true, 7};
  testing::block(*rt_, handle_input(ctx, true, kSession, std::move(button)));
  InputEvent key = key_event("k");
  testing::block(*rt_, handle_input(ctx, true, kSession, std::move(key)));
  std::vector<InputEvent> events{key_event("k"), move_on(7), move_on(8)};
  testing::block(*rt_, handle_batched_input(ctx, true, kSession, std::move(events)));
  active_ = std::nullopt;
  HelperRequestContext no_active = with_displays(context());
  InputEvent unknown = move_on(8);
  testing::block(*rt_, handle_input(no_active, true, kSession, std::move(unknown)));
  EXPECT_THAT(record_.sinks, ElementsAre(d7, DisplayRect{0, 0, 1920, 1080}, d7, std::nullopt));
}

class InjectorRectangle : public RemoteHelperRequests {
 protected:
  platform::testing::SimulatedMac mac_;
  void SetUp() override {
    RemoteHelperRequests::SetUp();
    mac_.set_displays(R"({"displays": [
        {"id": 1, "bounds": [0, 0, 1920, 1080]},
        {"id": 2, "bounds": [1920, 0, 1280, 800]},
        {"id": 3, "bounds": [-1440.4, 0, 1440, 900]},
        {"id": 4, "bounds": [0, 1080, 0.4, 600]}], "main": 1})");
  }
};

TEST_F(InjectorRectangle, APointerEventsOwnDisplayWinsWhenItHasBounds) {
  const DisplayRect d2{1920, 0, 1280, 800};
  const DisplayRect d3{-1440, 0, 1440, 900};
  const DisplayRect active{5, 5, 100, 100};
  const struct {
    InputEvent event;
    std::optional<DisplayRect> active;
    std::optional<DisplayRect> want;
  } cases[] = {
      {move_on(2), active, d2},
      {input::PointerButton{0, 0, PointerButton::Left, true, 3}, active, d3},
      {input::PointerWheel{0, 0, 0, 1, 3}, std::nullopt, d3},
      {move_on(9), active, active},  // no such display
      {move_on(4), active, active},  // no bounds (rounds to width 0)
      {move_on(std::nullopt), active, active},
      {key_event("k"), active, active},
      {move_on(9), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(single_event_rect(c.event, c.active), c.want) << input_event_text(c.event);

  const struct {
    std::vector<InputEvent> events;
    std::optional<DisplayRect> want;
  } batches[] = {
      {{key_event("k"), move_on(2), move_on(3)}, d2},
      {{move_on(std::nullopt), move_on(2)}, active},  // only the first pointer event counts
      {{move_on(9), move_on(2)}, active},
      {{key_event("k"), input::InputText{SecretString("t")}}, active},
      {{}, active},
  };
  for (const auto& b : batches) EXPECT_EQ(batch_rect(b.events, active), b.want) << b.events.size();
}

TEST_F(InjectorRectangle, TheRealInjectorMapsABatchOntoItsFirstPointerDisplay) {
  first_ = true;
  auto posted = [this] {
    std::vector<std::string> moves;
    const fs::path file = mac_.path() / "events.jsonl";
    if (!fs::exists(file)) return moves;
    for (const auto& line : testing::lines_of(testing::read_file(file))) {
      if (line.starts_with(R"({"type":5,)")) moves.push_back(line);
    }
    fs::remove(file);
    return moves;
  };
  HelperRequestContext ctx = context();
  ctx.make_sink = &make_mac_input_injector;
  std::vector<InputEvent> events{key_event("a"), move_on(2, 65535, 65535), move_on(3, 0, 0)};
  testing::block(*rt_, handle_batched_input(ctx, true, kSession, std::move(events)));
  EXPECT_THAT(posted(), ElementsAre(R"({"type":5,"x":3199,"y":799,"mouse_button":0})",
                                    R"({"type":5,"x":1920,"y":0,"mouse_button":0})"));

  InputEvent single = move_on(3, 65535, 0);
  testing::block(*rt_, handle_input(ctx, true, kSession, std::move(single)));
  EXPECT_THAT(posted(), ElementsAre(R"({"type":5,"x":-1,"y":0,"mouse_button":0})"));
}

TEST_F(RemoteHelperRequests, TheClipboardIsSentWhenItCouldBeRead) {
  const struct {
    Clipboard clipboard;
    std::string text;
    bool sent;
    std::string logged;
  } cases[] = {
      {Clipboard::Text, "copied text", true, ""},
      {Clipboard::Text, "", true, ""},
      {Clipboard::None, "", false, "DEBUG helper clipboard unavailable session_id=\"s-1\""},
      {Clipboard::Error, "", false,
       "WARN helper get_remote_clipboard failed session_id=\"s-1\" "
       "error=running pbpaste: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    record_.clipboard = c.clipboard;
    record_.clipboard_text = c.text;
    log::CapturedLog log("vimo_agent::remote_helper=trace");
    HelperRequestContext ctx = context();
    testing::block(*rt_, handle_get_remote_clipboard(ctx, kSession));
    auto got = sent();
    if (c.sent) {
      ASSERT_EQ(got.size(), 1u);
      const auto* clip = std::get_if<agent::RemoteClipboard>(&got[0]);
      ASSERT_NE(clip, nullptr);
      EXPECT_EQ(clip->device_id, "dev-1");
      EXPECT_EQ(clip->session_id, "s-1");
      EXPECT_EQ(clip->text, c.text);
      EXPECT_THAT(log.lines(), ElementsAre());
    } else {
      EXPECT_THAT(got, ElementsAre());
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(event_of(log.lines()[0]), c.logged);
    }
  }
  // Read through an injector without a rectangle, and no session check.
  EXPECT_THAT(record_.sinks, ElementsAre(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(first_);
}

TEST_F(RemoteHelperRequests, TheFileBrowserGetsItsRoots) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  HelperRequestContext ctx = context();
  testing::block(*rt_, handle_remote_files_request(ctx, kFilesSession));
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  const auto* roots = std::get_if<agent::RemoteFsRootsResult>(&got[0]);
  ASSERT_NE(roots, nullptr);
  EXPECT_EQ(roots->device_id, "dev-1");
  EXPECT_EQ(roots->session_id, "files-1");
  EXPECT_THAT(roots->roots, ElementsAre("/", home.path().string()));
  EXPECT_THAT(logged("INFO"), ElementsAre("INFO helper serving remote file browser "
                                          "session session_id=\"files-1\""));
}

TEST_F(RemoteHelperRequests, AClosedQueueDropsRepliesWithoutWaiting) {
  rx_.reset();
  input(key_event("x"));
  input(move_on(std::nullopt));
  HelperRequestContext ctx = context();
  testing::block(*rt_, handle_get_remote_clipboard(ctx, kSession));
  testing::block(*rt_, handle_remote_files_request(ctx, kSession));
  EXPECT_THAT(record_.calls, ElementsAre("key true", "pointer_move 100,200", "clipboard_get"));
}

}  // namespace
}  // namespace vimo::helpers
