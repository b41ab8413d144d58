// The context texts that installation puts over the file-system errors it meets.
#pragma once

#include <filesystem>
#include <system_error>

#include "src/error.h"

namespace vimo::install {

// An I/O error under a context text ("creating {}", "writing {}", ...).
inline AgentError io_error_with_context(std::error_code code, std::string context) {
  return std::move(AgentError::from_io(code).context(std::move(context)));
}

// Each passes success through and puts its context over a failure.
inline Status context_install_create_dir(std::error_code result, const std::filesystem::path& dir) {
  if (!result) return {};
  return io_error_with_context(result, fmt::format("creating {}", dir.string()));
}
inline Status context_install_create_bin_dir(std::error_code result, const std::filesystem::path& dir) {
  return context_install_create_dir(result, dir);
}
inline Status context_install_write_plist(std::error_code result, const std::filesystem::path& file) {
  if (!result) return {};
  return io_error_with_context(result, fmt::format("writing {}", file.string()));
}
inline Status context_install_write_info_plist(std::error_code result, const std::filesystem::path& file) {
  return context_install_write_plist(result, file);
}
inline Status context_install_write_entitlements(std::error_code result, const std::filesystem::path& file) {
  return context_install_write_plist(result, file);
}
inline Status context_install_copy_binary(std::error_code result, const std::filesystem::path& source,
                                          const std::filesystem::path& dest) {
  if (!result) return {};
  return io_error_with_context(result, fmt::format("copying {} -> {}", source.string(), dest.string()));
}

// Creates or replaces a file with the text; the first failing call's error.
std::error_code write_text_file(const std::filesystem::path& file, std::string_view text);

}  // namespace vimo::install
