// The forwarded slot note's body as the primary reads it.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/webui/terminals/slot_notes.h"

namespace webui {

// The body read strictly: a JSON object of the forwarded edit's keys (any
// may be missing), no other key.
base::Result<peerNoteRequestBody> decodePeerNoteBody(std::string_view text);

}  // namespace webui
