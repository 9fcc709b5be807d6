#include "desktop_windows.hpp"

#include <adwaita.h>

#include <filesystem>
#include <string_view>

#include "glib_ptr.hpp"
#include "platform/process.hpp"

namespace quelvio::platform::linux_impl {

namespace {

GtkLicense gtk_licence(std::string_view spdx) {
    if (spdx == "MIT") return GTK_LICENSE_MIT_X11;
    if (spdx == "Apache-2.0") return GTK_LICENSE_APACHE_2_0;
    if (spdx == "BSD-3-Clause") return GTK_LICENSE_BSD_3;
    if (spdx == "GPL-3.0-or-later") return GTK_LICENSE_GPL_3_0;
    if (spdx == "LGPL-2.1-or-later") return GTK_LICENSE_LGPL_2_1;
    return GTK_LICENSE_CUSTOM;
}

std::string escaped(const std::string& text) { return take_string(g_markup_escape_text(text.c_str(), -1)); }

}  // namespace

void present_about_window(GtkWindow* parent, const AppSpec& spec) {
    const AboutSpec& about = spec.about;
    // Owned by GTK from here: a toplevel lives until it is closed.
    auto* window = ADW_ABOUT_WINDOW(adw_about_window_new());
    adw_about_window_set_application_name(window, spec.product_name.c_str());
    adw_about_window_set_application_icon(window, spec.identifier.c_str());
    adw_about_window_set_version(window, spec.version.c_str());
    adw_about_window_set_developer_name(window, about.developer.c_str());
    adw_about_window_set_copyright(window, about.copyright.c_str());
    if (!about.website.empty()) adw_about_window_set_website(window, about.website.c_str());
    if (!about.support_url.empty()) adw_about_window_set_support_url(window, about.support_url.c_str());
    adw_about_window_set_license_type(window, GTK_LICENSE_CUSTOM);
    adw_about_window_set_license(window, about.licence.c_str());
    for (const auto& component : about.components) {
        GtkLicense licence = gtk_licence(component.licence);
        adw_about_window_add_legal_section(
            window, component.name.c_str(), component.copyright.c_str(), licence,
            licence == GTK_LICENSE_CUSTOM ? component.licence.c_str() : nullptr);
    }
    // Not one of the application's windows: closing the main window still ends the run,
    // and takes this one with it.
    gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_present(GTK_WINDOW(window));
}

void present_shortcuts_window(GtkWindow* parent, const std::vector<ShortcutGroup>& groups) {
    // GTK 4.8 builds this window only from a description: there is no call that adds rows.
    std::string ui =
        "<interface><object class=\"GtkShortcutsWindow\" id=\"window\"><property name=\"modal\">1</property>"
        "<child><object class=\"GtkShortcutsSection\"><property name=\"section-name\">shortcuts</property>";
    for (const auto& group : groups) {
        ui += "<child><object class=\"GtkShortcutsGroup\"><property name=\"title\">" + escaped(group.title) +
              "</property>";
        for (const auto& row : group.rows) {
            ui += "<child><object class=\"GtkShortcutsShortcut\"><property name=\"title\">" +
                  escaped(row.title) + "</property><property name=\"accelerator\">" +
                  escaped(row.accelerator) + "</property></object></child>";
        }
        ui += "</object></child>";
    }
    ui += "</object></child></object></interface>";

    GObjectPtr<GtkBuilder> builder(gtk_builder_new());
    GErrorOut error;
    if (!gtk_builder_add_from_string(builder.get(), ui.c_str(), static_cast<gssize>(ui.size()),
                                     error.out())) {
        g_warning("the shortcuts window cannot be built: %s", error.message().c_str());
        return;
    }
    // The builder holds the only reference to a toplevel it made; the window keeps itself
    // alive once shown, until it is closed.
    auto* window = GTK_WINDOW(gtk_builder_get_object(builder.get(), "window"));
    // Its header shows a title of its own; this one is for the window list.
    gtk_window_set_title(window, "Keyboard Shortcuts");
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_present(window);
}

void add_application_icon_folders() {
    auto executable = executable_path();
    GdkDisplay* display = gdk_display_get_default();
    if (!executable || !display) return;
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    const std::filesystem::path folder = executable->parent_path();
    for (const auto& icons :
         {folder / "share" / "icons", folder.parent_path().parent_path() / "share" / "icons"}) {
        std::error_code ignored;
        if (std::filesystem::is_directory(icons / "hicolor", ignored))
            gtk_icon_theme_add_search_path(theme, icons.c_str());
    }
}

}  // namespace quelvio::platform::linux_impl
