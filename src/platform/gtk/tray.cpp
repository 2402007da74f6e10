#include "platform/gtk/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "core/guarded.h"
#include "core/log.h"

namespace odb::platform::gtk {
namespace {
constexpr const char* item_id_key = "odb-tray-item-id";
}

Result<std::unique_ptr<Tray>> Tray::create(const std::string& id, const std::filesystem::path& icon,
                                           std::function<void()> on_click,
                                           std::function<void(const std::string&)> on_menu) {
    std::error_code error;
    if (icon.empty() || !std::filesystem::is_regular_file(icon, error))
        return fail(fmt::format("The tray icon {} does not exist", icon.string()));
    std::unique_ptr<Tray> tray(new Tray());
    tray->on_click_ = std::move(on_click);
    tray->on_menu_ = std::move(on_menu);
    // Workaround: given an icon theme folder, libayatana-appindicator 0.5.92
    // walks the default theme's search path past its end when it falls back
    // to a status icon (a panel without an indicator host). A full path as
    // the icon name needs no theme folder, and panels accept it.
    const std::filesystem::path absolute = std::filesystem::absolute(icon, error);
    tray->indicator_ = GObjectPtr<AppIndicator>::adopt(
        app_indicator_new(id.c_str(), absolute.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!tray->indicator_)
        return fail("The tray icon could not be created");
    app_indicator_set_title(tray->indicator_.get(), id.c_str());
    app_indicator_set_status(tray->indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    // Panels show an indicator only once it has a menu.
    tray->set_menu({});
    return tray;
}

Tray::~Tray() {
    connections_.clear();
    if (indicator_)
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    if (menu_)
        gtk_widget_destroy(menu_.get());
}

void Tray::set_menu(const std::vector<TrayMenuItem>& items) {
    connections_.clear();
    GObjectPtr<GtkWidget> menu = GObjectPtr<GtkWidget>::retain(gtk_menu_new());
    GtkWidget* first_item = nullptr;
    for (const TrayMenuItem& entry : items) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        g_object_set_data_full(G_OBJECT(item), item_id_key, g_strdup(entry.id.c_str()), g_free);
        connections_.emplace_back(item, "activate", G_CALLBACK(on_item_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), item);
        if (!first_item)
            first_item = item;
    }
    gtk_widget_show_all(menu.get());
    if (indicator_)
        app_indicator_set_menu(indicator_.get(), GTK_MENU(menu.get()));
    // A middle click activates the secondary target through its mnemonic
    // activation, never through "activate", which keeps it apart from a
    // choice in the menu. The target has to be a visible item of the menu.
    if (first_item)
        connections_.emplace_back(first_item, "mnemonic-activate", G_CALLBACK(on_secondary_activate), this);
    if (indicator_)
        app_indicator_set_secondary_activate_target(indicator_.get(), first_item);
    // The indicator holds the previous menu until its own queued work is
    // done; destroying that menu here made the indicator read freed memory.
    // Dropping our reference is enough.
    menu_ = std::move(menu);
}

void Tray::on_item_activate(GtkMenuItem* item, gpointer data) {
    guarded("tray menu item", [&] {
        auto* tray = static_cast<Tray*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key));
        if (tray->on_menu_ && id)
            tray->on_menu_(id);
    });
}

gboolean Tray::on_secondary_activate(GtkWidget*, gboolean, gpointer data) {
    guarded("tray click", [&] {
        auto* tray = static_cast<Tray*>(data);
        if (tray->on_click_)
            tray->on_click_();
    });
    return TRUE;
}

}  // namespace odb::platform::gtk
