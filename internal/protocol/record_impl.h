// Short forms for the bodies of writeJSON and readJSON, which list a
// record's keys in order. Only for the .cpp files of this package.
#pragma once

#include "internal/base/json.h"

// Always written.
#define W(key, field) j.Key(key).Value(r.field)
// Omitted when empty.
#define OE(key, field) j.KeyOmitEmpty(key, r.field)
// Decoded when present.
#define RD(key, field) TRY(base::json::Get(o, key, &r->field))
