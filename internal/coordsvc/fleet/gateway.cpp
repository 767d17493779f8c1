// Application gateway services: creation, switching on and off, edits,
// deletion and the member list.
#include "internal/coordsvc/fleet/gateway.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

// Create and Edit use this to tell a taken subdomain, reported as "duplicate", from other store
// failures, reported as internal. The decision rests on the message alone, ignoring case: "UNIQUE
// constraint failed: x" matches, "disk I/O error" does not. Rewording the store's errors can
// therefore change what callers see.
bool isUniqueViolation(const base::Error& err) {
  std::string text = err.Text();
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can give for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("unique") != std::string::npos;
}

base::Result<GatewayService> Gateway::Create(const base::Context& ctx, const rbac::Subject&,
                                             const GatewayServiceInput& in) {
  TRY(s_.requireWritable());
  // One clock reading fills both CreatedAt and UpdatedAt, so a fresh row has them equal.
  const base::Time now = s_.now();
  auto id = newRequestID("gws_");
  if (!id) return base::Fail(internalErr("创建失败", id.error()));
  GatewayService row{.ID = *id,
                     .AccountID = in.AccountID,
                     .Subdomain = in.Subdomain,
                     .DeviceID = in.DeviceID,
                     .Port = in.Port,
                     .Scheme = in.Scheme,
                     .AuthMode = in.AuthMode,
                     .Enabled = false,
                     .CreatedAt = now,
                     .UpdatedAt = now};
  // The insert itself finds out whether the subdomain is taken. A lookup beforehand would leave a
  // gap in which another caller could claim the name.
  if (auto ok = s_.store().CreateGatewayService(ctx, row); !ok) {
    if (isUniqueViolation(ok.error())) return base::Fail(Wrap("duplicate", "该子域名已被占用", ok.error()));
    return base::Fail(internalErr("创建失败", ok.error()));
  }
  s_.dirty(EffectsOf(OpGatewayCreate));
  return row;
}

// The new state comes from svc as the caller loaded it, not from a fresh read, so the store writes
// below carry conditions that catch a row changed since.
base::Result<bool> Gateway::Toggle(const base::Context& ctx, const rbac::Subject& who, const GatewayService& svc,
                                   bool deviceOwner) {
  TRY(s_.requireWritable());
  // Past this line deviceOwner implies svc.Enabled, so the disabling write and the returned
  // !svc.Enabled agree on false.
  if (deviceOwner && !svc.Enabled) return base::Fail(ErrGatewayServiceNotFound);
  if (svc.AuthMode == "passthrough" && !svc.Enabled && !who.IsOwner) {
    return base::Fail(NewError("forbidden", "只有 owner 可启用 passthrough(无鉴权)服务"));
  }
  const base::Time now = s_.now();
  // The passthrough test above judged the loaded mode, so the write is tied to that same mode.
  // Without the tie, a non-owner holding a stale "members" row could switch on a service that has
  // since become passthrough. The device owner's write is tied to the device id instead.
  auto ok = deviceOwner ? s_.store().DisableGatewayServiceIfDevice(ctx, svc.ID, svc.DeviceID, now)
                        : s_.store().SetGatewayServiceEnabledIfAuthMode(ctx, svc.ID, !svc.Enabled, svc.AuthMode, now);
  if (!ok) {
    if (IsNotFound(ok.error())) return base::Fail(ErrGatewayToggleRaced);
    return base::Fail(internalErr("更新失败", ok.error()));
  }
  s_.dirty(EffectsOf(OpGatewayToggle));
  return !svc.Enabled;
}

base::Result<void> Gateway::Edit(const base::Context& ctx, const rbac::Subject&, const GatewayService& svc,
                                 const GatewayServiceInput& in) {
  TRY(s_.requireWritable());
  auto ok = s_.store().UpdateGatewayService(ctx, svc.ID, in.Subdomain, in.DeviceID, in.Port, in.Scheme, in.AuthMode,
                                            s_.now());
  if (!ok) {
    if (IsNotFound(ok.error())) return base::Fail(ErrGatewayServiceNotFound);
    if (isUniqueViolation(ok.error())) return base::Fail(Wrap("duplicate", "该子域名已被占用", ok.error()));
    return base::Fail(internalErr("更新失败", ok.error()));
  }
  s_.dirty(EffectsOf(OpGatewayEdit));
  return {};
}

base::Result<void> Gateway::Delete(const base::Context& ctx, const rbac::Subject&, const GatewayService& svc,
                                   bool deviceOwner) {
  TRY(s_.requireWritable());
  auto ok = deviceOwner ? s_.store().DeleteGatewayServiceIfDevice(ctx, svc.ID, svc.DeviceID)
                        : s_.store().DeleteGatewayService(ctx, svc.ID);
  if (!ok) {
    if (IsNotFound(ok.error())) return base::Fail(ErrGatewayServiceNotFound);
    return base::Fail(internalErr("删除失败", ok.error()));
  }
  s_.dirty(EffectsOf(OpGatewayDelete));
  return {};
}

base::Result<void> Gateway::SetMembers(const base::Context& ctx, const rbac::Subject&, const GatewayService& svc,
                                       const std::vector<std::string>& accountIDs) {
  TRY(s_.requireWritable());
  std::vector<std::string> members;
  std::set<std::string_view> seen;
  for (const auto& id : accountIDs) {
    // The owner test runs first, so the owning account never enters seen. With owner acct_a, the
    // list c, b, c, a leaves c, b. The views in seen point into accountIDs, which outlives the
    // set.
    if (id == svc.AccountID || !seen.insert(id).second) continue;
    members.push_back(id);
  }
  if (auto ok = s_.store().SetGatewayServiceMembers(ctx, svc.ID, members); !ok) {
    return base::Fail(internalErr("保存成员失败", ok.error()));
  }
  s_.dirty(EffectsOf(OpGatewaySetMembers));
  return {};
}

}  // namespace coordsvc
