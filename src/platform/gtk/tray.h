#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/error.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/shell.h"

typedef struct _AppIndicator AppIndicator;

namespace odb::platform::gtk {

// The tray icon: an Ayatana AppIndicator. Main thread only.
//
// An AppIndicator reports no plain clicks (the panel opens the menu on a
// click); its one click of its own is the secondary activation, a middle
// click, which is reported as the tray click.
class Tray {
public:
    static Result<std::unique_ptr<Tray>> create(const std::string& id, const std::filesystem::path& icon,
                                                std::function<void()> on_click,
                                                std::function<void(const std::string&)> on_menu);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void set_menu(const std::vector<TrayMenuItem>& items);

    // For tests: the menu and its items as the panel would see them.
    GtkMenu* menu() const { return menu_ ? GTK_MENU(menu_.get()) : nullptr; }
    AppIndicator* indicator() const { return indicator_.get(); }

private:
    Tray() = default;
    static void on_item_activate(GtkMenuItem* item, gpointer data);
    static gboolean on_secondary_activate(GtkWidget* item, gboolean group_cycling, gpointer data);

    GObjectPtr<AppIndicator> indicator_;
    GObjectPtr<GtkWidget> menu_;
    std::vector<SignalConnection> connections_;
    std::function<void()> on_click_;
    std::function<void(const std::string&)> on_menu_;
};

}  // namespace odb::platform::gtk
