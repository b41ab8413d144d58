// The outbox in front of a remote helper's link: the order it writes in, what its bound refuses
// and for how long, the moves it folds together, its refusal warnings, and how it lets go of the
// link. The writer runs on an io_context the test polls, so that what is queued before a poll is
// exactly what the writer finds.
#include "src/remote_desktop/helper_outbox.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vimo {
namespace {

using namespace std::chrono_literals;
using Kind = HelperOutbox::Kind;
using Outcome = OutboxOffer::Outcome;

// A command that names itself in its path, padded to about `pad` more bytes.
ServerMessage command(const std::string& name, std::size_t pad = 0) {
  return server::RemoteFsList{.session_id = "s1", .path = name + std::string(pad, '.')};
}

std::string name_of(const ServerMessage& m) {
  if (const auto* close = std::get_if<server::RemoteFilesClose>(&m)) return "close:" + close->session_id;
  std::string path = std::get<server::RemoteFsList>(m).path;
  return path.substr(0, path.find('.'));
}

std::size_t bytes_of(const ServerMessage& m) { return serialize_server_message(m).size() + 1; }

class HelperOutboxTest : public ::testing::Test {
 protected:
  // An outbox whose link holds one command, already taken by a filler the helper has not read;
  // the writer has not run yet.
  void open(std::size_t bound) {
    auto [tx, rx] = make_queue<ServerMessage>(1);
    link_ = std::move(rx);
    outbox_ = HelperOutbox::start(ctx_.get_executor(), std::move(tx),
                                  HelperOutbox::Settings{.bound = bound, .warn_every = 60s}, [this] { return now_; });
    ASSERT_TRUE(outbox_->offer(command("filler"), Kind::Ordered).queued());
    ASSERT_EQ(link_.size(), 1u);
    ASSERT_EQ(outbox_->pending_bytes(), 0u);
  }
  // Runs every handler that is ready, and those they make ready.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      ctx_.poll();
      ctx_.restart();
    }
  }
  // Runs the writer until it waits, reading the link as the helper would, `reads` at most.
  std::vector<std::string> read(std::size_t reads = SIZE_MAX) {
    std::vector<std::string> got;
    for (;;) {
      settle();
      if (got.size() >= reads) break;
      auto next = link_.try_receive();
      if (!next) break;
      if (name_of(*next) != "filler") got.push_back(name_of(*next));
    }
    return got;
  }
  // Whether every sending end of the link has gone (only once nothing is left in it).
  bool link_ended() {
    auto got = std::make_shared<std::optional<std::optional<ServerMessage>>>();
    boost::asio::co_spawn(
        ctx_,
        [](QueueReceiver<ServerMessage>& link, auto got) -> Task<void> { *got = co_await link.receive(); }(link_, got),
        boost::asio::detached);
    settle();
    return got->has_value() && !(*got)->has_value();
  }
  void TearDown() override {
    if (outbox_) outbox_->abandon();
    settle();
  }

  boost::asio::io_context ctx_;
  QueueReceiver<ServerMessage> link_;
  std::shared_ptr<HelperOutbox> outbox_;
  std::chrono::steady_clock::time_point now_{};
};

// A helper that reads one command at a time, long after they came, gets all of them in order.
TEST_F(HelperOutboxTest, ASlowHelperGetsEveryCommandInOrder) {
  open(1 << 20);
  std::vector<std::string> sent;
  for (int i = 0; i < 500; ++i) {
    sent.push_back("c" + std::to_string(i));
    ASSERT_EQ(outbox_->offer(command(sent.back(), 100), Kind::Ordered).outcome, Outcome::Queued) << i;
  }
  std::vector<std::string> got;
  for (int step = 0; step < 1000 && got.size() < sent.size(); ++step) {
    for (auto& name : read(1)) got.push_back(std::move(name));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(outbox_->pending_bytes(), 0u);
}

// What each offer comes to with a helper that reads nothing until the end, and what it then gets.
TEST_F(HelperOutboxTest, PastTheBoundCommandsAreRefusedUntilWhatIsPendingHasDrained) {
  struct Offer {
    std::string name;
    std::size_t pad;
    Kind kind;
    Outcome expected;
  };
  struct Case {
    const char* what;
    std::vector<Offer> offers;
    std::vector<std::string> delivered;
  };
  // Room for three commands of 200 bytes of padding.
  const std::size_t unit = bytes_of(command("a0", 200));
  const Case cases[] = {
      {"a refusal holds back every later command, small ones too, but not a close",
       {{"a", 200, Kind::Ordered, Outcome::Queued},
        {"b", 200, Kind::Ordered, Outcome::Queued},
        {"c", 200, Kind::Ordered, Outcome::Queued},
        {"d", 200, Kind::Ordered, Outcome::Refused},
        {"e", 0, Kind::Ordered, Outcome::Refused},
        {"f", 0, Kind::Move, Outcome::Refused},
        {"g", 0, Kind::Control, Outcome::Queued}},
       {"a", "b", "c", "g"}},
      {"a command larger than the whole bound, with nothing pending, holds nothing back",
       {{"a", 4 * unit, Kind::Ordered, Outcome::Refused}, {"b", 0, Kind::Ordered, Outcome::Queued}},
       {"b"}},
      {"a move replaces the move queued right before it, never one across another command",
       {{"m1", 0, Kind::Move, Outcome::Queued},
        {"m2", 0, Kind::Move, Outcome::Queued},
        {"k", 0, Kind::Ordered, Outcome::Queued},
        {"m3", 0, Kind::Move, Outcome::Queued},
        {"m4", 0, Kind::Move, Outcome::Queued}},
       {"m2", "k", "m4"}},
      {"a move in place of another still counts against the bound",
       {{"a", 200, Kind::Ordered, Outcome::Queued},
        {"b", 200, Kind::Ordered, Outcome::Queued},
        {"m1", 0, Kind::Move, Outcome::Queued},
        {"m2", 2 * unit, Kind::Move, Outcome::Refused},
        {"c", 0, Kind::Ordered, Outcome::Refused}},
       {"a", "b", "m1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (outbox_) outbox_->abandon();
    open(3 * unit + 10);
    for (const Offer& o : c.offers) {
      const ServerMessage m = o.kind == Kind::Control ? ServerMessage{server::RemoteFilesClose{.session_id = o.name}}
                                                      : command(o.name, o.pad);
      EXPECT_EQ(outbox_->offer(m, o.kind).outcome, o.expected) << o.name;
    }
    std::vector<std::string> got = read();
    for (auto& name : got) {
      if (name.starts_with("close:")) name = name.substr(6);
    }
    EXPECT_EQ(got, c.delivered);
    // Drained: the next command is taken again.
    EXPECT_EQ(outbox_->offer(command("after"), Kind::Ordered).outcome, Outcome::Queued);
    EXPECT_EQ(read(), std::vector<std::string>{"after"});
  }
}

// Refusals are warned about once per period, the next warning naming every byte refused since.
TEST_F(HelperOutboxTest, RefusalsAreWarnedAboutOncePerPeriodWithTheBytesRefused) {
  const ServerMessage big = command("big", 300);
  open(bytes_of(big) + 10);
  ASSERT_TRUE(outbox_->offer(big, Kind::Ordered).queued());
  const ServerMessage small = command("s");
  const OutboxOffer first = outbox_->offer(big, Kind::Ordered);
  EXPECT_EQ(first.outcome, Outcome::Refused);
  EXPECT_EQ(first.warn_refused_bytes, bytes_of(big));
  EXPECT_EQ(outbox_->offer(small, Kind::Ordered).warn_refused_bytes, std::nullopt);
  now_ += 59s;
  EXPECT_EQ(outbox_->offer(small, Kind::Ordered).warn_refused_bytes, std::nullopt);
  now_ += 1s;
  const OutboxOffer later = outbox_->offer(small, Kind::Ordered);
  EXPECT_EQ(later.outcome, Outcome::Refused);
  EXPECT_EQ(later.warn_refused_bytes, 3 * bytes_of(small));
}

// How the outbox lets go of its link: after what it holds (finish), at once (abandon, even while
// the helper reads nothing), or when the helper has gone.
TEST_F(HelperOutboxTest, ItLetsGoOfTheLinkAsToldOrWhenTheHelperHasGone) {
  open(1 << 20);
  ASSERT_TRUE(outbox_->offer(command("a"), Kind::Ordered).queued());
  ASSERT_TRUE(outbox_->offer(command("b"), Kind::Ordered).queued());
  outbox_->finish();
  EXPECT_EQ(outbox_->offer(command("c"), Kind::Ordered).outcome, Outcome::Closed);
  EXPECT_EQ(read(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(link_.try_receive().has_value());
  EXPECT_TRUE(link_ended());

  open(1 << 20);
  ASSERT_TRUE(outbox_->offer(command("a"), Kind::Ordered).queued());
  ASSERT_TRUE(outbox_->offer(command("b"), Kind::Ordered).queued());
  ASSERT_TRUE(outbox_->offer(command("c"), Kind::Ordered).queued());
  settle();
  outbox_->abandon();
  settle();
  EXPECT_EQ(name_of(*link_.try_receive()), "filler");
  EXPECT_FALSE(link_.try_receive().has_value());
  EXPECT_TRUE(link_ended());
  EXPECT_EQ(outbox_->offer(command("d"), Kind::Ordered).outcome, Outcome::Closed);

  open(1 << 20);
  link_ = QueueReceiver<ServerMessage>();
  settle();
  EXPECT_EQ(outbox_->offer(command("a"), Kind::Ordered).outcome, Outcome::Closed);
}

}  // namespace
}  // namespace vimo
