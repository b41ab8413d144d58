#include "src/base/error_context.h"

#include <zip.h>

#include <functional>

extern "C" {
#include <libavutil/error.h>
}

namespace vimo {

namespace {

AgentError with_context(AgentError error, std::string context) {
  return std::move(std::move(error).context(std::move(context)));
}

AgentError from_boost(const boost::system::error_code& error) {
  return AgentError::from_source(error.message(), {},
                                 std::error_code(error.value(), std::generic_category()));
}

std::string zip_text(zip_error* error) {
  if (error == nullptr) return "unknown ZIP archive error";
  return zip_error_strerror(error);
}

std::string ffmpeg_text(int averror) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(averror, buf, sizeof buf) != 0) {
    return fmt::format("Error number {} occurred", averror);
  }
  return buf;
}

Status io_step(std::error_code error, const std::function<std::string()>& text);

}  // namespace

AgentError io_error_with_context(std::error_code error, std::string context) {
  return with_context(AgentError::from_io(error), std::move(context));
}
AgentError io_error_with_static_context(std::error_code error, std::string_view context) {
  return with_context(AgentError::from_io(error), std::string(context));
}

AgentError ws_error_with_context(const boost::system::error_code& error, std::string_view context) {
  return with_context(from_boost(error), std::string(context));
}
AgentError ws_error_with_formatted_context(const boost::system::error_code& error, std::string context) {
  return with_context(from_boost(error), std::move(context));
}
AgentError error_from_http_error(const boost::system::error_code& error) { return from_boost(error); }

AgentError toml_read_error_with_context(std::string reader_message, std::string_view context) {
  return with_context(AgentError::from_source(std::move(reader_message)), std::string(context));
}

AgentError toml_error_with_context(AgentError writer_error, std::string_view context) {
  return with_context(std::move(writer_error), std::string(context));
}

AgentError ffmpeg_error_with_context(int averror, std::string_view context) {
  return with_context(ffmpeg_error(averror), std::string(context));
}
AgentError ffmpeg_error(int averror) { return AgentError::from_source(ffmpeg_text(averror)); }

AgentError zip_error_with_context(zip_error* error, std::string context) {
  return with_context(error_from_zip_error(error), std::move(context));
}
AgentError error_from_zip_error(zip_error* error) { return AgentError::from_source(zip_text(error)); }

AgentError static_context_error(std::string decoder_message, std::string_view context) {
  return with_context(AgentError::from_source(std::move(decoder_message)), std::string(context));
}

AgentError image_error_with_context(std::string encoder_message) {
  return with_context(AgentError::from_source(std::move(encoder_message)), "JPEG-encoding relay frame");
}

std::string_view parse_int_error_text(ParseIntError error) {
  switch (error) {
    case ParseIntError::Empty: return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit: return "invalid digit found in string";
    case ParseIntError::PosOverflow: return "number too large to fit in target type";
    case ParseIntError::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid integer";
}
AgentError parse_int_error_with_context(ParseIntError error, std::string context) {
  return with_context(AgentError::from_source(std::string(parse_int_error_text(error))),
                      std::move(context));
}

AgentError addr_error_with_context(std::string snmp_message) {
  return AgentError::from_source(std::move(snmp_message));
}
AgentError error_from_owned_text(std::string text) { return AgentError::from_source(std::move(text)); }

AgentError message_error_with_detail(std::string_view message, std::optional<std::string_view> detail) {
  if (!detail) return AgentError::from_message(std::string(message));
  return AgentError::from_message(fmt::format("{}: {}", message, *detail));
}

Status context_connecting_to(const boost::system::error_code& error, std::string_view url) {
  if (!error) return {};
  return ws_error_with_formatted_context(error, fmt::format("connecting to {}", url));
}

Status file_transfer_error_context(int close_result, zip_error* error, std::string_view context) {
  if (close_result == 0) return {};
  return with_context(error_from_zip_error(error), std::string(context));
}

namespace {
Status io_step(std::error_code error, const std::function<std::string()>& text) {
  if (!error) return {};
  return io_error_with_context(error, text());
}
}  // namespace

Status context_replacing_agent_config(std::error_code error, const std::filesystem::path& config,
                                      const std::filesystem::path& temporary) {
  return io_step(error, [&] {
    return fmt::format("atomically replacing agent config at {} from {}", config.string(),
                       temporary.string());
  });
}
Status context_writing_staged_update(std::error_code error, const std::filesystem::path& staged) {
  return io_step(error, [&] { return fmt::format("writing staged update to {}", staged.string()); });
}
Status context_creating_update_backup_dir(std::error_code error, const std::filesystem::path& dir) {
  return io_step(error,
                 [&] { return fmt::format("creating macOS update backup directory {}", dir.string()); });
}
Status context_install_create_dir(std::error_code error, const std::filesystem::path& dir) {
  return io_step(error, [&] { return fmt::format("creating {}", dir.string()); });
}
Status context_install_write_info_plist(std::error_code error, const std::filesystem::path& file) {
  return io_step(error, [&] { return fmt::format("writing {}", file.string()); });
}
Status context_install_write_entitlements(std::error_code error, const std::filesystem::path& file) {
  return io_step(error, [&] { return fmt::format("writing {}", file.string()); });
}
Status context_install_create_bin_dir(std::error_code error, const std::filesystem::path& dir) {
  return io_step(error, [&] { return fmt::format("creating {}", dir.string()); });
}
Status context_install_write_plist(std::error_code error, const std::filesystem::path& file) {
  return io_step(error, [&] { return fmt::format("writing {}", file.string()); });
}
Status context_install_copy_binary(std::error_code error, const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  return io_step(error, [&] { return fmt::format("copying {} -> {}", from.string(), to.string()); });
}

}  // namespace vimo
