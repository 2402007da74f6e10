#pragma once

// Stand-ins for systemctl and loginctl, put first on PATH, that record each
// call as one line "program arg1 arg2" in calls.log instead of acting; with
// a `refusal`, they then write it to standard error and exit 1, as systemctl
// does when polkit refuses; `delay_seconds` first, as when a polkit dialog
// holds the command until it is dismissed; with `release`, until that file
// exists (at most 5 minutes), as when the dialog waits for the user.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace odb::testing {

inline void install_power_stand_ins(TempHome& home, const std::filesystem::path& folder,
                                    const std::string& refusal = "", int delay_seconds = 0,
                                    const std::filesystem::path& release = {}) {
    std::filesystem::create_directories(folder);
    for (const char* name : {"systemctl", "loginctl"}) {
        auto path = folder / name;
        std::string script =
            "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"" + (folder / "calls.log").string() + "\"\n";
        if (delay_seconds > 0)
            script += "sleep " + std::to_string(delay_seconds) + "\n";
        if (!release.empty())
            script += "i=0\nwhile [ ! -e \"" + release.string() + "\" ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n";
        if (!refusal.empty())
            script += "echo '" + refusal + "' >&2\nexit 1\n";
        write_file(path, script);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    home.set_env("PATH", folder.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

// The recorded calls once there are `count` of them (what is there after 20 s).
inline std::vector<std::string> wait_for_power_calls(const std::filesystem::path& folder, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines;
    for (;;) {
        lines.clear();
        std::string text = read_file(folder / "calls.log");
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        if (lines.size() >= count || std::chrono::steady_clock::now() > deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace odb::testing
