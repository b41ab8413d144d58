// A terminal's inbox: the order of what was sent, the byte bound on typed input with its refusal
// until the pending input has drained, the warnings about refused input, and its two ends.
#include "src/admin/terminal_inbox.h"

#include <gtest/gtest.h>

namespace vimo {
namespace {

using namespace std::chrono_literals;
using Outcome = Offered::Outcome;

TerminalCommand input(std::string text) { return TerminalCommand{TerminalCommand::Input{std::move(text)}}; }
TerminalCommand resize(std::uint16_t cols) { return TerminalCommand{TerminalCommand::Resize{cols, 24}}; }
TerminalCommand change_user(std::string user) { return TerminalCommand{TerminalCommand::ChangeUser{std::move(user)}}; }

// What a command is, in a few letters: "i:text", "r:cols", "u:user", "close".
std::string describe(const TerminalCommand& c) {
  if (auto* i = std::get_if<TerminalCommand::Input>(&c.what)) return "i:" + i->bytes;
  if (auto* r = std::get_if<TerminalCommand::Resize>(&c.what)) return "r:" + std::to_string(r->cols);
  if (auto* u = std::get_if<TerminalCommand::ChangeUser>(&c.what)) return "u:" + u->user.value_or("");
  return "close";
}

std::vector<std::string> take_all(TerminalInbox& inbox) {
  std::vector<std::string> out;
  while (auto next = inbox.take()) out.push_back(describe(*next));
  return out;
}

TEST(TerminalInbox, KeepsTheOrderAndOnlyTheLastOfResizesInARow) {
  auto inbox = std::make_shared<TerminalInbox>(100);
  TerminalCommands commands(inbox);
  for (TerminalCommand c : {input("a"), resize(10), resize(11), resize(12), input(""), input("b"), change_user("bob"),
                            resize(13), input("c"), resize(14), TerminalCommand{TerminalCommand::Close{}}}) {
    EXPECT_EQ(commands.offer(std::move(c)).outcome, Outcome::Queued);
  }
  // The empty input types nothing and so takes no place.
  EXPECT_EQ(take_all(*inbox),
            (std::vector<std::string>{"i:a", "r:12", "i:b", "u:bob", "r:13", "i:c", "r:14", "close"}));
  // A resize behind one already taken stays.
  ASSERT_TRUE(commands.offer(resize(15)).queued());
  EXPECT_EQ(take_all(*inbox), std::vector<std::string>{"r:15"});
}

TEST(TerminalInbox, RefusesInputPastTheBoundAndAllLaterInputUntilThePendingInputHasDrained) {
  struct Step {
    const char* what;
    // Offer input of this many bytes, or (when negative) mark this many bytes as written.
    int bytes;
    Outcome expected = Outcome::Queued;
  };
  auto inbox = std::make_shared<TerminalInbox>(10);
  TerminalCommands commands(inbox);
  const Step steps[] = {
      {"fills up to the bound exactly", 6},
      {"", 4},
      {"one byte past the bound", 1, Outcome::Refused},
      {"part of what is pending has been typed", -5},
      {"room again, but a refused input came before: refused until drained", 2, Outcome::Refused},
      {"", -4},
      {"drained to one byte: still refused", 1, Outcome::Refused},
      {"", -1},
      {"drained: taken again", 10},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.bytes < 0) {
      inbox->written(static_cast<std::size_t>(-step.bytes));
      continue;
    }
    EXPECT_EQ(commands.offer(input(std::string(static_cast<std::size_t>(step.bytes), 'x'))).outcome, step.expected);
  }
  EXPECT_EQ(inbox->pending_input(), 10u);
  // Input larger than the bound itself is refused; with nothing pending, the next input is taken.
  inbox->written(10);
  EXPECT_EQ(commands.offer(input(std::string(11, 'x'))).outcome, Outcome::Refused);
  ASSERT_TRUE(commands.offer(input("z")).queued());
  // While refusing, the other commands are still taken.
  EXPECT_EQ(commands.offer(input(std::string(10, 'x'))).outcome, Outcome::Refused);
  EXPECT_TRUE(commands.offer(resize(1)).queued());
  EXPECT_TRUE(commands.offer(change_user("bob")).queued());
  EXPECT_TRUE(commands.offer(TerminalCommand{TerminalCommand::Close{}}).queued());
  EXPECT_EQ(commands.offer(input("y")).outcome, Outcome::Refused);
}

TEST(TerminalInbox, WarnsAboutTheFirstRefusalThenAtMostOncePerPeriodWithTheBytesRefusedSince) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  auto inbox = std::make_shared<TerminalInbox>(4, 60s, [&] { return now; });
  TerminalCommands commands(inbox);
  ASSERT_TRUE(commands.offer(input("1234")).queued());
  struct Step {
    std::chrono::seconds later;
    std::size_t bytes;
    std::optional<std::size_t> warned;
  };
  const Step steps[] = {{0s, 5, 5},
                        {1s, 3, std::nullopt},
                        {30s, 2, std::nullopt},
                        {28s, 7, std::nullopt},
                        {1s, 1, 13},  // 60 s after the first warning: all refused since
                        {59s, 1, std::nullopt},
                        {1s, 2, 3}};
  for (const Step& step : steps) {
    now += step.later;
    const Offered offered = commands.offer(input(std::string(step.bytes, 'x')));
    EXPECT_EQ(offered.outcome, Outcome::Refused);
    EXPECT_EQ(offered.warn_refused_bytes, step.warned) << step.bytes;
  }
}

TEST(TerminalInbox, EndsForTheSessionOnceEverySenderHasGoneAndForTheSendersOnceClosed) {
  auto inbox = std::make_shared<TerminalInbox>(100);
  TerminalCommands first(inbox);
  TerminalCommands copy = first;
  TerminalCommands second(inbox);
  ASSERT_TRUE(first.offer(input("a")).queued());
  // Take the permit the offer left.
  EXPECT_TRUE(inbox->ready().wait_blocking_until(std::chrono::steady_clock::now()));
  first.reset();
  second.reset();
  EXPECT_FALSE(inbox->drained_and_let_go());
  copy.reset();
  // The last sender's going wakes the session, which still takes what was sent.
  EXPECT_TRUE(inbox->ready().wait_blocking_until(std::chrono::steady_clock::now()));
  EXPECT_FALSE(inbox->drained_and_let_go());
  EXPECT_EQ(take_all(*inbox), std::vector<std::string>{"i:a"});
  EXPECT_TRUE(inbox->drained_and_let_go());

  auto closing = std::make_shared<TerminalInbox>(100);
  TerminalCommands sender(closing);
  ASSERT_TRUE(sender.offer(input("secret")).queued());
  EXPECT_TRUE(sender.is_open());
  closing->close();
  EXPECT_FALSE(sender.is_open());
  EXPECT_EQ(closing->pending_input(), 0u);
  EXPECT_FALSE(closing->take());
  for (TerminalCommand c : {input("b"), resize(1), TerminalCommand{TerminalCommand::Close{}}}) {
    EXPECT_EQ(sender.offer(std::move(c)).outcome, Outcome::Closed);
  }
  EXPECT_EQ(TerminalCommands().offer(input("c")).outcome, Outcome::Closed);
  EXPECT_FALSE(TerminalCommands().is_open());
}

}  // namespace
}  // namespace vimo
