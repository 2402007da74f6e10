/*
 * Sends blocking HTTP requests through libcurl's easy interface and wraps the headless program's
 * bridge in authorised calls. http_request makes one easy handle per call, collects body and head
 * text into an HttpResponse, and fills either the status code or an error text. Bridge's invoke,
 * post and get all end in http_request, adding the bearer token and, for posts, a JSON content
 * type.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <memory>

namespace odb::testing {
namespace {

// Lets unique_ptr release the easy handle with curl_easy_cleanup on every return path.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Serves as both the write and the header callback: it appends size*count bytes to the std::string
// given as user data and returns that count, since returning less makes libcurl abort the
// transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

HttpResponse http_request(const std::string& method, const std::string& url, const std::string& body,
                          const std::vector<std::string>& headers, const std::filesystem::path& ca_file) {
    // The function-local static runs curl_global_init once, on the first call, before any easy
    // handle is made.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    HttpResponse response;
    // curl_slist_append returns the new list head; with no headers the list stays null, which
    // CURLOPT_HTTPHEADER takes as no extra headers.
    curl_slist* raw_list = nullptr;
    for (const auto& header : headers)
        raw_list = curl_slist_append(raw_list, header.c_str());
    std::unique_ptr<curl_slist, HeaderListDeleter> list(raw_list);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    // "*" bypasses any proxy set in the environment, so loopback requests reach the test server
    // directly.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, append_body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response.head);
    // An empty path keeps libcurl's default trust store; otherwise that file alone is trusted and
    // the certificate directory is cleared.
    if (!ca_file.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
    }
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    // On failure status stays 0, and error takes the detailed buffer text, or the generic text for
    // the code when the buffer stayed empty.
    CURLcode code = curl_easy_perform(curl.get());
    if (code == CURLE_OK)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    else
        response.error = error[0] ? error : curl_easy_strerror(code);
    return response;
}

HttpResponse Bridge::invoke(const std::string& command, const std::string& arguments_json) const {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    // The command is percent-escaped so that it stays one path segment, e.g. "a b" becomes
    // "/invoke/a%20b"; the easy handle is made only for this escaping.
    char* escaped = curl_easy_escape(curl.get(), command.c_str(), static_cast<int>(command.size()));
    std::string path = "/invoke/" + std::string(escaped);
    curl_free(escaped);
    return post(path, arguments_json);
}

HttpResponse Bridge::post(const std::string& path, const std::string& body) const {
    return http_request("POST", url + path, body,
                        {"Authorization: Bearer " + token, "Content-Type: application/json"});
}

HttpResponse Bridge::get(const std::string& path) const {
    return http_request("GET", url + path, {}, {"Authorization: Bearer " + token});
}

}  // namespace odb::testing
