// What the core tells the other entry points: the version text.
#pragma once

namespace qc {

extern const char kVersionText[];   // the project's version, "5.0.0.1" (quorlyncap_version.h)

}  // namespace qc
