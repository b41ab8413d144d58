#include "src/admin/patch_scan.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "shared/base/utf8.h"
#include "shared/json/value.h"
#include "src/base/unicode_space.h"
#include "src/base/utf8_lossy.h"
#include "src/base/version.h"
#include "src/platform/host_info.h"
#include "src/platform/process.h"

namespace vimo {

namespace {

struct OsEntry {
  std::optional<std::string> label;
  std::optional<std::string> title;
  std::optional<std::string> version;
  bool restart = false;
};

void emit(const OsEntry& entry, std::vector<PendingPatch>& out) {
  if (!entry.label || !entry.title) return;
  PendingPatch p;
  p.patch_id = *entry.label;
  p.title = *entry.title;
  p.categories = {"macOS Update"};
  p.reboot_required = entry.restart;
  p.patch_type = PatchType::Os;
  p.app_available_version = entry.version;
  p.uninstall_supported = false;
  out.push_back(std::move(p));
}

void read_title_line(std::string_view text, OsEntry& entry) {
  std::optional<std::string> first;
  bool first_seen = false;
  while (true) {
    const auto comma = text.find(',');
    std::string_view item = trim_ascii_space(text.substr(0, comma));
    if (!first_seen) {
      first_seen = true;
      first = std::string(item);
    }
    if (item.starts_with("Title:")) {
      entry.title = std::string(trim_ascii_space(item.substr(6)));
    } else if (item.starts_with("Version:")) {
      entry.version = std::string(trim_ascii_space(item.substr(8)));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!entry.title && first && !first->empty()) entry.title = std::move(*first);
}

PendingPatch homebrew_patch(const std::string& name, std::string_view category) {
  PendingPatch p;
  p.patch_id = "3pp:homebrew." + name;
  p.title = name;
  p.categories = {std::string(category)};
  p.patch_type = PatchType::ThirdParty;
  p.app_name = name;
  p.app_publisher = "Homebrew";
  p.app_key = "homebrew." + name;
  p.uninstall_supported = true;
  return p;
}

std::optional<std::string> string_member(const json::JsonValue& object, std::string_view key) {
  const json::JsonValue* v = object.get(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

// The elements of `key` that are objects with a string "name".
void read_packages(const json::JsonValue& root, std::string_view key, bool cask, std::vector<PendingPatch>& out) {
  const json::JsonValue* list = root.get(key);
  if (list == nullptr || !list->is_array()) return;
  for (const json::JsonValue& element : *list->as_array()) {
    if (!element.is_object()) continue;
    auto name = string_member(element, "name");
    if (!name) continue;
    PendingPatch p = homebrew_patch(*name, cask ? "Homebrew Cask" : "Homebrew Formula");
    if (cask) {
      p.app_current_version = string_member(element, "installed_version");
    } else if (const json::JsonValue* installed = element.get("installed_versions");
               installed != nullptr && installed->is_array() && !installed->as_array()->empty() &&
               installed->as_array()->front().is_string()) {
      p.app_current_version = *installed->as_array()->front().as_string();
    }
    p.app_available_version = string_member(element, "current_version");
    out.push_back(std::move(p));
  }
}

// A listing's run: its output, or the error text it adds to the scan.
struct Listing {
  std::optional<std::string> output;
  std::optional<std::string> error;
};

Listing listing_of(const Result<process::Completed>& done, std::string_view tool, std::string_view failed_prefix,
                   std::chrono::seconds limit) {
  if (!done.ok()) return {std::nullopt, fmt::format("Failed to launch {}: {}", tool, done.error().chain_text())};
  if (done->timed_out) return {std::nullopt, fmt::format("{} timed out after {}s", tool, limit.count())};
  if (!done->status.success()) {
    return {std::nullopt, fmt::format("{}: {}\n{}", failed_prefix, utf8_lossy(done->err), utf8_lossy(done->out))};
  }
  return {utf8_lossy(done->out), std::nullopt};
}

Task<Listing> run_listing(boost::asio::thread_pool& pool, std::string program, std::vector<std::string> args,
                          std::string_view tool, std::string_view failed_prefix, std::chrono::seconds limit) {
  process::Command command = process::Command::captured(std::move(program), std::move(args));
  command.stdin_mode = process::Stdio::Null;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto done = co_await process::run_async_with_limit(pool, std::move(command), wait);
  co_return listing_of(done, tool, failed_prefix, limit);
}

Task<std::vector<PendingPatch>> collect(boost::asio::thread_pool& pool, const PatchScanOptions& options,
                                        std::vector<std::string>& errors) {
  std::vector<PendingPatch> patches;
  std::vector<std::string> list_args = {"--list"};
  Listing os = co_await run_listing(pool, options.softwareupdate, std::move(list_args), "softwareupdate",
                                    "softwareupdate failed", options.softwareupdate_limit);
  if (os.error) errors.push_back(std::move(*os.error));
  if (os.output) patches = parse_softwareupdate_list(*os.output);
  std::vector<std::string> outdated_args = {"outdated", "--json=v2"};
  Listing brew = co_await run_listing(pool, options.brew, std::move(outdated_args), "brew", "brew outdated failed",
                                      options.brew_limit);
  if (brew.error) errors.push_back(std::move(*brew.error));
  if (brew.output) {
    std::vector<PendingPatch> outdated = parse_brew_outdated(*brew.output);
    patches.insert(patches.end(), std::make_move_iterator(outdated.begin()), std::make_move_iterator(outdated.end()));
  }
  co_return patches;
}

}  // namespace

std::vector<PendingPatch> parse_softwareupdate_list(std::string_view output) {
  std::vector<PendingPatch> out;
  OsEntry entry;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = trim_ascii_space(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.starts_with('*')) {
      emit(entry, out);
      entry = OsEntry{};
      const auto stars = line.find_first_not_of('*');
      entry.label =
          std::string(trim_ascii_space(stars == std::string_view::npos ? std::string_view() : line.substr(stars)));
    } else if (line.starts_with("Title:")) {
      read_title_line(line.substr(6), entry);
    } else if (line.find("Action: restart") != std::string_view::npos) {
      entry.restart = true;
    }
  }
  emit(entry, out);
  return out;
}

std::vector<PendingPatch> parse_brew_outdated(std::string_view output) {
  std::vector<PendingPatch> out;
  std::string_view text = trim_ascii_space(output);
  if (text.empty()) return out;
  auto parsed = json::parse_json_value_str(text);
  if (!parsed.ok() || !parsed->is_object()) return out;
  read_packages(*parsed, "formulae", false, out);
  read_packages(*parsed, "casks", true, out);
  return out;
}

Task<PatchScanSnapshot> scan_macos_patches_async(boost::asio::thread_pool& pool, PatchScanOptions options) {
  PatchScanSnapshot snapshot;
  auto identify = [&] {
    auto host = host_name_bytes();
    snapshot.hostname = host && is_valid_utf8(*host) ? *host : "unknown";
    snapshot.os_version = os_product_version_text().value_or("unknown");
  };
  co_await spawn_blocking(pool, identify);
  snapshot.os = OsFamily::Macos;
  snapshot.agent_version = std::string(kAgentVersion);
  std::vector<std::string> errors;
  bool panicked = false;
  try {
    snapshot.patches = co_await collect(pool, options, errors);
  } catch (...) {
    panicked = true;
  }
  if (panicked) {
    snapshot.patches.clear();
    errors = {"Patch scan panicked"};
  }
  snapshot.captured_at = json::UtcTime::now();
  if (snapshot.patches.empty() && !errors.empty()) {
    PatchScanError error;
    error.message = fmt::format("{}", fmt::join(errors, "; "));
    snapshot.error = std::move(error);
  }
  co_return snapshot;
}

PatchScanSnapshot scan_macos_patches(const PatchScanOptions& options) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  std::optional<PatchScanSnapshot> out;
  Task<PatchScanSnapshot> scan = scan_macos_patches_async(pool, options);
  // A listing left running past its limit is not waited for: the loop stops with the result.
  boost::asio::co_spawn(io, std::move(scan), [&](std::exception_ptr e, PatchScanSnapshot value) {
    if (!e) out.emplace(std::move(value));
    io.stop();
  });
  io.run();
  pool.join();
  if (!out) {
    PatchScanSnapshot failed;
    failed.error = PatchScanError{.message = "Patch scan panicked", .stdout_text = {}, .stderr_text = {}};
    return failed;
  }
  return std::move(*out);
}

}  // namespace vimo
