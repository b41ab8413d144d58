// The remote-desktop arms of the dispatcher: what they park while a helper starts, what they hand
// to a registered helper, and what they log.
#include "src/service/remote_desktop_commands.h"

#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "src/helpers/helper_link_start.h"
#include "src/remote_desktop/remote_desktop_sessions.h"
#include "src/service/adhoc_state.h"
#include "src/service/dispatch.h"
#include "src/service/helper_file_commands.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_adhoc_banner.h"
#include "tests/support/fake_desktop_helpers.h"
#include "tests/support/fake_helper_launcher.h"
#include "tests/support/fake_self_maintenance.h"
#include "tests/support/log_lines.h"
#include "tests/support/queued_dispatch_test.h"
#include "tests/support/session_control_test_util.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::events;

class RemoteDesktopCommandsTest : public testing::QueuedDispatchTest {
 protected:
  RemoteDesktopCommandsTest() {
    keep_config_in(store_);
    server_url_ = "https://rmm.example.test";
  }
  void SetUp() override {
    config_ = testing::sample_config();
    features_.add(registries_);
  }
  void TearDown() override { launcher_->abandon(); }
  SelfMaintenance& self() override { return self_; }

  // A fresh feature with `settings`, whose launches nobody answered go to a real launcher when
  // given one.
  void rebuild(RemoteDesktopSettings settings = {}, std::shared_ptr<HelperLauncher> real = nullptr) {
    launcher_->abandon();
    launcher_ = std::make_shared<testing::FakeHelperLauncher>(std::move(real));
    registries_ = std::make_shared<RemoteDesktopSessions>(launcher_, desktop_, settings);
    features_ = SessionFeatures();
    features_.add(registries_);
  }

  // A real launcher for which nobody is at the console.
  static std::shared_ptr<HelperLauncher> nobody_at_the_console() {
    helpers::HelperLinkSettings settings;
    settings.launch.console_user = [] { return std::optional<platform::ConsoleUser>(); };
    return helpers::loopback_helper_launcher(std::move(settings));
  }

  static std::string relay_request(const std::string& id) {
    return fmt::format(R"({{"type":"remote_desktop_relay_request","session_id":"{}","target_width":8,)"
                       R"("target_height":8,"target_fps":1}})",
                       id);
  }

  // A start under way for the session: its launch has begun and waits until `finish_start`
  // answers it.
  void begin_start(const std::string& id) {
    launcher_->hold(id);
    const auto before = launcher_->launched();
    const auto launches = std::count(before.begin(), before.end(), id);
    ASSERT_TRUE(handle_text(relay_request(id)).ok());
    ASSERT_TRUE(registries_->starting(id));
    ASSERT_TRUE(testing::eventually([&] {
      const auto launched = launcher_->launched();
      return std::count(launched.begin(), launched.end(), id) > launches;
    })) << id;
  }

  // The end of a start begun by `begin_start`: its helper's link holds `capacity` commands and is
  // read by the test. Waits until the start has handed the helper what was parked for it.
  QueueReceiver<ServerMessage> finish_start(const std::string& id, std::size_t capacity = 8) {
    auto rx = launcher_->answer(id, capacity);
    EXPECT_TRUE(testing::eventually([&] { return !registries_->starting(id); })) << id;
    return rx;
  }

  // A registered helper whose link queue holds `capacity` commands and is read by the test.
  QueueReceiver<ServerMessage> register_link(const std::string& id, std::size_t capacity = 8) {
    auto rx = launcher_->answer(id, capacity);
    EXPECT_TRUE(handle_text(relay_request(id)).ok());
    EXPECT_TRUE(testing::eventually([&] { return linked(id) && !registries_->starting(id); })) << id;
    return rx;
  }

  bool linked(const std::string& id) { return registries_->serves(id); }

  testing::TempConfigStore store_;
  std::shared_ptr<testing::FakeDesktopHelpers> desktop_ = std::make_shared<testing::FakeDesktopHelpers>();
  std::shared_ptr<testing::FakeHelperLauncher> launcher_ = std::make_shared<testing::FakeHelperLauncher>();
  std::shared_ptr<RemoteDesktopSessions> registries_ = std::make_shared<RemoteDesktopSessions>(launcher_, desktop_);
  testing::FakeSelfMaintenance self_;
};

std::string ice(const std::string& session, int n) {
  return fmt::format(R"({{"type":"remote_desktop_ice","session_id":"{}","candidate":"c{}","sdp_mid":"0"}})", session,
                     n);
}

TEST_F(RemoteDesktopCommandsTest, CandidatesAreParkedUpToTheLimitOnlyWhileTheirStartRuns) {
  begin_start("s1");
  begin_start("s2");
  log::CapturedLog log("vimo_agent::run=warn");
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(handle_text(ice("s1", i)).ok());
  ASSERT_TRUE(handle_text(ice("s2", 0)).ok());
  ASSERT_TRUE(handle_text(ice("nobody", 0)).ok());
  EXPECT_EQ(events(log), std::vector<std::string>(
                             6, "WARN dropping ICE candidate: buffer full for unregistered session session_id=s1"));
  // What was kept is what each helper gets once its start ends.
  auto kept = finish_start("s1", 128);
  ASSERT_EQ(kept.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    auto got = kept.try_receive();
    ASSERT_TRUE(got.has_value()) << i;
    const auto& candidate = std::get<server::RemoteDesktopIce>(*got);
    EXPECT_EQ(candidate.candidate, fmt::format("c{}", i));
    EXPECT_EQ(candidate.sdp_mid, "0");
  }
  EXPECT_EQ(finish_start("s2").size(), 1u);
  begin_start("nobody");
  EXPECT_EQ(finish_start("nobody").size(), 0u);
}

TEST_F(RemoteDesktopCommandsTest, ACloseIsParkedForAStartAndOtherwiseGoesToTheHelperWithAKillLater) {
  begin_start("s1");
  ASSERT_TRUE(handle_text(R"({"type":"remote_desktop_close","session_id":"s1","reason":"operator_closed"})").ok());
  ASSERT_TRUE(handle_text(R"({"type":"remote_desktop_close","session_id":"s1","reason":"timeout"})").ok());
  ASSERT_TRUE(handle_text(R"({"type":"remote_desktop_close","session_id":"gone","reason":"timeout"})").ok());

  auto rx = register_link("s3");
  log::CapturedLog log("vimo_agent::run=info");
  ASSERT_TRUE(
      handle_text(
          R"({"type":"remote_desktop_close","session_id":"s3","reason":"operator_closed","force_uninstall":true})")
          .ok());
  EXPECT_FALSE(linked("s3"));
  auto forwarded = rx.try_receive();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(std::get<server::RemoteDesktopClose>(*forwarded),
            (server::RemoteDesktopClose{
                .session_id = "s3", .reason = RemoteDesktopCloseReason::OperatorClosed, .force_uninstall = true}));
  {
    std::lock_guard lock(desktop_->mu);
    ASSERT_EQ(desktop_->kills.size(), 1u);
    EXPECT_EQ(desktop_->kills[0].second, 5s);
  }
  EXPECT_EQ(events(log), (std::vector<std::string>{"INFO server asked us to close remote desktop session_id=s3 "
                                                   "reason=operator_closed force_uninstall=true"}));

  // The parked close (the later one) is what the start's helper gets, once, instead of a
  // registration; the close of a session without a start was not kept for a later one.
  log::CapturedLog quiet("off");
  auto parked = finish_start("s1");
  EXPECT_FALSE(linked("s1"));
  auto handed = parked.try_receive();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(std::get<server::RemoteDesktopClose>(*handed).reason, RemoteDesktopCloseReason::Timeout);
  EXPECT_FALSE(parked.try_receive().has_value());
  begin_start("gone");
  EXPECT_EQ(finish_start("gone").size(), 0u);
  EXPECT_TRUE(linked("gone"));
}

// The teardown closes the helpers it finds and kills them later; a start still under way then
// ends with a helper the session no longer has: it is closed and killed the same way, never left
// serving a session that has gone.
TEST_F(RemoteDesktopCommandsTest, TheTeardownClosesRunningHelpersAndThoseOfStartsThatEndAfterIt) {
  auto running = register_link("running");
  begin_start("late");
  SessionTimings timings;
  timings.helper_kill_delay = 3s;
  testing::block(*rt_, registries_->shutdown(timings));
  EXPECT_FALSE(linked("running"));
  auto closed = running.try_receive();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(std::get<server::RemoteDesktopClose>(*closed).reason, RemoteDesktopCloseReason::AgentClosed);

  log::CapturedLog quiet("off");
  auto late = finish_start("late");
  EXPECT_FALSE(linked("late"));
  auto told = late.try_receive();
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(std::get<server::RemoteDesktopClose>(*told).reason, RemoteDesktopCloseReason::AgentClosed);
  std::lock_guard lock(desktop_->mu);
  ASSERT_EQ(desktop_->kills.size(), 2u);
  EXPECT_EQ(desktop_->kills[0].second, 3s);
  EXPECT_EQ(desktop_->kills[1].second, 5s);
}

TEST_F(RemoteDesktopCommandsTest, PointerMovesNeverWaitForAFullLinkButOtherInputDoes) {
  auto rx = register_link("s1", 1);
  const std::string moves =
      R"({"type":"remote_desktop_input","session_id":"s1","events":[{"kind":"pointer_move","x":1,"y":2}]})";
  ASSERT_TRUE(handle_text(moves).ok());  // fills the link
  ASSERT_TRUE(handle_text(moves).ok());  // dropped, without waiting
  EXPECT_EQ(rx.size(), 1u);
  // A batch with a click waits for room, which the helper makes by reading.
  const std::string click = R"({"type":"remote_desktop_input","session_id":"s1","events":[)"
                            R"({"kind":"pointer_move","x":1,"y":2},{"kind":"pointer_button","button":"left",)"
                            R"("down":true,"x":1,"y":2}]})";
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    (void)rx.try_receive();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(handle_text(click).ok());
  reader.join();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 90ms);
  auto queued = rx.try_receive();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(std::get<server::RemoteDesktopInput>(*queued).events.size(), 2u);
}

// A helper that has stopped reading (its link full): each kind of command waits for it at most
// the bound, the first one alone costs the session that wait, the other session's commands go
// on in order, and once the helper reads again it gets commands again.
TEST_F(RemoteDesktopCommandsTest, AStuckHelperCostsTheSessionOneBoundThenItsCommandsDropWithAWarning) {
  rebuild(RemoteDesktopSettings{.send_limit = 1s});
  auto stuck = register_link("stuck", 1);
  auto live = register_link("live", 64);
  const std::string filler = R"({"type":"get_remote_clipboard","session_id":"stuck"})";
  ASSERT_TRUE(handle_text(filler).ok());  // the link is full from here on
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"remote_desktop_input","session_id":"stuck","events":[{"kind":"pointer_button","button":"left",)"
       R"("down":false,"x":1,"y":2}]})",
       "remote_desktop_input"},
      {R"({"type":"input","session_id":"stuck","event":{"kind":"pointer_button","button":"left","down":true,"x":1,"y":2}})",
       "input"},
      {R"({"type":"remote_desktop_control","session_id":"stuck","max_bitrate_kbps":900})", "remote_desktop_control"},
      {R"({"type":"remote_desktop_select_display","session_id":"stuck","display_id":2})",
       "remote_desktop_select_display"},
      {R"({"type":"set_input_blocked","session_id":"stuck","blocked":true})", "set_input_blocked"},
      {R"({"type":"get_remote_clipboard","session_id":"stuck"})", "get_remote_clipboard"},
      {R"({"type":"remote_fs_list","session_id":"stuck","path":"/"})", "remote_fs_list"},
      {R"({"type":"remote_desktop_ice","session_id":"stuck","candidate":"c1","sdp_mid":"0"})", "remote_desktop_ice"},
  };
  log::CapturedLog log("vimo_agent::run=warn");
  const auto before = std::chrono::steady_clock::now();
  int n = 0;
  for (const auto& [text, type] : cases) {
    ASSERT_TRUE(handle_text(text).ok()) << text;
    ASSERT_TRUE(handle_text(ice("live", n++)).ok());
  }
  // Eight bounds when every command waited; one, and headroom for a loaded machine, when only the
  // first did.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
  std::vector<std::string> expected;
  for (const auto& [text, type] : cases) {
    expected.push_back("WARN remote helper link stayed full; dropping command session_id=stuck type=" + type);
  }
  EXPECT_EQ(events(log), expected);
  for (int i = 0; i < n; ++i) {
    auto got = live.try_receive();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(std::get<server::RemoteDesktopIce>(*got).candidate, fmt::format("c{}", i));
  }
  EXPECT_EQ(stuck.size(), 1u);

  // It reads again: the next command is queued.
  ASSERT_TRUE(stuck.try_receive().has_value());
  ASSERT_TRUE(handle_text(cases[0].first).ok());
  EXPECT_EQ(stuck.size(), 1u);
  EXPECT_EQ(events(log).size(), expected.size());
}

// A file command for a helper that has stopped reading is answered with that command's failure,
// so the operator's transfer or listing ends rather than waiting for good.
TEST_F(RemoteDesktopCommandsTest, AFileCommandTheHelperDoesNotTakeIsAnsweredWithItsFailure) {
  rebuild(RemoteDesktopSettings{.send_limit = 200ms});
  auto stuck = register_link("stuck", 1);
  ASSERT_TRUE(handle_text(R"({"type":"get_remote_clipboard","session_id":"stuck"})").ok());
  while (queue_.second.try_receive()) {
  }
  struct Case {
    std::string command;
    std::string report;  // its failure report's type and what names the request in it
    std::string names;
  };
  const Case cases[] = {
      {R"({"type":"file_transfer_request","session_id":"stuck","name":"a.txt","data_base64":"aGk="})",
       "file_transfer_result", R"("name":"a.txt")"},
      {R"({"type":"file_download_request","session_id":"stuck","remote_path":"/tmp/b.bin"})", "file_download_result",
       R"("remote_path":"/tmp/b.bin")"},
      {R"({"type":"remote_fs_list","session_id":"stuck","path":"/c"})", "remote_fs_list_result", R"("path":"/c")"},
      {R"({"type":"remote_fs_mkdir","session_id":"stuck","path":"/d"})", "remote_fs_mkdir_result", R"("path":"/d")"},
      {R"({"type":"remote_fs_delete","session_id":"stuck","path":"/e","recursive":false})", "remote_fs_delete_result",
       R"("path":"/e")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(handle_text(c.command).ok());
    auto report = queue_.second.try_receive();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(agent_message_type(*report), c.report);
    const std::string text = agent_message_to_string(*report);
    EXPECT_NE(text.find(R"("success":false)"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(kHelperNotTakingCommands)), std::string::npos) << text;
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
    EXPECT_NE(text.find(R"("session_id":"stuck")"), std::string::npos) << text;
  }
  EXPECT_FALSE(queue_.second.try_receive().has_value());
  EXPECT_EQ(stuck.size(), 1u);
}

// The close of a helper whose link is full schedules the kill before it waits to offer the close.
TEST_F(RemoteDesktopCommandsTest, TheCloseOfAStuckHelperSchedulesTheKillBeforeItOffersTheClose) {
  rebuild(RemoteDesktopSettings{.send_limit = 2s});
  auto stuck = register_link("stuck", 1);
  ASSERT_TRUE(handle_text(R"({"type":"get_remote_clipboard","session_id":"stuck"})").ok());
  log::CapturedLog quiet("off");
  auto closing = std::async(std::launch::async, [&] {
    return handle_text(R"({"type":"remote_desktop_close","session_id":"stuck","reason":"operator_closed"})");
  });
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(desktop_->mu);
    return desktop_->kills.size() == 1;
  })) << "no kill while the close waited for room";
  ASSERT_TRUE(closing.get().ok());
  EXPECT_FALSE(linked("stuck"));
  std::lock_guard lock(desktop_->mu);
  ASSERT_EQ(desktop_->kills.size(), 1u);
  EXPECT_EQ(desktop_->kills[0].second, 5s);
}

// In ad-hoc support the requests keep their operator's name for the banner, a close clears the
// banner's session and says that a forced uninstall is not done; in persistent support neither.
TEST_F(RemoteDesktopCommandsTest, AdhocSessionsKeepTheOperatorsNameAndTheirCloseClearsTheBanner) {
  rebuild({}, nobody_at_the_console());
  const std::string requests[] = {
      R"({"type":"remote_desktop_relay_request","session_id":"a1","target_width":8,"target_height":8,)"
      R"("target_fps":1,"operator_name":"Alice"})",
      R"({"type":"remote_desktop_web_codecs_request","session_id":"a2","target_width":8,"target_height":8,)"
      R"("target_fps":1,"codec":{"codec":"vp9","target_width":8,"target_height":8,"target_fps":1},"operator_name":"Bob"})",
      R"({"type":"remote_desktop_request","session_id":"a3","sdp":"v=0","operator_name":"Carol",)"
      R"("codec":{"codec":"h264_software","target_width":8,"target_height":8,"target_fps":1}})",
      R"({"type":"remote_desktop_relay_request","session_id":"a4","target_width":8,"target_height":8,)"
      R"("target_fps":1})",
  };
  const std::string ignoring =
      "INFO ignoring force_uninstall on operator close; ad-hoc agent stays installed until the end user ends the "
      "support session locally session_id=a1";
  for (const bool adhoc : {true, false}) {
    SCOPED_TRACE(adhoc ? "ad-hoc" : "persistent");
    config_.support_mode = adhoc ? SupportMode::AdHoc : SupportMode::Persistent;
    auto banner = std::make_shared<testing::FakeAdhocBanner>();
    auto state = std::make_shared<AdhocState>(adhoc, banner);
    features_ = SessionFeatures();
    features_.add(registries_);
    features_.add(state);
    for (const auto& text : requests) ASSERT_TRUE(handle_text(text).ok()) << text;
    auto names = testing::block(*rt_, [](std::shared_ptr<AdhocState> a) -> Task<std::map<std::string, std::string>> {
      std::map<std::string, std::string> out;
      auto held = co_await a->operator_names.lock();
      for (const auto& [id, name] : *held) out[id] = name.value_or("(none)");
      co_return out;
    }(state));
    using Names = std::map<std::string, std::string>;
    const Names expected_names = adhoc ? Names{{"a1", "Alice"}, {"a2", "Bob"}, {"a3", "Carol"}} : Names{};
    EXPECT_EQ(names, expected_names);

    log::CapturedLog log("vimo_agent::run=info");
    ASSERT_TRUE(
        handle_text(
            R"({"type":"remote_desktop_close","session_id":"a1","reason":"operator_closed","force_uninstall":true})")
            .ok());
    ASSERT_TRUE(
        handle_text(
            R"({"type":"remote_desktop_close","session_id":"a4","reason":"operator_closed","force_uninstall":false})")
            .ok());
    {
      std::lock_guard lock(banner->mu);
      const std::vector<std::string> cleared =
          adhoc ? std::vector<std::string>{"clear a1", "clear a4"} : std::vector<std::string>{};
      EXPECT_EQ(banner->banner_log, cleared);
    }
    const auto lines = events(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ignoring), adhoc ? 1 : 0);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("ignoring force_uninstall") != std::string::npos; }),
        adhoc ? 1 : 0);
  }
  // The starts' own reports (nobody at the console) are not looked at here.
  while (queue_.second.try_receive()) {
  }
}

// Whether a request's operator name is kept is the session's configuration's word, read once per
// connection; what a close does for the banner is the ad-hoc flag's, which an upgrade to persistent
// support clears during the session. An empty name is a name, a null one is none, and a second
// request for the same session replaces the first one's name.
TEST_F(RemoteDesktopCommandsTest, TheConfigurationKeepsOperatorNamesAndTheFlagDecidesWhatACloseClears) {
  const std::string requests[] = {
      R"({"type":"remote_desktop_relay_request","session_id":"e1","target_width":8,"target_height":8,)"
      R"("target_fps":1,"operator_name":""})",
      R"({"type":"remote_desktop_relay_request","session_id":"n1","target_width":8,"target_height":8,)"
      R"("target_fps":1,"operator_name":null})",
      R"({"type":"remote_desktop_relay_request","session_id":"d1","target_width":8,"target_height":8,)"
      R"("target_fps":1,"operator_name":"Alice"})",
      R"({"type":"remote_desktop_relay_request","session_id":"d1","target_width":8,"target_height":8,)"
      R"("target_fps":1,"operator_name":"Dave"})",
  };
  using Names = std::map<std::string, std::string>;
  const std::string ended =
      "INFO ad-hoc support session ended; agent stays installed until the end user ends the support session from the "
      "banner context=\"operator closed helper remote desktop\"";
  struct Case {
    const char* name;
    SupportMode configured;
    bool flag;
    Names names;
    std::vector<std::string> banner;
  };
  const Case cases[] = {
      {"ad-hoc", SupportMode::AdHoc, true, Names{{"e1", ""}, {"d1", "Dave"}}, {"clear h1"}},
      {"ad-hoc, upgraded to persistent during the session",
       SupportMode::AdHoc,
       false,
       Names{{"e1", ""}, {"d1", "Dave"}},
       {}},
      {"persistent", SupportMode::Persistent, false, Names{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.support_mode = c.configured;
    auto banner = std::make_shared<testing::FakeAdhocBanner>();
    auto state = std::make_shared<AdhocState>(c.flag, banner);
    desktop_ = std::make_shared<testing::FakeDesktopHelpers>();
    rebuild({}, nobody_at_the_console());
    features_.add(state);
    for (const auto& text : requests) ASSERT_TRUE(handle_text(text).ok()) << text;
    auto names = testing::block(*rt_, [](std::shared_ptr<AdhocState> a) -> Task<Names> {
      Names out;
      auto held = co_await a->operator_names.lock();
      for (const auto& [id, name] : *held) out[id] = name.value_or("(none)");
      co_return out;
    }(state));
    EXPECT_EQ(names, c.names);

    // A close of a helper session: the banner cleared (by the flag), the close handed on, the kill
    // at its delay, and the end of the support session said (by the flag).
    auto rx = register_link("h1");
    log::CapturedLog log("vimo_agent::run=info");
    ASSERT_TRUE(handle_text(R"({"type":"remote_desktop_close","session_id":"h1","reason":"operator_closed"})").ok());
    {
      std::lock_guard lock(banner->mu);
      EXPECT_EQ(banner->banner_log, c.banner);
    }
    auto forwarded = rx.try_receive();
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(std::get<server::RemoteDesktopClose>(*forwarded).session_id, "h1");
    {
      std::lock_guard lock(desktop_->mu);
      ASSERT_EQ(desktop_->kills.size(), 1u);
      EXPECT_EQ(desktop_->kills[0].second, 5s);
    }
    const auto lines = events(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ended), c.flag ? 1 : 0);
  }
  // The starts' own reports (nobody at the console) are not looked at here.
  while (queue_.second.try_receive()) {
  }
}

TEST_F(RemoteDesktopCommandsTest, CommandsForUnknownSessionsAreLoggedOrDroppedAsTheirKindSays) {
  log::CapturedLog log("vimo_agent::run=trace");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"type":"input","session_id":"x","event":{"kind":"pointer_move","x":1,"y":2}})",
       {"WARN INPUT DROPPED \u2014 unknown session (checked helpers/sessions/relays) session_id=x"}},
      {R"({"type":"remote_desktop_input","session_id":"x","events":[]})", {}},
      {R"({"type":"remote_desktop_input","session_id":"x","events":[{"kind":"pointer_move","x":1,"y":2}]})",
       {"WARN REMOTE_DESKTOP_INPUT DROPPED \u2014 unknown session session_id=x count=1"}},
      {R"({"type":"set_input_blocked","session_id":"x","blocked":true})", {}},
      {R"({"type":"get_remote_clipboard","session_id":"x"})",
       {"DEBUG clipboard request for unknown session; ignoring session_id=x"}},
      {R"({"type":"remote_desktop_control","session_id":"x","codec":"vp9","max_bitrate_kbps":900})",
       {"INFO remote desktop control requested a codec change; not yet supported mid-session, will apply on next "
        "connect session_id=x codec=vp9",
        "DEBUG remote desktop control ignored: no active session session_id=x max_bitrate_kbps=Some(900)"}},
  };
  for (const auto& [text, expected] : cases) {
    auto before = events(log).size();
    ASSERT_TRUE(handle_text(text).ok());
    auto all = events(log);
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), expected) << text;
  }
  EXPECT_EQ(queue_.second.size(), 0u);
}

// A WebCodecs start says it is spawning its helper before the launch and that the helper started
// after it; the other transports' starts say neither.
TEST_F(RemoteDesktopCommandsTest, AWebCodecsStartLogsTheSpawnBeforeTheHelperStarted) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"type":"remote_desktop_web_codecs_request","session_id":"w1","target_width":8,"target_height":8,)"
       R"("target_fps":1,"codec":{"codec":"vp9","target_width":8,"target_height":8,"target_fps":1}})",
       true},
      {relay_request("r1"), false},
  };
  for (const auto& [text, webcodecs] : cases) {
    SCOPED_TRACE(text);
    log::CapturedLog log("vimo_agent::run=debug");
    const std::string id = webcodecs ? "w1" : "r1";
    launcher_->hold(id);
    ASSERT_TRUE(handle_text(text).ok());
    ASSERT_TRUE(testing::eventually([&] {
      const auto launched = launcher_->launched();
      return std::find(launched.begin(), launched.end(), id) != launched.end();
    }));
    const auto spawning = [&] {
      const auto lines = events(log);
      return std::count(lines.begin(), lines.end(),
                        fmt::format("DEBUG spawning WebCodecs console-session helper session_id=\"{}\"", id));
    };
    EXPECT_EQ(spawning(), webcodecs ? 1 : 0);
    EXPECT_TRUE(testing::matching(log, "console-session helper started").empty()) << "before its launch ended";
    finish_start(id);
    EXPECT_EQ(testing::matching(log, "WebCodecs console-session helper started").size(), webcodecs ? 1u : 0u);
    EXPECT_EQ(spawning(), webcodecs ? 1 : 0);
  }
}

// A display selection no helper serves looks its display up first and says what it found.
TEST_F(RemoteDesktopCommandsTest, ADisplaySelectionForAnUnknownSessionLooksTheDisplayUpFirst) {
  RemoteDesktopSettings settings;
  settings.display_rect = [](std::uint32_t id) -> std::optional<platform::DisplayRect> {
    if (id == 2) return platform::DisplayRect{.x = -1920, .y = 0, .width = 1920, .height = 1080};
    return std::nullopt;
  };
  rebuild(settings);
  log::CapturedLog log("vimo_agent::run=trace");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"type":"remote_desktop_select_display","session_id":"x","display_id":2})",
       {"DEBUG active display rect updated session_id=x display_id=2 rect=DisplayRect { x: -1920, y: 0, width: 1920, "
        "height: 1080 }",
        "DEBUG remote desktop select-display ignored: no active WebCodecs session session_id=x display_id=2"}},
      {R"({"type":"remote_desktop_select_display","session_id":"y","display_id":7})",
       {"DEBUG display rect not found; cleared stale display coordinates session_id=y display_id=7",
        "DEBUG remote desktop select-display ignored: no active WebCodecs session session_id=y display_id=7"}},
  };
  for (const auto& [text, expected] : cases) {
    auto before = events(log).size();
    ASSERT_TRUE(handle_text(text).ok());
    auto all = events(log);
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), expected) << text;
  }
  // A served session's selection goes to its helper, with no look-up.
  auto rx = register_link("s1");
  auto before = events(log).size();
  ASSERT_TRUE(handle_text(R"({"type":"remote_desktop_select_display","session_id":"s1","display_id":2})").ok());
  auto forwarded = rx.try_receive();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(std::get<server::RemoteDesktopSelectDisplay>(*forwarded).display_id, 2u);
  auto all = events(log);
  EXPECT_EQ(std::count_if(all.begin() + before, all.end(),
                          [](const std::string& line) { return line.find("display rect") != std::string::npos; }),
            0);
}

TEST_F(RemoteDesktopCommandsTest, ARegisteredHelperGetsItsSessionsCommandsUnchanged) {
  auto rx = register_link("s1");
  const std::string texts[] = {
      ice("s1", 1),
      R"({"type":"input","session_id":"s1","event":{"kind":"pointer_move","x":1,"y":2}})",
      R"({"type":"remote_desktop_control","session_id":"s1","codec":"av1"})",
      R"({"type":"remote_desktop_select_display","session_id":"s1","display_id":2})",
      R"({"type":"set_input_blocked","session_id":"s1","blocked":true})",
      R"({"type":"get_remote_clipboard","session_id":"s1"})",
  };
  for (const auto& text : texts) {
    ASSERT_TRUE(handle_text(text).ok());
    auto got = rx.try_receive();
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, *parse_server_message(text)) << text;
  }
}

TEST_F(RemoteDesktopCommandsTest, AZeroTargetSizeIsReplacedWithTheSafeStartupSize) {
  log::CapturedLog log("vimo_agent::run=warn");
  rebuild({}, nobody_at_the_console());
  ASSERT_TRUE(handle_text(R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":0,)"
                          R"("target_height":600,"target_fps":10})")
                  .ok());
  // Nobody at the console: the start reports the session closed.
  auto closed = testing::block(*rt_, [](AgentReceiver& rx) -> Task<std::optional<AgentMessage>> {
    auto got = co_await receive_until(rx, std::chrono::steady_clock::now() + 5s);
    if (auto* m = std::get_if<AgentMessage>(&got)) co_return std::move(*m);
    co_return std::nullopt;
  }(queue_.second));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(std::get<agent::RemoteDesktopClosed>(*closed).detail,
            "spawning remote-desktop helper process: no interactive console user is available for macOS remote "
            "desktop");
  auto lines = events(log);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN remote desktop request had zero target size; using safe startup size session_id=s1 target_width=0 "
            "target_height=600");
}

// A close that races the end of its session's start reaches the helper exactly once, whichever
// comes first: parked and handed over by the start, or sent on the registered link. socat plays
// the helper: it sends the token from its standard input and writes what it receives to its output.
// Its standard input ends with the token; it keeps its side of the connection open past that end
// (ignoreeof), as a helper does: a helper that shuts its side fails its start, which on a loaded
// machine could come before the start had finished.
TEST_F(RemoteDesktopCommandsTest, ACloseRacingTheEndOfAStartReachesTheHelperOnce) {
  testing::TempDir tmp;
  testing::write_executable(tmp / "launcher", "#!/bin/sh\nshift 5\nexec \"$@\"\n");
  testing::write_executable(tmp / "helper", "#!/bin/sh\nexec socat -t 5 STDIO,ignoreeof \"TCP:$3\"\n");
  helpers::HelperLinkSettings settings;
  settings.launch.launchctl = tmp / "launcher";
  settings.launch.executable = tmp / "helper";
  settings.launch.console_user = [] { return platform::ConsoleUser{"tester", static_cast<std::uint32_t>(::getuid())}; };
  auto desktop = default_desktop_helpers();
  // Each run's helper writes to a file of its own, so each run has its own launcher and its own
  // sessions; the earlier ones are kept, with their helpers, until the test ends.
  std::vector<std::shared_ptr<RemoteDesktopSessions>> runs;
  log::CapturedLog quiet("off");

  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    const std::string id = fmt::format("r{}", run);
    settings.launch.log_path = tmp / fmt::format("out{}", run);
    // The kill is not what this shows: it comes late enough that even a loaded machine's helper
    // has written its close out first (a 200-helper burst on two busy cores took more than 3 s).
    runs.push_back(std::make_shared<RemoteDesktopSessions>(helpers::loopback_helper_launcher(settings), desktop,
                                                           RemoteDesktopSettings{.close_kill_delay = 60s}));
    features_ = SessionFeatures();
    features_.add(runs.back());
    ASSERT_TRUE(handle_text(fmt::format(R"({{"type":"remote_desktop_relay_request","session_id":"{}",)"
                                        R"("target_width":8,"target_height":8,"target_fps":1}})",
                                        id))
                    .ok());
    // Somewhere around the start's end.
    std::this_thread::sleep_for(std::chrono::microseconds((run * 37) % 4000));
    ASSERT_TRUE(
        handle_text(fmt::format(R"({{"type":"remote_desktop_close","session_id":"{}","reason":"timeout"}})", id)).ok());
  }
  // A start that failed reports the session closed, with why: kept for a failure's text. A start
  // whose close came before its launch launches nothing and reports the close itself, without a
  // detail.
  std::map<std::string, std::string> failed_starts;
  std::set<std::string> never_launched;
  const auto note_failed_starts = [&] {
    while (auto message = queue_.second.try_receive()) {
      if (const auto* closed = std::get_if<agent::RemoteDesktopClosed>(&*message)) {
        if (closed->detail) {
          failed_starts[closed->session_id] = *closed->detail;
        } else if (closed->reason == RemoteDesktopCloseReason::Timeout) {
          never_launched.insert(closed->session_id);
        }
      }
    }
  };
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    const fs::path out = tmp / fmt::format("out{}", run);
    std::string text;
    testing::eventually([&] {
      note_failed_starts();
      text = fs::exists(out) ? testing::read_file(out) : std::string();
      return text.find("remote_desktop_close") != std::string::npos || never_launched.contains(fmt::format("r{}", run));
    });
    if (never_launched.contains(fmt::format("r{}", run))) {
      EXPECT_FALSE(fs::exists(out)) << "a helper ran for a start that reported it never launched one";
      continue;
    }
    std::size_t closes = 0;
    for (auto at = text.find("remote_desktop_close"); at != std::string::npos;
         at = text.find("remote_desktop_close", at + 1)) {
      ++closes;
    }
    const auto failed = failed_starts.find(fmt::format("r{}", run));
    EXPECT_EQ(closes, 1u) << "the helper's output: " << text
                          << (failed == failed_starts.end() ? "" : "\nthe start failed: " + failed->second);
  }
}

}  // namespace
}  // namespace vimo
