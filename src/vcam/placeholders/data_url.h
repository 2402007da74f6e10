#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace odb::vcam {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// By the path's extension alone, in lower case: "jpg" and "jpeg" are
// "image/jpeg"; every other extension, none, or one that is not UTF-8 is
// "image/png". The content is never looked at.
std::string_view image_media_type(const std::filesystem::path& path);

// "data:{media type};base64,{bytes in Base64}".
std::string data_url(std::string_view media_type, std::string_view bytes);

}  // namespace odb::vcam
