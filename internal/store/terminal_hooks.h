// Where the core tables' transactions clear the terminal tables. Device and
// account deletion call these inside their own transaction, on its Exec, so
// the terminal rows go in the same commit as the core rows.
//
// The terminal tables are not part of the schema yet: until their family
// lands (with its migrations), there are no such rows and every clean-up
// below succeeds without touching the database. The terminal family
// replaces the bodies in terminal_hooks.cpp; the call sites stay as they are.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/store/frame.h"

namespace store {

// Every device_terminal_host row of the device, for every viewer.
base::Result<void> deleteTerminalHostRowsForDevice(const base::Context& ctx, Exec& tx, std::string_view deviceID);
// The device's rows of the device-keyed device-terminal tables.
base::Result<void> deleteDevTermRowsForDevice(const base::Context& ctx, Exec& tx, std::string_view deviceID);
// The rows of every device of the account in the device-keyed
// device-terminal tables (run while the account's device rows still exist).
base::Result<void> deleteDevTermRowsForAccountDevices(const base::Context& ctx, Exec& tx, std::string_view accountID);
// The account's account_terminal_connect row.
base::Result<void> deleteTerminalConnectForAccount(const base::Context& ctx, Exec& tx, std::string_view accountID);
// Every device_terminal_host row whose viewer is the account.
base::Result<void> deleteTerminalHostRowsForViewer(const base::Context& ctx, Exec& tx, std::string_view accountID);
// The account's rows as viewer (and its share grants as grantee).
base::Result<void> deleteDevTermRowsForViewer(const base::Context& ctx, Exec& tx, std::string_view accountID);

// Runs a counting query with the address as its one parameter; held when
// the count is above 0. Failure: "probe vip <ip> across tables: <cause>".
base::Result<bool> vipHeld(const base::Context& ctx, Exec& db, std::string_view countQuery, std::string_view vip);

}  // namespace store
