#include "shared/json/shared_text.h"

namespace vimo::json {

namespace {
thread_local const std::shared_ptr<const std::string>* lent = nullptr;
}  // namespace

SharedText::SharedText(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  view_ = *owned;
  owner_ = std::move(owned);
}

LentText::LentText(const std::shared_ptr<const std::string>& text) : previous_(lent) { lent = &text; }

LentText::~LentText() { lent = previous_; }

std::shared_ptr<const std::string> LentText::owner_of(std::string_view slice) {
  if (lent == nullptr || !*lent) return nullptr;
  const std::string& text = **lent;
  const char* begin = text.data();
  if (slice.data() < begin || slice.data() + slice.size() > begin + text.size()) return nullptr;
  return *lent;
}

}  // namespace vimo::json
