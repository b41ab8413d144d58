#include "src/platform/macos/shareable_content.h"

#include <string>
#include <variant>

#include "src/base/oneshot.h"

namespace vimo::platform {

using Content = std::shared_ptr<const frameworks::sck::ShareableContent>;

Result<Content> fetch_shareable_content(std::chrono::milliseconds wait) {
  // The completion reaches this thread through a one-shot channel; only its first call delivers.
  using Outcome = std::variant<Content, std::string>;
  auto [tx, rx] = make_oneshot<Outcome>();
  SharedOneshotSender<Outcome> sender(std::move(tx));
  frameworks::sck::get_shareable_content(
      [sender = std::move(sender)](Content content, std::optional<frameworks::sck::Error> error) {
        if (error) {
          sender.send(Outcome(error->localized_description));
        } else if (!content) {
          sender.send(Outcome(std::string("SCShareableContent returned no content")));
        } else {
          sender.send(Outcome(std::move(content)));
        }
      });
  auto got = rx.receive_blocking_until(std::chrono::steady_clock::now() + wait);
  auto* outcome = std::get_if<Outcome>(&got);
  if (outcome == nullptr) return error_from_message("shareable content completion handler did not respond within 5s");
  if (auto* text = std::get_if<std::string>(outcome)) return error_from_message(std::move(*text));
  return std::get<Content>(std::move(*outcome));
}

}  // namespace vimo::platform
