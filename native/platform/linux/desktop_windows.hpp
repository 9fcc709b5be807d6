#pragma once
// The two small windows of the desktop's own: About and the keyboard shortcuts.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace quelvio::platform::linux_impl {

void present_about_window(GtkWindow* parent, const AppSpec& spec);

struct ShortcutRow {
    std::string title;
    std::string accelerator;  // GTK's notation
};
struct ShortcutGroup {
    std::string title;
    std::vector<ShortcutRow> rows;
};
void present_shortcuts_window(GtkWindow* parent, const std::vector<ShortcutGroup>& groups);

// Where the application's icons are when it does not run from a system prefix: the build
// tree (build/share/icons) and a prefix of its own (<prefix>/lib/quelvio/../../share/icons).
void add_application_icon_folders();

}  // namespace quelvio::platform::linux_impl
