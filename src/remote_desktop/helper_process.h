// The process of one remote helper as the service core holds it: started in its own process
// group, shared between the helper's session task and its entry in `helper_links`.
#pragma once

namespace vimo {

struct HelperProcessHandle {
  int process_group = 0;  // 0 until the helper has been started
};

}  // namespace vimo
