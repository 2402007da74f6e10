#include "nowplaying/acoustid.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "core/guarded.h"
#include "core/log.h"
#include "nowplaying/acoustid_build_settings.h"
#include "nowplaying/fingerprint.h"
#include "platform/http_get.h"

namespace odb::nowplaying {
namespace {

constexpr char kTarget[] = "app_lib::now_playing";
constexpr char kQueryFailed[] = "Failed to query AcoustID";

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// https anywhere; plain http only to this machine (a test's server).
Result<void> check_endpoint(const std::string& url) {
    if (!platform::check_address(url, /*allow_loopback_http=*/true))
        return fail("the AcoustID address is neither https nor plain http on this machine");
    return {};
}

void form_encode(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

struct Transfer {
    std::size_t limit = 0;
    std::string body;
    bool too_large = false;
    std::stop_token stop;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    return guarded_value<std::size_t>("AcoustID answer", 0, [&]() -> std::size_t {
        std::size_t length = size * count;
        if (length > transfer->limit - transfer->body.size()) {
            transfer->body.append(data, transfer->limit - transfer->body.size());
            transfer->too_large = true;
            return 0;
        }
        transfer->body.append(data, length);
        return length;
    });
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct Answer {
    long status = 0;
    std::string body;
    bool too_large = false;
};

Result<Answer> get(const std::string& url, const AcoustIdService& service, std::stop_token stop) {
    if (!curl_ready())
        return fail("libcurl could not be initialised");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return fail("libcurl could not make a handle");
    Transfer transfer;
    transfer.limit = service.answer_limit;
    transfer.stop = stop;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(service.timeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
    CURLcode code = curl_easy_perform(curl.get());
    Answer answer;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(transfer.body);
    answer.too_large = transfer.too_large;
    // A body cut at the limit still has its status; only a success needs it whole.
    if (code != CURLE_OK && !(transfer.too_large && answer.status != 0))
        return fail(error_text[0] ? error_text : curl_easy_strerror(code));
    return answer;
}

}  // namespace

AcoustIdService AcoustIdService::from_build() {
    AcoustIdService service;
    service.endpoint = kAcoustIdEndpoint;
    return service;
}

std::string acoustid_query(std::string_view key, std::uint32_t duration, std::string_view fingerprint) {
    std::string query = "client=";
    form_encode(query, key);
    query += "&duration=";
    query += std::to_string(duration);
    query += "&fingerprint=";
    form_encode(query, fingerprint);
    query += "&meta=recordings";
    return query;
}

Result<TrackMatch> lookup_acoustid(const RecordedAudio& audio, const std::string& api_key,
                                   const AcoustIdService& service, std::stop_token stop) {
    auto fingerprint = fingerprint_audio(audio);
    if (!fingerprint)
        return fail("Failed to generate Chromaprint fingerprint", std::move(fingerprint).error());
    log::info(kTarget, "AcoustID: fingerprint {} bytes, duration {}s", fingerprint->text.size(), fingerprint->duration);

    if (auto allowed = check_endpoint(service.endpoint); !allowed)
        return fail(kQueryFailed, std::move(allowed).error());
    std::string url = service.endpoint;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += acoustid_query(api_key, fingerprint->duration, fingerprint->text);
    auto answer = get(url, service, stop);
    if (!answer)
        return fail(kQueryFailed, std::move(answer).error());
    if (answer->status < 200 || answer->status > 299) {
        auto reason = platform::reason_phrase(answer->status);
        auto status = reason.empty() ? fmt::format("{}", answer->status) : fmt::format("{} {}", answer->status, reason);
        return fail(fmt::format("AcoustID request failed ({}): {}", status, quoted_body(answer->body)));
    }
    if (answer->too_large)
        return fail(kQueryFailed, Error(fmt::format("the answer is larger than {} bytes", service.answer_limit)));
    return read_acoustid_answer(answer->body);
}

}  // namespace odb::nowplaying
