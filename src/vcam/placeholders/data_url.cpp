#include "vcam/placeholders/data_url.h"

#include <algorithm>

#include "core/utf8.h"

namespace odb::vcam {

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (; at + 3 <= bytes.size(); at += 3) {
        unsigned value = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        out += kAlphabet[value >> 18 & 63];
        out += kAlphabet[value >> 12 & 63];
        out += kAlphabet[value >> 6 & 63];
        out += kAlphabet[value & 63];
    }
    if (std::size_t left = bytes.size() - at; left > 0) {
        unsigned value = byte(at) << 16 | (left == 2 ? byte(at + 1) << 8 : 0u);
        out += kAlphabet[value >> 18 & 63];
        out += kAlphabet[value >> 12 & 63];
        out += left == 2 ? kAlphabet[value >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string_view image_media_type(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (extension.empty() || !utf8::is_valid(extension))
        return "image/png";
    extension.erase(0, 1);
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return extension == "jpg" || extension == "jpeg" ? "image/jpeg" : "image/png";
}

std::string data_url(std::string_view media_type, std::string_view bytes) {
    std::string url = "data:";
    url += media_type;
    url += ";base64,";
    url += base64_encode(bytes);
    return url;
}

}  // namespace odb::vcam
