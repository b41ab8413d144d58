#include "src/admin/file_transfer.h"

#include <utility>

#include <fmt/format.h>

#include "shared/base/hex.h"
#include "src/admin/file_transfer_browse.h"
#include "src/admin/file_transfer_download.h"
#include "src/admin/file_transfer_paths.h"
#include "src/admin/file_transfer_upload.h"
#include "src/base/random_uuid.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/logging/server_text.h"

namespace vimo::files {

namespace fs = std::filesystem;

namespace {

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

bool hyphenated_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : hex_value(text[i]) < 0) return false;
  }
  return true;
}

Task<void> send_transfer_result(FileCommandScope& scope, const std::string& session_id,
                                std::optional<std::string> transfer_id, std::string name, bool success,
                                std::string message) {
  AgentMessage report = agent::FileTransferResult{.device_id = scope.device_id,
                                                  .session_id = session_id,
                                                  .transfer_id = std::move(transfer_id),
                                                  .name = std::move(name),
                                                  .success = success,
                                                  .message = std::move(message),
                                                  .envelope = Envelope::now()};
  (void)co_await scope.sender.send(std::move(report));
}

// The message of a failed upload: the server's name and destination clipped where it quotes them.
std::string upload_error(const AgentError& error, std::string_view name, const std::optional<std::string>& dest) {
  return result_message(error, {dest ? std::string_view(*dest) : std::string_view(), name});
}

// The message of a failed end: "{server's text}: {error}", the server's text clipped first.
std::string end_error(AgentError error, const std::string& server_text) {
  const AgentError failed = std::move(error).context(server_text);
  return result_message(failed, {server_text});
}

// The message of a one-piece upload that succeeded.
std::string saved_message(const std::string& saved, std::string_view name, const std::optional<std::string>& dest) {
  return result_message(saved, {dest ? std::string_view(*dest) : std::string_view(), name});
}

// The final path's file name, or "upload.bin" when it has none or it is not valid UTF-8.
std::string stored_name(const fs::path& path) { return default_upload_name(path.filename().string()); }

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 36) return hyphenated_uuid_text(text);
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && hyphenated_uuid_text(text.substr(1, 36));
  if (text.size() == 45) return text.starts_with("urn:uuid:") && hyphenated_uuid_text(text.substr(9));
  return false;
}

Task<void> handle_file_transfer_start(FileCommandScope scope, FileTransfers& transfers, bool helper_session,
                                      server::FileTransferStart command) {
  const std::string& id = command.transfer_id;
  if (!is_uuid_text(id)) {
    co_await send_transfer_result(scope, command.session_id, id, command.name, false, std::string(kInvalidTransferId));
    co_return;
  }
  if (helper_session) {
    co_await send_transfer_result(scope, command.session_id, id, command.name, false,
                                  std::string(kHelperSessionRefusal));
    co_return;
  }
  auto open = co_await transfers.transfers.lock();
  if (open->size() >= kMaxActiveFileTransfers || open->contains(id)) {
    co_await send_transfer_result(scope, command.session_id, id, command.name, false, std::string(kTooManyTransfers));
    co_return;
  }
  Result<FileTransferState> begun =
      co_await begin_file_transfer(scope.pool, command.remote_dest_dir, command.name, id, command.total_bytes);
  if (begun.ok()) {
    open->emplace(id, std::move(begun).value());
    co_return;
  }
  co_await send_transfer_result(scope, command.session_id, id, command.name, false,
                                upload_error(begun.error(), command.name, command.remote_dest_dir));
}

Task<void> handle_file_transfer_chunk(FileCommandScope scope, FileTransfers& transfers,
                                      server::FileTransferChunk command) {
  const std::string& id = command.transfer_id;
  Status written = error_from_message(std::string(kUnknownTransferId));
  {
    auto open = co_await transfers.transfers.lock();
    auto it = open->find(id);
    if (it != open->end())
      written = co_await write_transfer_chunk(scope.pool, it->second, command.seq, command.data_base64.view());
  }
  if (written.ok()) co_return;
  {
    // The failed upload ends here: its part file is gone before the failure is reported.
    auto open = co_await transfers.transfers.lock();
    auto node = open->extract(id);
    if (!node.empty()) {
      auto finished = co_await finish_file_transfer(scope.pool, std::move(node.mapped()), false);
      (void)finished;
    }
  }
  co_await send_transfer_result(scope, command.session_id, id, id, false, result_message(written.error()));
}

Task<void> handle_file_transfer_end(FileCommandScope scope, FileTransfers& transfers, server::FileTransferEnd command) {
  const std::string& id = command.transfer_id;
  std::optional<FileTransferState> state;
  {
    auto open = co_await transfers.transfers.lock();
    auto node = open->extract(id);
    if (!node.empty()) state.emplace(std::move(node.mapped()));
  }
  if (!state) {
    co_await send_transfer_result(scope, command.session_id, id, id, false, std::string(kUnknownTransferId));
    co_return;
  }
  Result<fs::path> finished = co_await finish_file_transfer(scope.pool, std::move(*state), command.success);
  if (finished.ok()) {
    co_await send_transfer_result(scope, command.session_id, id, stored_name(*finished), true,
                                  result_message(fmt::format("Saved to {}", finished->string())));
    co_return;
  }
  co_await send_transfer_result(scope, command.session_id, id, id, false,
                                end_error(std::move(finished).error(), command.message));
}

Task<void> handle_file_upload_request(FileCommandScope scope, server::FileTransferRequest command) {
  Result<fs::path> written = error_from_message("");
  if (command.remote_dest_dir) {
    written = co_await write_upload_into_dir(scope.pool, *command.remote_dest_dir, command.name,
                                             std::move(command.data_base64));
  } else {
    written = co_await write_upload_file(scope.pool, command.name, std::move(command.data_base64));
  }
  const bool success = written.ok();
  const std::string message = success ? fmt::format("Saved to {}", written->string()) : written.error().chain_text();
  VIMO_INFO(kRunLogTarget, "file transfer result", log::server_dbg("session_id", command.session_id),
            log::server_dbg("name", command.name), log::dbg("success", success),
            log::server_dbg_quoting("message", message, command.name));
  std::string reported = success ? saved_message(message, command.name, command.remote_dest_dir)
                                 : upload_error(written.error(), command.name, command.remote_dest_dir);
  co_await send_transfer_result(scope, command.session_id, std::nullopt, command.name, success, std::move(reported));
}

Task<void> handle_remote_fs_list(FileCommandScope scope, server::RemoteFsList command) {
  auto listed = co_await list_remote_dir(scope.pool, command.path);
  AgentMessage report = remote_fs_list_result(scope.device_id, command.session_id, command.path, std::move(listed));
  (void)co_await scope.sender.send(std::move(report));
}

Task<void> handle_remote_fs_mkdir(FileCommandScope scope, server::RemoteFsMkdir command) {
  Status made = co_await make_remote_dir(scope.pool, command.path);
  agent::RemoteFsMkdirResult result = remote_fs_mkdir_result(scope.device_id, command.session_id, command.path, made);
  VIMO_INFO(kRunLogTarget, "remote fs mkdir result", log::server_dbg("session_id", command.session_id),
            log::server_dbg("path", command.path), log::dbg("success", result.success),
            log::server_dbg_quoting("message", made.ok() ? result.message : made.error().chain_text(), command.path));
  AgentMessage report = std::move(result);
  (void)co_await scope.sender.send(std::move(report));
}

Task<void> handle_remote_fs_delete(FileCommandScope scope, server::RemoteFsDelete command) {
  Status deleted = co_await delete_remote_path(scope.pool, command.path, command.recursive);
  agent::RemoteFsDeleteResult result =
      remote_fs_delete_result(scope.device_id, command.session_id, command.path, deleted);
  VIMO_INFO(
      kRunLogTarget, "remote fs delete result", log::server_dbg("session_id", command.session_id),
      log::server_dbg("path", command.path), log::dbg("recursive", command.recursive),
      log::dbg("success", result.success),
      log::server_dbg_quoting("message", deleted.ok() ? result.message : deleted.error().chain_text(), command.path));
  AgentMessage report = std::move(result);
  (void)co_await scope.sender.send(std::move(report));
}

Task<void> handle_file_download_request(FileCommandScope scope, server::FileDownloadRequest command) {
  Result<std::string> hex = random_uuid_hex();
  DownloadRequest request{.device_id = scope.device_id,
                          .session_id = command.session_id,
                          .transfer_id = hex.ok() ? hyphenated_uuid(*hex) : std::string(),
                          .remote_path = command.remote_path,
                          .as_archive = command.as_archive};
  co_await handle_file_download(scope.pool, std::move(scope.sender), std::move(request));
}

AgentMessage remote_fs_roots_result(const std::string& device_id, const std::string& session_id) {
  return agent::RemoteFsRootsResult{
      .device_id = device_id, .session_id = session_id, .roots = file_browser_roots(), .envelope = Envelope::now()};
}

agent::RemoteFsListResult remote_fs_list_result(const std::string& device_id, const std::string& session_id,
                                                const std::string& path, Result<std::vector<RemoteFsEntry>> listed) {
  agent::RemoteFsListResult result{.device_id = device_id,
                                   .session_id = session_id,
                                   .path = path,
                                   .entries = {},
                                   .success = listed.ok(),
                                   .message = {},
                                   .envelope = {}};
  if (listed.ok()) {
    result.entries = std::move(listed).value();
  } else {
    result.message = result_message(listed.error(), {path});
  }
  result.envelope = Envelope::now();
  return result;
}

agent::RemoteFsMkdirResult remote_fs_mkdir_result(const std::string& device_id, const std::string& session_id,
                                                  const std::string& path, const Status& made) {
  return agent::RemoteFsMkdirResult{.device_id = device_id,
                                    .session_id = session_id,
                                    .path = path,
                                    .success = made.ok(),
                                    .message = made.ok() ? result_message(fmt::format("Created {}", path), {path})
                                                         : result_message(made.error(), {path}),
                                    .envelope = Envelope::now()};
}

agent::RemoteFsDeleteResult remote_fs_delete_result(const std::string& device_id, const std::string& session_id,
                                                    const std::string& path, const Status& deleted) {
  return agent::RemoteFsDeleteResult{.device_id = device_id,
                                     .session_id = session_id,
                                     .path = path,
                                     .success = deleted.ok(),
                                     .message = deleted.ok() ? result_message(fmt::format("Deleted {}", path), {path})
                                                             : result_message(deleted.error(), {path}),
                                     .envelope = Envelope::now()};
}

}  // namespace vimo::files
