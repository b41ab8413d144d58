// The cleaning and quoting of notification texts, and the checks made before osascript runs.
#include "src/admin/notifications.h"

#include <atomic>

#include <gtest/gtest.h>

#include "src/base/runtime.h"

namespace vimo {
namespace {

TEST(NotificationText, IsCutCleanedAndCollapsed) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cleaned;
  };
  const std::string hundred(100, 'a');
  const Case cases[] = {
      {hundred, 80, std::string(80, 'a')},
      {"  line one\nline\ttwo \r\n", 500, "line one line two"},
      {"a\x01\x7f"
       "b",
       500, "a b"},
      {"x\xc2\x85y\xc2\x9fz", 500, "x y z"},                     // C1 controls
      {"\xe2\x80\x83wide\xe3\x80\x80space", 500, "wide space"},  // Unicode white space
      {" \t\n\x02", 500, ""},
      // Counted before collapsing: five blanks use five of the six characters.
      {"     abc", 6, "a"},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(applescript_quote(c.text, c.limit), c.cleaned) << c.text;
  EXPECT_EQ(applescript_escape(R"(say "hi" \ bye\")"), R"(say \"hi\" \\ bye\\\")");
}

TEST(NotificationChecks, AnEmptyBodyFailsBeforeTheConsoleUserIsLookedUpAndNoUserFailsNext) {
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(rt.ok());
  std::atomic<int> lookups = 0;
  NotificationOptions nobody{.find_console_user = [&] {
    ++lookups;
    return std::optional<platform::ConsoleUser>();
  }};
  auto& pool = (*rt)->blocking_pool();
  // Asio hands a coroutine's value back through a default-constructible slot.
  auto notify = [&](std::string title, std::string body) {
    auto call = [&]() -> Task<std::optional<Status>> {
      co_return co_await show_console_notification(title, body, pool, nobody);
    };
    return std::move(*(*rt)->block_on(call()));
  };
  auto prompt = [&](std::string title, std::string body) {
    auto call = [&]() -> Task<std::optional<Result<bool>>> {
      co_return co_await show_reboot_prompt(title, body, pool, nobody);
    };
    return std::move(*(*rt)->block_on(call()));
  };
  for (std::string body : {"", "  \n\t", "\x01\x02"}) {
    EXPECT_EQ(notify("t", body).error().chain_text(), "notification body is empty");
    EXPECT_EQ(prompt("t", body).error().chain_text(), "notification body is empty");
  }
  EXPECT_EQ(lookups.load(), 0);
  EXPECT_EQ(notify("", "hello").error().chain_text(), "no interactive macOS console user");
  EXPECT_EQ(prompt("", "hello").error().chain_text(), "no interactive macOS console user");
  EXPECT_EQ(lookups.load(), 2);
}

}  // namespace
}  // namespace vimo
