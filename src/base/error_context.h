// Constructors that turn the failures of the libraries and facilities the agent uses into its one
// error value, with or without a context text, and context steps bound to one operation and its
// text. A context is formatted only when the operation failed.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "src/base/error.h"

struct zip_error;

namespace vimo {

// ---- constructors --------------------------------------------------------------------------------

// An operating-system I/O error under a context text (formatted by the caller, or a literal).
AgentError io_error_with_context(std::error_code error, std::string context);
AgentError io_error_with_static_context(std::error_code error, std::string_view context);
// (error_from_io_error, the plain form, is in src/error.h.)

// A WebSocket client (Boost.Beast) error under a literal or formatted context.
AgentError ws_error_with_context(const boost::system::error_code& error, std::string_view context);
AgentError ws_error_with_formatted_context(const boost::system::error_code& error, std::string context);
// An HTTP client (Boost.Beast) error, plain.
AgentError error_from_http_error(const boost::system::error_code& error);

// A TOML reader's error (its message) under "parsing agent config" or "decoding agent config".
AgentError toml_read_error_with_context(std::string reader_message, std::string_view context);

// A TOML writer's error under a literal context ("serializing agent config").
AgentError toml_error_with_context(AgentError writer_error, std::string_view context);

// An FFmpeg error (a negative AVERROR code) under a literal context, and plain.
AgentError ffmpeg_error_with_context(int averror, std::string_view context);
AgentError ffmpeg_error(int averror);

// An error of the ZIP archive writer (libzip) under a formatted context, and plain.
AgentError zip_error_with_context(zip_error* error, std::string context);
AgentError error_from_zip_error(zip_error* error);

// A Base64 decoding error (the decoder's message) under a literal context.
AgentError static_context_error(std::string decoder_message, std::string_view context);

// A JPEG encoder error (its message), always under "JPEG-encoding relay frame".
AgentError image_error_with_context(std::string encoder_message);

// Why an integer did not parse.
enum class ParseIntError { Empty, InvalidDigit, PosOverflow, NegOverflow };
std::string_view parse_int_error_text(ParseIntError error);
AgentError parse_int_error_with_context(ParseIntError error, std::string context);

// An SNMP client error (its message), plain.
AgentError addr_error_with_context(std::string snmp_message);
// An error that carries its own text (the SNMP client's unknown-protocol error), plain.
AgentError error_from_owned_text(std::string text);

// "message: detail" when a detail is given (even an empty one), else the message alone.
AgentError message_error_with_detail(std::string_view message, std::optional<std::string_view> detail);

// ---- context steps -------------------------------------------------------------------------------

// "parsing server message ({} bytes)" over a JSON reader failure; counts bytes of the frame text.
template <typename T>
Result<T> context_parsing_server_message(Result<T> outcome, std::size_t frame_bytes) {
  return std::move(outcome).with_context(
      [&] { return fmt::format("parsing server message ({} bytes)", frame_bytes); });
}

// "connecting to {}" over a WebSocket failure of one connection attempt.
Status context_connecting_to(const boost::system::error_code& error, std::string_view url);

// The caller's literal ("finalizing zip archive") over a failure to finish a ZIP archive;
// `close_result` is what zip_close gave, `error` the archive's error.
Status file_transfer_error_context(int close_result, zip_error* error, std::string_view context);

// I/O steps with their fixed texts; a zero `error` is success.
Status context_replacing_agent_config(std::error_code error, const std::filesystem::path& config,
                                      const std::filesystem::path& temporary);
Status context_writing_staged_update(std::error_code error, const std::filesystem::path& staged);
Status context_creating_update_backup_dir(std::error_code error, const std::filesystem::path& dir);
Status context_install_create_dir(std::error_code error, const std::filesystem::path& dir);
Status context_install_write_info_plist(std::error_code error, const std::filesystem::path& file);
Status context_install_write_entitlements(std::error_code error, const std::filesystem::path& file);
Status context_install_create_bin_dir(std::error_code error, const std::filesystem::path& dir);
Status context_install_write_plist(std::error_code error, const std::filesystem::path& file);
Status context_install_copy_binary(std::error_code error, const std::filesystem::path& from,
                                   const std::filesystem::path& to);

}  // namespace vimo
