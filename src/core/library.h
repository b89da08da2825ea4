// What the core tells the other entry points: the version text.
#pragma once

namespace qc {

extern const char kVersionText[];   // "5.0.0.1"

}  // namespace qc
