// The translation unit the program's precompiled header is built for.
#include "precompiled.h"
