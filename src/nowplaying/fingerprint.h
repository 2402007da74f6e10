#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "nowplaying/audio_devices.h"

namespace odb::nowplaying {

// A snippet's Chromaprint fingerprint as AcoustID takes it: the compressed
// form in URL-safe Base64 without padding, and the snippet's whole seconds.
struct Fingerprint {
    std::string text;
    std::uint32_t duration = 1;
};

// A float sample as the fingerprinter's 16-bit input: times 32767, clamped,
// truncated toward zero.
std::int16_t to_i16(float sample);

// Chromaprint's algorithm TEST1 (id 0, not the library's default TEST2), so
// the fingerprint matches what the service indexed for this client.
Result<Fingerprint> fingerprint_audio(const RecordedAudio& audio);

// URL-safe Base64 (RFC 4648 section 5) without padding.
std::string base64_url(std::span<const unsigned char> bytes);

}  // namespace odb::nowplaying
