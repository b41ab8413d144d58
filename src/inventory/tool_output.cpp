#include "src/inventory/tool_output.h"

#include "src/base/utf8_lossy.h"
#include "src/platform/process.h"

namespace vimo::inventory {

namespace {

std::optional<process::Completed> run_tool(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  auto command = process::Command::captured(program, args);
  command.stdin_mode = process::Stdio::Null;
  auto done = process::run_with_limit(command, limit);
  if (!done.ok() || done->timed_out) return std::nullopt;
  return std::move(*done);
}

}  // namespace

std::optional<std::string> successful_output(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
  auto done = run_tool(program, args, limit);
  if (!done || !done->status.success()) return std::nullopt;
  return utf8_lossy(done->out);
}

std::optional<std::string> any_output(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  auto done = run_tool(program, args, limit);
  if (!done) return std::nullopt;
  return utf8_lossy(done->out);
}

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace vimo::inventory
