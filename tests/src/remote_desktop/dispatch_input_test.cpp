#include "src/remote_desktop/dispatch_input.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/logging/logging.h"

namespace vimo {
namespace {

// Records each call as text and fails when told to.
class RecordingSink final : public platform::InputSink {
 public:
  std::vector<std::string> calls;
  bool fail = false;

  Status pointer_move(std::int32_t x, std::int32_t y) override { return record(fmt::format("move {} {}", x, y)); }
  Status pointer_button(std::int32_t x, std::int32_t y, PointerButton b, bool down) override {
    return record(fmt::format("button {} {} {} {}", x, y, static_cast<int>(b), down));
  }
  Status pointer_wheel(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy) override {
    return record(fmt::format("wheel {} {} {} {}", x, y, dx, dy));
  }
  Status key(KeyCode code, bool down, std::string_view text) override {
    return record(fmt::format("key {} {} {}", static_cast<int>(code), down, text));
  }
  Status clipboard_set(std::string_view text) override { return record(fmt::format("clipboard_set {}", text)); }
  Result<std::optional<std::string>> clipboard_get() override {
    calls.push_back("clipboard_get");
    return std::optional<std::string>();
  }
  Status input_text(std::string_view text) override { return record(fmt::format("input_text {}", text)); }

 private:
  Status record(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return error_from_message("Accessibility is not granted");
    return {};
  }
};

TEST(DispatchInputTest, EachKindCallsExactlyItsOperationWithoutTheDisplayId) {
  const struct {
    InputEvent event;
    std::string call;
  } cases[] = {
      {input::PointerMove{.x = 5, .y = -6, .display_id = 3}, "move 5 -6"},
      {input::PointerButton{.x = 1, .y = 2, .button = PointerButton::X2, .down = true, .display_id = 9},
       "button 1 2 5 true"},
      {input::PointerWheel{.x = 1, .y = 2, .dx = 3, .dy = -5, .display_id = {}}, "wheel 1 2 3 -5"},
      {input::Key{.code = KeyCode::Printable, .down = false, .text = SecretString("q")}, "key 41 false q"},
      {input::ClipboardSet{.text = SecretString("copied")}, "clipboard_set copied"},
      {input::InputText{.text = SecretString("typed")}, "input_text typed"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_TRUE(dispatch_input(sink, c.event).ok());
    EXPECT_EQ(sink.calls, std::vector<std::string>{c.call});
  }
}

TEST(DispatchInputTest, AFailureIsLoggedWithoutAnyTextTheEventCarriedAndPassedOn) {
  const struct {
    InputEvent event;
    std::string text_form;
  } cases[] = {
      {input::Key{.code = KeyCode::Printable, .down = true, .text = SecretString("hunter2")},
       R"(Key { code: Printable, down: true, text: "[REDACTED]" })"},
      {input::ClipboardSet{.text = SecretString("hunter2")}, R"(ClipboardSet { text: "[REDACTED]" })"},
      {input::InputText{.text = SecretString("hunter2")}, R"(InputText { text: "[REDACTED]" })"},
  };
  for (const auto& [event, text_form] : cases) {
    log::CapturedLog log("vimo_agent::remote_desktop=warn");
    RecordingSink sink;
    sink.fail = true;
    Status s = dispatch_input(sink, event);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain_text(), "Accessibility is not granted");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" WARN dispatch_input: sink returned error event=" + text_form +
                                   " error=Accessibility is not granted"))
        << lines[0];
  }
}

}  // namespace
}  // namespace vimo
