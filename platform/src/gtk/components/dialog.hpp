#pragma once
// The dialog component "dialog": message, ask and confirm as GTK message
// dialogs, open and save as the desktop's native file choosers. Every pick
// joins the file-system scope.
#include "app/component.hpp"

namespace vantorel::platform::gtk::components {

ComponentPtr make_dialog_component();

}  // namespace vantorel::platform::gtk::components
