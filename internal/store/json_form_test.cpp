// The API form of the row types that declare JSON names.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/store/credit.h"
#include "internal/store/model.h"
#include "internal/store/subscription.h"

namespace store {
namespace {

// 2024-05-06T07:08:09.5Z
const Time kT0 = Time(std::chrono::milliseconds(1714979289500));
// A day apart, so that a test can tell which of two time fields was written where.
const Time kT1 = kT0 + std::chrono::hours(24);

// The deletion mark, the password hash, the WeChat identifier and the active tenant and space all
// get values, so their absence from the output shows that they are left out even when filled.
TEST(JsonForm, UserWritesHeaderAndUndeclaredNamesButNoSecretsOrDeletion) {
  User u;
  u.ID = "1";
  u.CreatedAt = kT0;
  u.UpdatedAt = kT1;
  u.DeletedAt = kT1;
  u.Email = "a@b.c";
  u.Name = "Ann";
  u.PasswordHash = "hash";
  u.WechatOpenID = "wx";
  u.ActiveTenantID = "t";
  u.ActiveSpaceID = "s";
  // The whole text is compared, which fixes the key order and the time format too: 500 ms is
  // written as .5.
  EXPECT_EQ(orm::toJSON(u).dump(),
            R"({"id":"1","created_at":"2024-05-06T07:08:09.5Z","updated_at":"2024-05-07T07:08:09.5Z",)"
            R"("Email":"a@b.c","Name":"Ann"})");
}

TEST(JsonForm, OptionalTimesAreNullWhenAbsent) {
  RedeemCode c;
  c.ID = "2";
  c.CreatedAt = c.UpdatedAt = kT0;
  c.Code = "CODE";
  c.CreditsMicro = 5000000;
  c.Status = "unused";
  EXPECT_EQ(orm::toJSON(c).dump(),
            R"({"id":"2","created_at":"2024-05-06T07:08:09.5Z","updated_at":"2024-05-06T07:08:09.5Z",)"
            R"("code":"CODE","credits_micro":5000000,"status":"unused","used_tenant":"","used_by":"",)"
            R"("used_at":null,"memo":""})");

  Subscription s;
  s.ID = "3";
  s.CreatedAt = s.UpdatedAt = kT0;
  s.TenantID = "t1";
  s.StartedAt = kT0;
  s.ExpiresAt = kT1;
  s.RefillSeq = 2;
  // An absent time keeps its key with a null value, while unset strings such as plan_id come out
  // as "".
  EXPECT_EQ(orm::toJSON(s)["last_refill_at"], nullptr);
  s.LastRefillAt = kT1;
  EXPECT_EQ(orm::toJSON(s).dump(),
            R"({"id":"3","created_at":"2024-05-06T07:08:09.5Z","updated_at":"2024-05-06T07:08:09.5Z",)"
            R"("tenant_id":"t1","plan_id":"","order_id":"","status":"",)"
            R"("started_at":"2024-05-06T07:08:09.5Z","expires_at":"2024-05-07T07:08:09.5Z","refill_seq":2,)"
            R"("last_refill_at":"2024-05-07T07:08:09.5Z"})");
}

}  // namespace
}  // namespace store
