#include "support/mosquitto_broker.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/wait.h"

namespace odb::testing {

using namespace std::chrono_literals;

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
    config_path_ = folder_ / "mosquitto.conf";
    if (!options.username.empty()) {
        std::ofstream(folder_ / "passwords") << options.username << ":" << options.password << "\n";
        int code = -1;
        run_and_capture({"mosquitto_passwd", "-U", (folder_ / "passwords").string()}, &code);
        if (code != 0)
            return;
    }
    // The port was free a moment ago: another program may take it before
    // the broker binds it, and the broker then ends. Another port, then.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
        port_ = free_loopback_port();
        std::ofstream config(config_path_);
        // Started as root, mosquitto would drop to its own user, who cannot
        // read this private folder.
        if (::geteuid() == 0)
            config << "user root\n";
        config << "listener " << port_ << " 127.0.0.1\n"
               << "persistence false\n"
               << "log_dest file " << (folder_ / "mosquitto.log").string() << "\n"
               << "log_type all\n";
        if (options.username.empty())
            config << "allow_anonymous true\n";
        else
            config << "allow_anonymous false\n"
                   << "password_file " << (folder_ / "passwords").string() << "\n";
        config.close();
        start();
    }
}

void MosquittoBroker::stop() {
    process_.stop();
    started_ = false;
}

bool MosquittoBroker::start() {
    const auto runs_before = running_lines();
    process_ = ChildProcess({"mosquitto", "-c", config_path_.string()}, folder_, folder_ / "stdout.log");
    // The broker logs "running" once its listener listens. The port alone
    // says less: a connection taken there may be another program's, one
    // that took the port first (and this broker then ends).
    started_ = process_.started() &&
               wait_until([&] { return running_lines() > runs_before || !process_.running(); }, 30s) &&
               process_.running() && wait_for_port(port_, 30s);
    return started_;
}

std::size_t MosquittoBroker::running_lines() const {
    std::istringstream text(log());
    std::size_t count = 0;
    for (std::string line; std::getline(text, line);)
        count += line.find(": mosquitto version ") != std::string::npos && line.ends_with(" running");
    return count;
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
