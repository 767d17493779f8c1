// Per device and viewer account: the preset command the viewer's server
// terminals of the device start with (and whether it is on), and the labels
// the viewer gave terminal slots of the device on one terminal gateway
// host. The viewer is the owner or a grantee; a grantee's rows never
// overwrite the owner's. Both tables lose their rows with the device (the
// foreign key cascades). Times are RFC 3339 with a trimmed fraction.
//
// A standby copy older than these tables or columns fails here like any
// other error; the terminals read model turns that into no preset and no
// notes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct DeviceTerminalPreset {
  std::string Preset;
  bool Enabled = false;
};

struct DeviceTerminalPresetRead {
  std::string Preset;
  bool Enabled = false;
  bool Found = false;
};

class TerminalPresetOps : protected Family {
 public:
  // Not found is no error: an empty, switched-off preset.
  base::Result<DeviceTerminalPresetRead> GetDeviceTerminalPreset(const base::Context& ctx, std::string_view deviceID,
                                                                 std::string_view viewerAccountID);
  // Replaces the text and the switch; switching off keeps the text.
  base::Result<void> SetDeviceTerminalPreset(const base::Context& ctx, std::string_view deviceID,
                                             std::string_view viewerAccountID, std::string_view preset, bool enabled,
                                             base::Time now);
  // The viewer's presets by device id.
  base::Result<std::unordered_map<std::string, DeviceTerminalPreset>> ListDeviceTerminalPresets(
      const base::Context& ctx, std::string_view viewerAccountID);
  // The notes of exactly this host id, by slot.
  base::Result<std::map<std::int64_t, std::string>> GetDeviceTerminalSlotNotes(const base::Context& ctx,
                                                                               std::string_view hostID,
                                                                               std::string_view deviceID,
                                                                               std::string_view viewerAccountID);
  // Upserts a non-empty note (keeping host_legacy), deletes on an empty one.
  base::Result<void> SetDeviceTerminalSlotNote(const base::Context& ctx, std::string_view hostID,
                                               std::string_view deviceID, std::string_view viewerAccountID,
                                               std::int64_t slot, std::string_view note, base::Time now);

 protected:
  ~TerminalPresetOps() = default;
};

}  // namespace store
