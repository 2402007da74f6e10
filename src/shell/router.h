#pragma once

#include "app/application.h"
#include "platform/shell.h"

namespace odb::shell {

// Hands one call to its command; false for a name the registry does not
// hold, which the shell rejects with its not-found reply. Never fails
// otherwise.
bool invoke_router(app::Application& app, platform::Invocation call);

}  // namespace odb::shell
