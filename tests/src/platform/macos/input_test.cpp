// The input injector against this host's CoreGraphics stand-in: what each operation posts, read
// back from the stand-in's events.jsonl.
#include "src/platform/macos/input.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/logging/logging.h"
#include "src/platform/frameworks/events_standin.h"
#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/macos/permissions.h"

#include "tests/support/temp_dir.h"

namespace vimo::platform {
namespace {

namespace fs = std::filesystem;
using frameworks::events_standin::live_event_count;

class InputInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override { grant_accessibility(true); }
  void TearDown() override { EXPECT_EQ(live_event_count(), 0u); }

  void grant_accessibility(bool granted) {
    testing::write_file(dir_ / "tcc.json", granted ? R"({"accessibility": true})" : R"({"accessibility": false})");
  }
  void refuse_creation(const std::string& kind) { testing::write_file(dir_ / "events_null_creation", kind + "\n"); }

  // The events posted since the last call.
  std::vector<std::string> posted() {
    const fs::path file = dir_ / "events.jsonl";
    if (!fs::exists(file)) return {};
    auto lines = testing::lines_of(testing::read_file(file));
    fs::remove(file);
    return lines;
  }

  testing::TempDir dir_;
  frameworks::ScopedStandinDirectory standin_{dir_.path()};
};

std::string moved(int x, int y) { return fmt::format(R"({{"type":5,"x":{},"y":{},"mouse_button":0}})", x, y); }

TEST_F(InputInjectorTest, AbsoluteCoordinatesAreScaledOntoTheRectangle) {
  const struct {
    std::optional<DisplayRect> rect;
    std::int32_t x, y;
    int want_x, want_y;
  } cases[] = {
      {DisplayRect{0, 0, 1920, 1080}, 0, 0, 0, 0},
      {DisplayRect{0, 0, 1920, 1080}, 32767, 32767, 959, 539},
      {DisplayRect{0, 0, 1920, 1080}, 32768, 32768, 960, 540},
      {DisplayRect{0, 0, 1920, 1080}, 65535, 65535, 1919, 1079},
      {DisplayRect{0, 0, 1920, 1080}, 70000, 70000, 1919, 1079},
      {DisplayRect{0, 0, 1920, 1080}, -5, -5, 0, 0},
      {DisplayRect{100, 50, 1, 1}, 65535, 40000, 100, 50},
      {DisplayRect{100, 50, 2, 2}, 32767, 32768, 100, 51},
      {DisplayRect{100, 50, 2, 2}, 0, 65535, 100, 51},
      {DisplayRect{-1920, 0, 1920, 1080}, 32768, 65535, -960, 1079},
      {std::nullopt, 70000, -3, 70000, -3},
  };
  for (const auto& c : cases) {
    MacInputInjector injector(c.rect);
    ASSERT_TRUE(injector.pointer_move(c.x, c.y).ok());
    EXPECT_EQ(posted(), std::vector<std::string>{moved(c.want_x, c.want_y)}) << c.x << "," << c.y;
  }
}

TEST_F(InputInjectorTest, ButtonsPostTheirEventTypesAndButtonNumbers) {
  const struct {
    PointerButton button;
    bool down;
    std::string line;
  } cases[] = {
      {PointerButton::Left, true, R"({"type":1,"x":10,"y":20,"mouse_button":0})"},
      {PointerButton::Left, false, R"({"type":2,"x":10,"y":20,"mouse_button":0})"},
      {PointerButton::Right, true, R"({"type":3,"x":10,"y":20,"mouse_button":1})"},
      {PointerButton::Right, false, R"({"type":4,"x":10,"y":20,"mouse_button":1})"},
      {PointerButton::Middle, true, R"({"type":25,"x":10,"y":20,"mouse_button":2})"},
      {PointerButton::Middle, false, R"({"type":26,"x":10,"y":20,"mouse_button":2})"},
      {PointerButton::X1, true, R"({"type":25,"x":10,"y":20,"mouse_button":2,"button_number":3})"},
      {PointerButton::X2, true, R"({"type":25,"x":10,"y":20,"mouse_button":2,"button_number":4})"},
      {PointerButton::X2, false, R"({"type":26,"x":10,"y":20,"mouse_button":2,"button_number":4})"},
  };
  MacInputInjector injector;
  for (const auto& c : cases) {
    ASSERT_TRUE(injector.pointer_button(10, 20, c.button, c.down).ok());
    EXPECT_EQ(posted(), std::vector<std::string>{c.line});
  }
  ASSERT_TRUE(injector.pointer_button(10, 20, PointerButton::None, true).ok());
  EXPECT_TRUE(posted().empty());
}

TEST_F(InputInjectorTest, WheelMovesThePointerFirstThenScrollsInPixelsUnscaled) {
  MacInputInjector injector(DisplayRect{0, 0, 1920, 1080});
  ASSERT_TRUE(injector.pointer_wheel(32768, 0, 3, -5).ok());
  EXPECT_EQ(posted(), (std::vector<std::string>{moved(960, 0), R"({"type":22,"units":0,"wheels":[-5,3]})"}));
  ASSERT_TRUE(injector.pointer_wheel(1, 1, 0, 0).ok());
  EXPECT_TRUE(posted().empty());
}

TEST_F(InputInjectorTest, KeysGoByTheUsLayoutTablesOrCarryTheirText) {
  const struct {
    KeyCode code;
    bool down;
    std::string text;
    std::string line;
  } cases[] = {
      {KeyCode::Printable, true, "A", R"({"type":10,"key_code":0,"down":true,"flags":131072})"},
      {KeyCode::Printable, false, "A", R"({"type":11,"key_code":0,"down":false,"flags":131072})"},
      {KeyCode::Printable, true, "a", R"({"type":10,"key_code":0,"down":true})"},
      {KeyCode::Printable, true, "Hello", R"({"type":10,"key_code":4,"down":true,"flags":131072})"},
      {KeyCode::Printable, true, "7", R"({"type":10,"key_code":26,"down":true})"},
      {KeyCode::Printable, true, "!", R"({"type":10,"key_code":0,"down":true,"utf16":[33]})"},
      {KeyCode::Printable, true, " x", R"({"type":10,"key_code":0,"down":true,"utf16":[32,120]})"},
      {KeyCode::Printable, false, "\xc3\xa9t\xc3\xa9",
       R"({"type":11,"key_code":0,"down":false,"utf16":[233,116,233]})"},
      {KeyCode::Printable, true, "\xf0\x9f\x98\x80", R"({"type":10,"key_code":0,"down":true,"utf16":[55357,56832]})"},
      // Named keys ignore the text and set no flags.
      {KeyCode::Escape, true, "ignored", R"({"type":10,"key_code":53,"down":true})"},
      {KeyCode::ShiftLeft, false, "", R"({"type":11,"key_code":56,"down":false})"},
      {KeyCode::ArrowUp, true, "", R"({"type":10,"key_code":126,"down":true})"},
      {KeyCode::ContextMenu, true, "", R"({"type":10,"key_code":110,"down":true})"},
  };
  MacInputInjector injector;
  for (const auto& c : cases) {
    ASSERT_TRUE(injector.key(c.code, c.down, c.text).ok()) << c.line;
    EXPECT_EQ(posted(), std::vector<std::string>{c.line});
  }
  ASSERT_TRUE(injector.key(KeyCode::Printable, true, "").ok());
  // Typed text has no form here: it succeeds and injects nothing.
  ASSERT_TRUE(injector.input_text("typed").ok());
  EXPECT_TRUE(posted().empty());
}

TEST_F(InputInjectorTest, KeyTables) {
  EXPECT_EQ(named_key_code(KeyCode::F1), 122);
  EXPECT_EQ(named_key_code(KeyCode::NumpadEnter), 76);
  EXPECT_EQ(named_key_code(KeyCode::NumLock), 71);
  EXPECT_EQ(printable_key_code('Z'), 6);
  EXPECT_EQ(printable_key_code('m'), 46);
  EXPECT_EQ(printable_key_code('0'), 29);
  for (char32_t c : {U' ', U'-', U'\n', U'\xe9'}) EXPECT_EQ(printable_key_code(c), std::nullopt);
}

TEST_F(InputInjectorTest, WithoutAccessibilityOnlyTheNoOpsSucceedAndOneWarningIsLogged) {
  grant_accessibility(false);
  std::atomic<bool> scratch{false};
  const std::string refusal = check_accessibility_trusted(scratch).error().chain_text();
  log::CapturedLog log("warn");
  MacInputInjector injector(DisplayRect{0, 0, 100, 100});
  EXPECT_TRUE(injector.pointer_button(1, 1, PointerButton::None, true).ok());
  EXPECT_TRUE(injector.pointer_wheel(1, 1, 0, 0).ok());
  EXPECT_TRUE(injector.input_text("typed").ok());
  const std::function<Status()> refused[] = {
      [&] { return injector.key(KeyCode::Printable, true, ""); },
      [&] { return injector.key(KeyCode::Escape, true, ""); },
      [&] { return injector.pointer_move(1, 1); },
      [&] { return injector.pointer_button(1, 1, PointerButton::Left, true); },
      [&] { return injector.pointer_wheel(1, 1, 0, 1); },
  };
  for (const auto& call : refused) {
    Status s = call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain_text(), refusal);
  }
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(log.lines().size(), 1u);
  // Another injector warns again.
  MacInputInjector next;
  EXPECT_FALSE(next.pointer_move(1, 1).ok());
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(InputInjectorTest, ARefusedCreationGivesItsTextAndLeavesNoEventBehind) {
  MacInputInjector injector;
  refuse_creation("mouse");
  EXPECT_EQ(injector.pointer_move(1, 2).error().chain_text(), "CGEventCreateMouseEvent returned null");
  EXPECT_EQ(injector.pointer_button(1, 2, PointerButton::X1, true).error().chain_text(),
            "CGEventCreateMouseEvent returned null");
  // The wheel's move is skipped; the scroll still goes.
  ASSERT_TRUE(injector.pointer_wheel(1, 2, 0, 4).ok());
  EXPECT_EQ(posted(), std::vector<std::string>{R"({"type":22,"units":0,"wheels":[4,0]})"});
  refuse_creation("scroll_wheel");
  EXPECT_EQ(injector.pointer_wheel(1, 2, 0, 4).error().chain_text(), "CGEventCreateScrollWheelEvent2 returned null");
  EXPECT_EQ(posted(), std::vector<std::string>{moved(1, 2)});
  refuse_creation("keyboard");
  for (auto [code, text] :
       {std::pair{KeyCode::Tab, ""}, std::pair{KeyCode::Printable, "q"}, std::pair{KeyCode::Printable, "?"}}) {
    EXPECT_EQ(injector.key(code, true, text).error().chain_text(), "CGEventCreateKeyboardEvent returned null");
  }
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(live_event_count(), 0u);
}

}  // namespace
}  // namespace vimo::platform
