#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace odb::testing {

struct HttpResponse {
    long status = 0;  // 0 when no answer came
    std::string body;
    std::string head;   // the status line and header lines as received
    std::string error;  // libcurl's text when the request failed
};

// One blocking HTTP request (libcurl), for tests that drive the headless shell.
// `ca_file` is the only certificate an https address is trusted with.
HttpResponse http_request(const std::string& method, const std::string& url, const std::string& body = {},
                          const std::vector<std::string>& headers = {}, const std::filesystem::path& ca_file = {});

// The headless program's bridge: {"url":..., "token":...} from its bridge file.
struct Bridge {
    std::string url;
    std::string token;

    HttpResponse invoke(const std::string& command, const std::string& arguments_json = "{}") const;
    HttpResponse post(const std::string& path, const std::string& body = "{}") const;
    HttpResponse get(const std::string& path) const;
};

}  // namespace odb::testing
