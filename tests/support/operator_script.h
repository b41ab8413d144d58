// An operator's script for the test management server: the commands an operator would give an
// agent, sent in order once the agent's greeting is done, with pauses and waits for its answers.
// One step a line; blank lines and lines starting with "#" are skipped:
//
//   wait 2.5                       a pause of 2.5 seconds
//   send {"type":"run_script",...} the text, as it stands after its placeholders are filled in
//   await script_result 30         until the agent sends a report of that type, at most 30 s
//                                  (60 s when no limit is given); a time-out is told, and the
//                                  script goes on with its next step
//
// Placeholders in a sent text: {{base64 TEXT}} is TEXT in Base64 (TEXT ends at "}}"; \n, \r, \t
// and \\ in it stand for a line feed, a carriage return, a tab and a backslash), and
// {{file_base64 NAME}} and {{file_size NAME}} are the Base64 and the byte count of the file NAME
// (relative to the script's folder), read when the script is read.
//
//   auto script = load_operator_script("tests/fixtures/demo/operator.script");
//   OperatorScriptPlayer player(server, std::move(*script), [](const std::string& line) { ... });
//   server.on_frame([&](std::size_t c, const RecordedFrame& f) { player.on_frame(c, f); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/error.h"

#include "tests/support/test_management_server.h"

namespace vimo::testing {

struct OperatorStep {
  enum class Kind { Wait, Send, Await };
  Kind kind = Kind::Wait;
  // Send: the text to send. Await: the report type waited for.
  std::string text;
  // Wait: the pause. Await: the limit.
  std::chrono::milliseconds duration{0};
  // The step's line in the script, from 1.
  std::size_t line = 0;
};

inline constexpr std::chrono::milliseconds kDefaultAwaitLimit{60'000};

// Errors name the line: "line 4: unknown step `sned`".
Result<std::vector<OperatorStep>> parse_operator_script(std::string_view text, const std::filesystem::path& base_dir);
Result<std::vector<OperatorStep>> load_operator_script(const std::filesystem::path& file);

// Plays the steps on a thread of its own against the connection whose agent greeted (sent its
// hello) last; it starts at the first greeting. Every step is told to `log` in one line
// ("sent run_script", "got script_result after 0.4 s", "no telemetry within 60 s"), and "done"
// when the script is over. `stop` (or destroying the player) stops it at once.
class OperatorScriptPlayer {
 public:
  OperatorScriptPlayer(TestManagementServer& server, std::vector<OperatorStep> steps,
                       std::function<void(const std::string&)> log);
  ~OperatorScriptPlayer();
  OperatorScriptPlayer(const OperatorScriptPlayer&) = delete;
  OperatorScriptPlayer& operator=(const OperatorScriptPlayer&) = delete;

  // To be called for every frame the server records (from its observer); never blocks for long.
  void on_frame(std::size_t connection, const RecordedFrame& frame);
  bool done() const;
  // Ends the playing; sends nothing after it returns. Frames may still be handed in.
  void stop();

 private:
  void play();
  // False when the player is stopped first.
  bool pause(std::chrono::milliseconds length);

  TestManagementServer& server_;
  std::vector<OperatorStep> steps_;
  std::function<void(const std::string&)> log_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::size_t> greeted_;  // the connection that greeted last
  std::deque<std::string> reports_;     // types of the reports since the last send or await
  bool stop_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace vimo::testing
