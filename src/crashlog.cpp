#include "src/crashlog.h"

#include <csignal>

namespace vimo {

void install_crash_handlers() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vimo
