// This host's stand-in for the permission queries: the grants in the stand-in state's tcc.json.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "shared/json/value.h"
#include "src/base/unique_fd.h"
#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/frameworks/tcc.h"

namespace vimo::frameworks {
namespace {

struct TccState {
  bool screen_recording = false;
  bool accessibility = false;
  bool preflight_symbol = true;
  bool request_symbol = true;
};

TccState read_state() {
  TccState state;
  std::ifstream in(standin_directory() / "tcc.json", std::ios::binary);
  if (!in) return state;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse_json_value_str(text.str());
  if (!parsed.ok()) return state;
  auto flag = [&](std::string_view key, bool& out) {
    if (const auto* v = parsed->get(key); v != nullptr && v->is_bool()) out = *v->as_bool();
  };
  flag("screen_recording", state.screen_recording);
  flag("accessibility", state.accessibility);
  flag("preflight_symbol", state.preflight_symbol);
  flag("request_symbol", state.request_symbol);
  return state;
}

// One more request in tcc_requests; concurrent callers (threads or processes) are serialised by a
// lock on the file.
void count_request() {
  const auto path = standin_directory() / "tcc_requests";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX) != 0) return;
  char buf[32];
  ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  unsigned long count = 0;
  if (n > 0) std::from_chars(buf, buf + n, count);
  std::string next = std::to_string(count + 1) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] ssize_t w = ::pwrite(fd.get(), next.data(), next.size(), 0);
  }
}

}  // namespace

bool ax_is_process_trusted() { return read_state().accessibility; }

std::optional<bool> cg_preflight_screen_capture_access() {
  TccState state = read_state();
  if (!state.preflight_symbol) return std::nullopt;
  return state.screen_recording;
}

bool cg_request_screen_capture_access_exists() { return read_state().request_symbol; }

std::optional<bool> cg_request_screen_capture_access() {
  TccState state = read_state();
  if (!state.request_symbol) return std::nullopt;
  count_request();
  return state.screen_recording;
}

}  // namespace vimo::frameworks
