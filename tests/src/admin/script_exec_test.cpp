// Script steps: the interpreter table, the script file, the attached run's output, limits and
// result, and the detached run.
#include "src/admin/script_exec.h"

#include <sys/stat.h>

#include <mutex>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"

#include "tests/support/admin_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using testing::block;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ScriptInterpreter, TheFirstMatchingNameDecidesTheProgramAndTheFile) {
  struct Case {
    std::string interpreter;
    std::string program;
    std::string extension;
  };
  const Case cases[] = {
      {"PowerShell", "pwsh", "ps1"},     {"/bin/zsh", "sh", "sh"}, {"bash", "bash", "sh"},
      {"/usr/bin/SH", "sh", "sh"},       {"node", "bash", "sh"},   {"", "bash", "sh"},
      {"bashpowershell", "pwsh", "ps1"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_interpreter(c.interpreter);
    ASSERT_TRUE(chosen.ok()) << c.interpreter;
    EXPECT_EQ(chosen->program, c.program) << c.interpreter;
    EXPECT_EQ(chosen->extension, c.extension) << c.interpreter;
  }
  EXPECT_EQ(choose_interpreter("powershell")->args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-File"}));
  for (std::string name : {"CMD.EXE", "cmd", "xcmdx"}) {
    auto refused = choose_interpreter(name);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().chain_text(), "interpreter not found: cmd is Windows-only");
  }
  using namespace std::string_literals;
  for (std::string name : {"bash\0"s, "\0cmd"s, "sh\0; rm -rf /"s}) {
    auto refused = choose_interpreter(name);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain_text(), "interpreter must not contain a NUL character");
  }
}

TEST(ScriptFile, IsANewPrivateFileWhoseNameKeepsOnlySafeStepCharacters) {
  testing::TempDir dir;
  const ScriptOptions options{.directory = dir.path()};
  const std::regex name(R"(vimo-script-xy-[0-9a-f]{8}\.sh)");
  auto first = write_script_file("../x y", "bash", "echo 1\n", options);
  auto second = write_script_file("../x y", "bash", "echo 2\n", options);
  ASSERT_TRUE(first.ok()) << first.error().chain_text();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(std::regex_match(first->path.filename().string(), name)) << first->path;
  EXPECT_EQ(first->path.parent_path(), dir.path());
  // Equal step ids do not share a file.
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(testing::read_file(first->path), "echo 1\n");
  struct stat st {};
  ASSERT_EQ(::lstat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(first->program, "bash");
  EXPECT_EQ(first->args, std::vector<std::string>{first->path.string()});
  auto ps = write_script_file("s", "powershell", "x", options);
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->path.extension(), ".ps1");
  EXPECT_EQ(ps->args.back(), ps->path.string());

  // A step id of any length makes a name the system takes, its first 64 safe characters kept.
  auto long_id = write_script_file("/" + std::string(100'000, 'q'), "sh", "x", options);
  ASSERT_TRUE(long_id.ok()) << long_id.error().chain_text().substr(0, 200);
  EXPECT_TRUE(std::regex_match(long_id->path.filename().string(),
                               std::regex("vimo-script-" + std::string(64, 'q') + R"(-[0-9a-f]{8}\.sh)")));

  auto unwritable = write_script_file("s", "sh", "x", ScriptOptions{.directory = dir / "missing"});
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(
      unwritable.error().chain_text().rfind("writing script to " + (dir / "missing").string() + "/vimo-script-s-", 0),
      0u)
      << unwritable.error().chain_text();
}

class ScriptRunTest : public ::testing::Test {
 protected:
  server::RunScript step(std::string interpreter, std::string script, std::uint32_t timeout = 30) {
    return server::RunScript{
        .step_id = "st-1", .interpreter = std::move(interpreter), .script = std::move(script), .timeout_secs = timeout};
  }
  // Runs the step attached and gives every report it sent.
  std::vector<AgentMessage> run(server::RunScript request, ScriptOptions options) {
    testing::ReportCollector reports(*rt_);
    block(*rt_, run_script_process(std::move(request), reports.sender(), rt_->blocking_pool(), options));
    reports.drain();
    return reports.reports();
  }
  ScriptOptions options() { return ScriptOptions{.directory = dir_.path(), .output_grace = 2s}; }
  static agent::ScriptResult result_of(const std::vector<AgentMessage>& reports) {
    EXPECT_FALSE(reports.empty());
    if (reports.empty()) return {};
    auto* r = std::get_if<agent::ScriptResult>(&reports.back());
    EXPECT_NE(r, nullptr) << "the result comes last";
    return r ? *r : agent::ScriptResult{};
  }

  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 4}));
  testing::TempDir dir_;
};

TEST_F(ScriptRunTest, StreamsEachStreamInOrderThenTheResultAndRemovesTheFile) {
  auto reports = run(step("bash", "echo out1; sleep 0.1; echo err1 >&2; sleep 0.1; echo out2; exit 3"), options());
  std::vector<std::string> out, err;
  std::uint32_t out_seq = 0, err_seq = 0;
  for (const auto& m : reports) {
    if (auto* o = std::get_if<agent::ScriptOutput>(&m)) {
      EXPECT_EQ(o->step_id, "st-1");
      if (o->stream == "stdout") {
        EXPECT_EQ(o->seq, out_seq++);
        out.push_back(o->chunk);
      } else {
        EXPECT_EQ(o->stream, "stderr");
        EXPECT_EQ(o->seq, err_seq++);
        err.push_back(o->chunk);
      }
    }
  }
  EXPECT_EQ(out, (std::vector<std::string>{"out1\n", "out2\n"}));
  EXPECT_EQ(err, std::vector<std::string>{"err1\n"});
  auto result = result_of(reports);
  EXPECT_EQ(result.exit_code, std::optional<std::int32_t>(3));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_GE(result.duration_ms, 200u);
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "the attached run's file is removed";
}

TEST_F(ScriptRunTest, ASilentScriptSendsOnlyItsResultAndZshRunsUnderSh) {
  auto reports = run(step("/bin/zsh", "[ -z \"$ZSH_VERSION\" ] || exit 9; exit 0"), options());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(result_of(reports).exit_code, std::optional<std::int32_t>(0));
}

TEST_F(ScriptRunTest, TheLimitKillsTheInterpreterAndAZeroLimitIsOneSecond) {
  const auto start = std::chrono::steady_clock::now();
  auto reports = run(step("sh", "echo started; exec sleep 30", 0), options());
  const auto took = std::chrono::steady_clock::now() - start;
  auto result = result_of(reports);
  EXPECT_EQ(result.exit_code, std::optional<std::int32_t>(124));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.error, std::optional<std::string>("script timed out"));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

TEST_F(ScriptRunTest, ASignalOfItsOwnGivesNoExitCode) {
  auto result = result_of(run(step("bash", "kill -9 $$"), options()));
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.error, std::nullopt);
}

TEST_F(ScriptRunTest, ABackgroundChildHoldingThePipesCannotWithholdTheResult) {
  ScriptOptions short_grace = options();
  short_grace.output_grace = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = result_of(run(step("bash", "sleep 100 & echo bg"), short_grace));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(result.exit_code, std::optional<std::int32_t>(0));
}

// What a slow server has taken of a step's reports.
struct SlowServer {
  std::mutex mutex;
  std::string out;
  std::optional<agent::ScriptResult> result;
  bool result_after_all_output = true;
};

// Takes one report every few milliseconds, slower than the script prints.
Task<void> read_slowly(AgentReceiver rx, std::shared_ptr<SlowServer> seen) {
  while (std::optional<AgentMessage> m = co_await rx.receive()) {
    co_await sleep_for(25ms);
    std::lock_guard lock(seen->mutex);
    if (auto* o = std::get_if<agent::ScriptOutput>(&*m)) {
      if (seen->result) seen->result_after_all_output = false;
      seen->out += o->chunk;
    }
    if (auto* r = std::get_if<agent::ScriptResult>(&*m)) seen->result = *r;
  }
}

TEST_F(ScriptRunTest, EverythingPrintedReachesASlowServerThoughTheGraceEndsTheReading) {
  struct Case {
    const char* name;
    std::string script;
  };
  // Four times the pipe's own buffer, which the interpreter leaves full when it ends.
  const std::size_t size = 256 * 1024;
  const std::string print = fmt::format("head -c {} /dev/zero | tr '\\0' x", size);
  for (const Case& c : {Case{"the pipes end with the interpreter", print},
                        Case{"a background child holds the pipes", "sleep 30 & " + print}}) {
    SCOPED_TRACE(c.name);
    ScriptOptions short_grace = options();
    short_grace.output_grace = 100ms;
    auto seen = std::make_shared<SlowServer>();
    {
      auto [sender, receiver] = make_agent_queue(4);
      boost::asio::co_spawn(rt_->executor(), read_slowly(std::move(receiver), seen), boost::asio::detached);
      block(*rt_, run_script_process(step("sh", c.script), std::move(sender), rt_->blocking_pool(), short_grace));
    }
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->result.has_value();
    }));
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->result->exit_code, std::optional<std::int32_t>(0));
    EXPECT_EQ(seen->out.size(), size);
    EXPECT_EQ(seen->out.find_first_not_of('x'), std::string::npos);
    EXPECT_TRUE(seen->result_after_all_output);
  }
}

TEST_F(ScriptRunTest, FailuresToPrepareOrStartAreReportedWithTheirCodes) {
  auto refused = result_of(run(step("CMD.EXE", "dir"), options()));
  EXPECT_EQ(refused.exit_code, std::optional<std::int32_t>(1));
  EXPECT_EQ(refused.error, std::optional<std::string>("preparing script: interpreter not found: cmd is Windows-only"));

  // No pwsh on this host's search path.
  auto missing = result_of(run(step("PowerShell", "Write-Output 1"), options()));
  EXPECT_EQ(missing.exit_code, std::optional<std::int32_t>(127));
  EXPECT_EQ(missing.error, std::optional<std::string>("spawning interpreter: No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(ScriptRunTest, APlantedLinkAtTheStepsOldNameIsNotUsed) {
  const fs::path target = dir_ / "target";
  testing::write_file(target, "keep");
  fs::create_symlink(target, dir_ / "vimo-script-st-1.sh");
  auto result = result_of(run(step("bash", "echo ran"), options()));
  EXPECT_EQ(result.exit_code, std::optional<std::int32_t>(0));
  EXPECT_EQ(testing::read_file(target), "keep");
}

TEST_F(ScriptRunTest, ADetachedScriptRunsInASessionOfItsOwnAndKeepsItsFile) {
  const fs::path marker = dir_ / "marker";
  testing::ReportCollector reports(*rt_);
  server::RunScript request = step("sh", "ps -o sid= -p $$ > " + marker.string() + ".tmp; mv " + marker.string() +
                                             ".tmp " + marker.string() + "; exit 5");
  request.detached = true;
  block(*rt_, run_detached_script(request, reports.sender(), rt_->blocking_pool(), options()));
  reports.drain();
  ASSERT_EQ(reports.reports().size(), 1u);
  auto result = std::get<agent::ScriptResult>(reports.reports()[0]);
  EXPECT_EQ(result.exit_code, std::optional<std::int32_t>(0));
  EXPECT_EQ(result.error, std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(marker); }));
  const std::string sid = testing::read_file(marker);
  EXPECT_NE(std::atoi(sid.c_str()), static_cast<int>(::getsid(0))) << sid;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    files += e.path().filename().string().rfind("vimo-script-", 0) == 0;
  EXPECT_EQ(files, 1u) << "the detached run's file stays";

  server::RunScript refused = step("cmd", "x");
  refused.detached = true;
  testing::ReportCollector more(*rt_);
  block(*rt_, run_detached_script(refused, more.sender(), rt_->blocking_pool(), options()));
  more.drain();
  auto failed = std::get<agent::ScriptResult>(more.reports().at(0));
  EXPECT_EQ(failed.exit_code, std::optional<std::int32_t>(1));
  EXPECT_EQ(failed.error,
            std::optional<std::string>("spawning detached script: interpreter not found: cmd is Windows-only"));
}

}  // namespace
}  // namespace vimo
