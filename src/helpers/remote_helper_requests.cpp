#include "src/helpers/remote_helper_requests.h"

#include "src/platform/macos/status_line.h"

namespace vimo::helpers {

std::unique_ptr<platform::InputSink> make_mac_input_injector(std::optional<platform::DisplayRect> rect) {
  return std::make_unique<platform::MacInputInjector>(rect);
}

std::string default_status_line() { return platform::helper_status_line(); }

std::optional<platform::DisplayRect> single_event_rect(const InputEvent&,
                                                       const std::optional<platform::DisplayRect>& active,
                                                       const DisplayRectSource&) {
  return active;
}

std::optional<platform::DisplayRect> batch_rect(const std::vector<InputEvent>&,
                                                const std::optional<platform::DisplayRect>& active,
                                                const DisplayRectSource&) {
  return active;
}

std::string_view input_event_kind(const InputEvent&) { return ""; }

Task<void> handle_input(const HelperRequestContext&, bool, std::string, InputEvent) { co_return; }
Task<void> handle_batched_input(const HelperRequestContext&, bool, std::string, std::vector<InputEvent>) { co_return; }
Task<void> handle_get_remote_clipboard(const HelperRequestContext&, std::string) { co_return; }
Task<void> handle_remote_files_request(const HelperRequestContext&, std::string) { co_return; }
bool is_file_operation(const ServerMessage&) { return false; }
bool spawn_file_operation(const HelperRequestContext&, ServerMessage&) { return false; }

}  // namespace vimo::helpers
