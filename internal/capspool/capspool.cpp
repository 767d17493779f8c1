// The member capability pool: reading and checking the stored JSON, its
// canonical order, the default pool and saving a new one.
#include "internal/capspool/capspool.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/rbac/rbac.h"

namespace capspool {

const base::Error ErrPoolCorrupt("capspool: stored pool is corrupt");
const base::Error ErrDomainMismatch("capspool: 校验域(rbac.IsKnownGrantable)与输出域(canonicalOrder)分家");

namespace {

constexpr std::string_view kCapsBanned = "account.caps@global";
constexpr std::string_view kManageBanned = "account.manage@global";

// Puts the detail after the sentinel's text and keeps ErrPoolCorrupt as the cause, so callers can
// match it with base::Is whatever the detail says.
base::Error corrupt(std::string_view what) {
  return base::Error::WithCause(fmt::format("{}: {}", ErrPoolCorrupt.Text(), what), ErrPoolCorrupt);
}

// The order the pool is written in: the whole catalog.
const std::vector<std::string>& canonicalOrder() {
  // Built on the first call and shared by later ones.
  static const std::vector<std::string> order = rbac::AllCapsInCatalogOrder();
  return order;
}

}  // namespace

std::vector<std::string> Default() { return rbac::MemberCaps(); }

bool Banned(std::string_view cap) { return cap == kCapsBanned || cap == kManageBanned; }

std::string BanReason(std::string_view cap) {
  if (cap == kCapsBanned) {
    return "放进池会形成互授环路:两个普通用户可以互相授权,把「池 ∩ 逐个勾」塌成「池」";
  }
  if (cap == kManageBanned) {
    return "放进池等于让普通用户能建号 / 删号 / 重置任一成员密码,新账号自动套池全集";
  }
  return "";
}

base::Result<std::vector<std::string>> Get(const base::Context& ctx, SettingsStore& s) {
  TRY_ASSIGN(stored, s.GetSetting(ctx, SettingKey));
  // Only a missing setting means the default; a stored [] is a valid empty pool and stays empty.
  if (!stored) return Default();
  const std::string_view text = base::TrimSpace(*stored);
  if (text.empty()) return base::Fail(corrupt("值为空串"));
  // Checked ahead of decoding, so null or an object gets this message and not the decoder's.
  // front() needs the empty check above.
  if (text.front() != '[') return base::Fail(corrupt("顶层不是 JSON 数组（空池的合法写法是 []）"));
  std::vector<std::string> pool;
  if (auto r = base::json::Decode(text, &pool); !r) return base::Fail(corrupt(r.error().Text()));
  // The first bad entry decides the error, and one is enough to refuse the whole pool.
  for (const auto& cap : pool) {
    if (!rbac::IsKnownGrantable(cap)) return base::Fail(corrupt(fmt::format("未知能力 {}", base::Quote(cap))));
    if (Banned(cap)) return base::Fail(corrupt(fmt::format("{} 不允许进池", base::Quote(cap))));
  }
  return pool;
}

base::Result<void> Set(const base::Context& ctx, SettingsStore& s, const std::vector<std::string>& caps,
                       base::Time at) {
  // Holds each capability once, trimmed, so its size can be compared with the output's below.
  std::set<std::string, std::less<>> accepted;
  for (const auto& entry : caps) {
    const std::string_view cap = base::TrimSpace(entry);
    // Blank entries are skipped, not refused: a list of blanks alone clears the pool to [].
    if (cap.empty()) continue;
    if (!rbac::IsKnownGrantable(cap)) return base::Fail(fmt::format("capspool: {} 不是可授予的能力", base::Quote(cap)));
    if (Banned(cap)) return base::Fail(fmt::format("capspool: {} 永不进池(见 spec §7)", base::Quote(cap)));
    accepted.emplace(cap);
  }
  std::vector<std::string> out;
  // Walks the catalog, not the set, whose order is alphabetical: device.view@all would come before
  // device.view@self there, though the catalog has it later.
  for (const auto& cap : canonicalOrder()) {
    if (accepted.contains(cap)) out.push_back(cap);
  }
  // An accepted capability absent from the catalog order never reaches out. With 3 accepted and 2
  // placed, the write is refused before the store is touched.
  if (out.size() < accepted.size()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}:{} 项通过校验、按目录序只写得出 {} 项,差额会被静默丢掉 —— 拒绝写入", ErrDomainMismatch.Text(),
                    accepted.size(), out.size()),
        ErrDomainMismatch));
  }
  auto encoded = base::json::Encode(out);
  if (!encoded) return base::Fail(base::Wrap(encoded.error(), "capspool: marshal"));
  return s.SetSetting(ctx, SettingKey, *encoded, at);
}

}  // namespace capspool
