// The allocator seeded from a real store: device rows (revoked ones
// included) and the reclaimable pool are taken; a reclaimed pool address
// comes back once released.
#include <gtest/gtest.h>

#include "internal/iputil/allocator.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace iputil {
namespace {

TEST(AllocatorFromStore, SeedsFromDevicesAndThePool) {
  store::testing::TempDir dir;
  auto s = store::Open(dir.File("coord.db"), false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto& st = **s;
  const auto ctx = base::Context::Background();
  store::testing::Script(st,
                         "INSERT INTO accounts (id, email, password_hash, created_at) "
                         "VALUES ('acct', 'a@example.com', 'x', '2026-01-01T00:00:00Z')");
  int n = 0;
  for (const char* vip : {"10.168.0.1", "10.168.0.2", "10.168.0.4"}) {
    protocol::Device d;
    d.ID = "d" + std::to_string(++n);
    d.AccountID = "acct";
    d.Hostname = d.ID;
    d.OS = "linux";
    d.PublicKey = "pk-" + d.ID;
    d.VirtualIP = vip;
    d.CreatedAt = base::Time::Now();
    ASSERT_TRUE(st.CreateDevice(ctx, d).has_value());
  }
  store::testing::Script(st, "UPDATE devices SET revoked_at = '2026-05-19T09:00:00Z' WHERE id = 'd2'");
  ASSERT_TRUE(st.AddReclaimableVIP(ctx, "10.168.0.3", "", "gone", "device-removed").has_value());

  auto a = NewAllocator(ctx, st, "10.168.0.0/16");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ((*a)->PeekFree(2), (std::vector<std::string>{"10.168.0.5", "10.168.0.6"}));

  // Confirming the reclaim: the pool row goes, the address is released.
  ASSERT_TRUE(st.DeleteReclaimableVIP(ctx, "10.168.0.3").value_or(false));
  ASSERT_TRUE((*a)->Release("10.168.0.3").has_value());
  EXPECT_EQ((*a)->Allocate().value_or(""), "10.168.0.3");
  (void)st.Close();
}

}  // namespace
}  // namespace iputil
