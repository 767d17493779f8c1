// The shares page's records: the shares an account sent and received, the
// gateway services others published on its devices, and the
// device-terminal controls embedded in the invite form and the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

// ---- Device-terminal controls (filled by the device-terminal share
// builders; none until they are installed).

struct shareDTUserOption {
  std::string Value;
  std::string Label;
  bool Selected = false;
  bool Default = false;  // the device's current default user
  bool Disabled = false;
  std::string BoundTo;         // the e-mail of another share bound to this user
  std::string DedicatedBlock;  // why this user cannot be marked dedicated
};

struct shareDTTTLOption {
  std::string Value;  // "never": unlimited
  std::string Label;
  bool Selected = false;
  bool Disabled = false;
  std::string Title;
};

// The inputs of one grant; Pre and Suf wrap every field name ("devterm_"
// and "." + device id in the invite form, empty on a sent share).
struct shareDTFields {
  std::string Pre;
  std::string Suf;
  std::vector<shareDTUserOption> Users;
  std::vector<shareDTTTLOption> TTLs;
  std::string ListedText;
  bool Truncated = false;
  std::string Note;
  bool Required = false;
};

// One own device in the invite form.
struct shareDTCreateBlock {
  std::string DeviceID;
  std::string DeviceLabel;
  std::string UnreadyText;  // why it cannot be granted now; empty when it can
  shareDTFields Fields;
};

// A sent share's device-terminal part.
struct shareDTOutView {
  bool AccountScope = false;
  bool Granted = false;
  std::optional<shareDTFields> Grant;  // a new grant's inputs
  std::string UnreadyText;
  std::string WidenText;
  std::string RestoreText;
  std::string Summary;
  bool Pending = false;
  bool StateOK = false;
  std::string StateText;
  bool SameDefault = false;
  bool Expired = false;
  std::string ExpiredText;
  std::string RenewTTL;
  std::string RenewText;
  bool Hold = false;
  std::vector<shareDTUserOption> Users;
  std::string CurrentUser;
  std::vector<shareDTTTLOption> TTLs;
  bool Dedicated = false;
  bool DedicatedDisabled = false;
  std::string DedicatedWhy;
  std::int64_t Sessions = 0;
  bool Accepted = false;
};

// A received share's device-terminal part.
struct shareDTInView {
  std::int64_t Rev = 0;
  bool Pending = false;
  std::string Face;  // what accepting grants
  std::string Summary;
  bool Expired = false;
  std::string NoCapText;
};

// ---- The page.

struct shareOwnerView {
  std::string ID;
  std::string GranteeEmail;  // empty when the grantee cannot be read
  std::string DeviceLabel;
  std::string DeviceSub;
  std::string DeviceVIP;
  bool WholeAccount = false;
  std::string StatusLabel;
  bool CanRevoke = false;
  bool CanDismiss = false;
  bool Reinvitable = false;
  std::vector<shareCapView> Caps;
  bool CanEditCaps = false;
  std::optional<shareDTOutView> DevTerm;
};

struct shareGranteeView {
  std::string ID;
  std::string OwnerEmail;
  std::string DeviceLabel;
  std::string DeviceSub;
  std::string DeviceVIP;
  bool WholeAccount = false;
  std::string StatusLabel;
  bool CanAccept = false;
  bool CanDecline = false;
  bool CanLeave = false;
  bool CanDismiss = false;
  std::vector<shareCapView> Caps;
  std::optional<shareDTInView> DevTerm;
};

struct publishedOnMyDeviceView {
  std::string ServiceID;
  std::string Subdomain;
  std::string DeviceLabel;
  std::string Target;  // VIP ":" port
  std::string PublisherEmail;
  bool Enabled = false;
  bool Live = false;
  html::Secret CSRF;
};

// One own device of the invite form's choice.
struct shareDeviceOpt {
  std::string ID;
  std::string Name;  // note, else host name
  std::string VIP;
};

struct sharesData : baseData {
  std::vector<shareOwnerView> Outgoing;
  std::vector<shareGranteeView> Incoming;
  std::vector<shareDeviceOpt> Devices;
  std::string Error;
  std::vector<shareCapView> CreateCaps;
  std::vector<shareDTCreateBlock> CreateDevTerm;
  std::string DevTermLabel;
  std::string DevTermLease;
  std::vector<publishedOnMyDeviceView> PublishedOnMyDevices;
  bool PublishedUnknown = false;
};

void shares(html::Builder& b, const sharesData& d);

}  // namespace webui::templates
