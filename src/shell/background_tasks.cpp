#include "shell/background_tasks.h"

namespace odb::shell {

void start_background_tasks(app::Application&, const config::Config&, Receiver<ha::HaCommand> ha_commands,
                            Sender<ha::StatusUpdate> status_sender, Receiver<ha::StatusUpdate> status_receiver) {
    // No camera restore, Home Assistant connection or status forwarder is
    // built into this program yet. Their channel ends are dropped here, so
    // a Home Assistant command fails at once instead of waiting for a
    // connection that never comes, and the status stays "Connecting...".
    { auto dropped = std::move(ha_commands); }
    { auto dropped = std::move(status_sender); }
    { auto dropped = std::move(status_receiver); }
}

}  // namespace odb::shell
