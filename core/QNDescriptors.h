// The descriptor helpers and the readiness wait live in the system-call seam;
// this name is kept for the code that has not moved to it yet.
#pragma once

#include "QNSysCalls.h"

namespace QNDescriptors = QNSysCalls;
