#pragma once

#include <string>
#include <string_view>

namespace odb {

// The text with the user name and password of every address's authority
// ("scheme://user:password@host") replaced by "***", for log lines and error
// texts: a camera address usually carries its login. Addresses inside
// another's query are found too, also percent-encoded once or twice
// ("?url=rtsp%3A%2F%2Fuser%3Apass%40host" keeps "rtsp%3A%2F%2F***%40host").
std::string mask_url_credentials(std::string_view text);

}  // namespace odb
