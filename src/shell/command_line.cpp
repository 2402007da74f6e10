/*
 * Holds the text printed for --help and the test that looks for that flag.
 */
#include "shell/command_line.h"

#include <algorithm>

namespace odb::shell {

std::string help_text() {
    // The usage line names the two modes. Every option listed below --headless applies only with
    // it, and any argument not listed is ignored rather than refused.
    return "Usage: orvanta-desk-bridge [--help | --headless [OPTION...]]\n"
           "Links this PC to Home Assistant over MQTT, with its windows on the X11 display; a second\n"
           "start shows the running one's main window. config.toml and notifications.toml are read\n"
           "from the folder it is started in.\n"
           "\n"
           "  --help                      print these options and exit\n"
           "  --headless                  run without a display; the interface and bridge are served on 127.0.0.1\n"
           "  --bridge-port N             with --headless: the bridge's port (default 0: any free port)\n"
           "  --bridge-file PATH          with --headless: write the bridge's url and token to PATH once it listens\n"
           "  --monitor WxH[@SCALE]|none  with --headless: the primary monitor (default 1920x1080@1), or none\n"
           "  --work-area X,Y,WxH         with --headless: the monitor's work area (default: all of it)\n"
           "\n"
           "Options that take a value may also be written --name=value. Other arguments are ignored.\n";
}

bool asks_for_help(const std::vector<std::string>& arguments) {
    // Only an element that is exactly "--help" counts, at any position. "--help=1" or "-h" do not
    // count, while ["--bridge-file", "--help"] still asks for help.
    return std::find(arguments.begin(), arguments.end(), "--help") != arguments.end();
}

}  // namespace odb::shell
