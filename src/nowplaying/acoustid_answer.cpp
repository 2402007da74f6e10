#include "nowplaying/acoustid_answer.h"

#include <fmt/format.h>

#include "core/debug_format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_bound.h"
#include "core/utf8.h"

namespace odb::nowplaying {
namespace {

constexpr char kTarget[] = "app_lib::now_playing";
constexpr std::size_t kQuotedBytes = 200;

double score_of(const SortedJson& result) {
    auto score = result.find("score");
    return score != result.end() && score->is_number() ? score->get<double>() : 0.0;
}

std::optional<std::string> text_member(const SortedJson& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", debug_quoted(*text)) : "None";
}

}  // namespace

std::string quoted_body(std::string_view body) {
    if (body.size() <= kQuotedBytes)
        return utf8::lossy(body);
    // Cut at a character's start so the quote stays text.
    std::size_t cut = kQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}... ({} bytes)", utf8::lossy(body.substr(0, cut)), body.size());
}

Result<TrackMatch> read_acoustid_answer(std::string_view body) {
    SortedJson answer;
    try {
        answer = SortedJson::parse(body);
    } catch (const std::exception& e) {
        return fail("Failed to parse AcoustID response", Error(e.what()));
    }
    if (!answer.is_object() || answer.value("status", SortedJson()) != "ok") {
        std::string message = "unknown error";
        if (answer.is_object()) {
            auto error = answer.find("error");
            if (error != answer.end())
                message = text_member(*error, "message").value_or(message);
        }
        return fail(fmt::format("AcoustID error: {}", message));
    }

    const SortedJson* best = nullptr;
    double best_score = 0.0;
    if (auto results = answer.find("results"); results != answer.end() && results->is_array()) {
        for (const auto& result : *results) {
            if (!result.is_object())
                continue;
            auto recordings = result.find("recordings");
            if (recordings == result.end() || !recordings->is_array())
                continue;
            double score = score_of(result);
            if (!best || best_score <= score) {
                best = &result;
                best_score = score;
            }
        }
    }
    if (!best) {
        log::info(kTarget, "AcoustID: no match found");
        return TrackMatch{};
    }
    const auto& recordings = (*best)["recordings"];
    if (recordings.empty()) {
        log::info(kTarget, "AcoustID: match has no recording metadata");
        return TrackMatch{};
    }
    const auto& recording = recordings.front();
    TrackMatch match;
    match.title = text_member(recording, "title");
    if (recording.is_object()) {
        auto artists = recording.find("artists");
        if (artists != recording.end() && artists->is_array() && !artists->empty())
            match.artist = text_member(artists->front(), "name");
    }
    log::info(kTarget, "AcoustID match: {} by {}", log::bounded(debug_optional(match.title)),
              log::bounded(debug_optional(match.artist)));
    return match;
}

}  // namespace odb::nowplaying
