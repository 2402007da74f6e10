#include "support/mosquitto_broker.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace odb::testing {
namespace {

std::filesystem::path make_private_folder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

}  // namespace

MosquittoBroker::MosquittoBroker(const Options& options) {
    folder_ = make_private_folder("odb-mosquitto-");
    if (folder_.empty())
        return;
    port_ = free_loopback_port();
    config_path_ = folder_ / "mosquitto.conf";
    const auto& config_path = config_path_;
    {
        std::ofstream config(config_path);
        // Started as root, mosquitto would drop to its own user, who cannot
        // read this private folder.
        if (::geteuid() == 0)
            config << "user root\n";
        config << "listener " << port_ << " 127.0.0.1\n"
               << "persistence false\n"
               << "log_dest file " << (folder_ / "mosquitto.log").string() << "\n"
               << "log_type all\n";
        if (options.username.empty()) {
            config << "allow_anonymous true\n";
        } else {
            config << "allow_anonymous false\n"
                   << "password_file " << (folder_ / "passwords").string() << "\n";
            std::ofstream(folder_ / "passwords") << options.username << ":" << options.password << "\n";
            int code = -1;
            run_and_capture({"mosquitto_passwd", "-U", (folder_ / "passwords").string()}, &code);
            if (code != 0)
                return;
        }
    }
    start();
}

void MosquittoBroker::stop() {
    process_.stop();
    started_ = false;
}

bool MosquittoBroker::start() {
    process_ = ChildProcess({"mosquitto", "-c", config_path_.string()}, folder_, folder_ / "stdout.log");
    started_ = process_.started() && wait_for_port(port_, std::chrono::seconds(10));
    return started_;
}

MosquittoBroker::~MosquittoBroker() {
    process_.stop();
    std::error_code ignored;
    if (!folder_.empty())
        std::filesystem::remove_all(folder_, ignored);
}

std::string MosquittoBroker::log() const {
    std::ifstream file(folder_ / "mosquitto.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace odb::testing
