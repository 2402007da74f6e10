// A tool reaching up to the stream: refused.
#include "vcam/stream/go2rtc_relay.h"
