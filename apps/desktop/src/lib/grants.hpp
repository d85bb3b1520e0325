#pragma once
// The page's grants, compiled in: the default command sets of the window
// shell's components, plus dragging the window.
#include <memory>

#include "components/grants.hpp"

namespace vantorel::desktop {

std::shared_ptr<const platform::components::GrantTable> page_grants();

}  // namespace vantorel::desktop
