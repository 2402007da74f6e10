#pragma once

#include <string>
#include <string_view>

namespace odb {

// The text with the user name and password of every address
// ("scheme://user:password@host") replaced by "***", for log lines, the Logs
// page and error texts: a camera address usually carries its login, and its
// password is often typed as it is, "#", "?", "/" and "@" included. So an
// address runs to white space, a quote or the end of the text, and its login
// to the last "@" in it. Addresses are found also percent-encoded once or
// twice, in part or whole, or JSON-escaped ("rtsp:\/\/"): an encoded one,
// the value of another's query, ends with that value ("&", "#") and its "@"
// is encoded as its slashes are ("?url=rtsp%3A%2F%2Fuser%3Apass%40host"
// keeps "rtsp%3A%2F%2F***%40host").
std::string mask_url_credentials(std::string_view text);

}  // namespace odb
