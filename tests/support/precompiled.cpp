// The translation unit the tests' precompiled header is built for.
#include "support/precompiled.h"
