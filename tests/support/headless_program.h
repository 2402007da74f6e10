#pragma once

// The real program in its headless shell, for end-to-end tests: started in
// a private home, driven over its bridge. ODB_PROGRAM_PATH names the program.

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace odb::testing {

class HeadlessProgram {
public:
    explicit HeadlessProgram(TempHome& home) : HeadlessProgram(home.root(), home.work()) {}
    // A program in a home of its own that the test's environment does not
    // name (set by `run_under`): bridge file and output in `root`.
    HeadlessProgram(std::filesystem::path root, std::filesystem::path work)
        : root_(std::move(root)), work_(std::move(work)) {}
    ~HeadlessProgram() { process_.stop(); }

    // Starts the program and returns at once.
    void launch(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = prefix_;
        for (std::string argument : {std::string(ODB_PROGRAM_PATH), std::string("--headless"),
                                     std::string("--bridge-file"), bridge_file().string()})
            argv.push_back(std::move(argument));
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = ChildProcess(argv, work_, root_ / "output.log");
    }

    // A command line the program is started by (a shell that sets its
    // limits and execs it, so the pid stays the program's).
    void run_under(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }

    // Starts the program and waits until setup is complete; false when it ended first.
    bool start(std::vector<std::string> extra = {}) {
        using namespace std::chrono_literals;
        launch(std::move(extra));
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && process_.running()) {
            auto written = read_bridge();
            if (written && output().find("Application setup complete") != std::string::npos) {
                bridge_ = std::move(*written);
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The address and token in the bridge file as it is now; none while the
    // file is missing or not (yet) a whole JSON object.
    std::optional<Bridge> read_bridge() const {
        auto file = nlohmann::json::parse(read_file(bridge_file()), nullptr, false);
        if (!file.is_object())
            return std::nullopt;
        return Bridge{file.value("url", ""), file.value("token", "")};
    }
    std::filesystem::path bridge_file() const { return root_ / "bridge.json"; }

    ChildProcess& process() { return process_; }
    const Bridge& bridge() const { return bridge_; }
    // For a test that follows the program to a new bridge (after a relaunch).
    Bridge& bridge() { return bridge_; }
    HttpResponse invoke(const std::string& command, const std::string& arguments = "{}") const {
        return bridge_.invoke(command, arguments);
    }
    std::string output() const { return read_file(root_ / "output.log"); }

    // The log texts of one target, in order, without their time stamps.
    std::vector<std::string> log_lines(const std::string& target) const {
        std::vector<std::string> lines;
        std::istringstream text(output());
        std::string marker = "[" + target + "][";
        for (std::string line; std::getline(text, line);) {
            auto at = line.find(marker);
            if (at == std::string::npos)
                continue;
            auto close = line.find("] ", at + marker.size());
            if (close != std::string::npos)
                lines.push_back(line.substr(close + 2));
        }
        return lines;
    }
    std::size_t count_log(const std::string& target, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : log_lines(target))
            n += line == text;
        return n;
    }

    nlohmann::json windows() const { return nlohmann::json::parse(bridge_.get("/windows").body); }
    nlohmann::json window(const std::string& label) const {
        for (const auto& record : windows())
            if (record["label"] == label)
                return record;
        return nullptr;
    }

    // Polls until `condition` holds (false after `timeout`).
    template <class Condition>
    static bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_until(std::move(condition), timeout);
    }

private:
    std::filesystem::path root_;
    std::filesystem::path work_;
    std::vector<std::string> prefix_;
    ChildProcess process_;
    Bridge bridge_;
};

}  // namespace odb::testing
