// Where the core tables' transactions clear the terminal tables. Device and
// account deletion call these inside their own transaction, on its Exec, so
// the terminal rows go in the same commit as the core rows; the first
// failing statement fails the caller, which rolls everything back.
//
// The device-terminal tables have no foreign keys: these explicit deletes
// are what removes their rows. The server-terminal bindings are cleared by
// their family's statements (terminal_bindings.cpp).
#pragma once

#include <array>
#include <string_view>

#include "internal/base/context.h"
#include "internal/store/frame.h"

namespace store {

// The device-keyed device-terminal tables, in the order device deletion
// clears them. The devices of a deleted account skip devterm_peer_plan:
// the follow-up plan recompute finds those plans by owner and removes them.
inline constexpr std::array<std::string_view, 10> kDevTermDeviceTables = {
    "devterm_relay_choice", "devterm_relay_leases", "devterm_device_settings", "devterm_status",
    "devterm_peer_plan",    "devterm_relay_hosts",  "devterm_slot_remarks",    "termgw_host_adopt",
    "devterm_share_grants", "devterm_slot_relays"};
inline constexpr std::string_view kDevTermPlanTable = "devterm_peer_plan";
// The tables keyed by (device, viewer), in the order they are cleared.
inline constexpr std::array<std::string_view, 4> kDevTermViewerTables = {
    "devterm_relay_choice", "devterm_relay_leases", "devterm_slot_remarks", "devterm_slot_relays"};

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
