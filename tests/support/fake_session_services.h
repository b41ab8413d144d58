// One fake of each service a session runs with, put into a session's environment together.
#pragma once

#include <memory>

#include "src/service/session.h"

#include "tests/support/fake_adhoc_banner.h"
#include "tests/support/fake_desktop_helpers.h"
#include "tests/support/fake_inventory_source.h"
#include "tests/support/fake_self_maintenance.h"

namespace vimo::testing {

struct FakeSessionServices {
  std::shared_ptr<FakeInventorySource> inventory = std::make_shared<FakeInventorySource>();
  std::shared_ptr<FakeDesktopHelpers> desktop = std::make_shared<FakeDesktopHelpers>();
  std::shared_ptr<FakeAdhocBanner> banner = std::make_shared<FakeAdhocBanner>();
  std::shared_ptr<FakeSelfMaintenance> self = std::make_shared<FakeSelfMaintenance>();

  void install(SessionEnv& env) const {
    env.inventory = inventory;
    env.desktop = desktop;
    env.banner = banner;
    env.self = self;
  }
};

}  // namespace vimo::testing
