// The service layer as its callers outside it see it: the locator
// (core/locator.h) with the declarations of every sub-service it holds.
// Sources inside the layer include core/locator.h and the sub-services they
// call instead.
#pragma once

#include "internal/coordsvc/core/accounts.h"
#include "internal/coordsvc/core/authkeys.h"
#include "internal/coordsvc/core/devices.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/register.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/fleet/control.h"
#include "internal/coordsvc/fleet/gateway.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/coordsvc/fleet/terminal.h"
#include "internal/coordsvc/fleet/upgrades.h"
#include "internal/coordsvc/query/query.h"
