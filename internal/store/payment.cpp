/*
 * Describes the payment order table to the ORM through a static that is built on the first call
 * and shared afterwards. Unlike the chains in models.cpp, each column declared here also sets its
 * JSON name with json(), so renaming the C++ field leaves that name unchanged.
 */
#include "internal/store/payment.h"

using orm::bigint;
using orm::timestamptz;
using orm::varchar;
using namespace store;

// AmountFen counts whole fen, a hundredth of a yuan, so 19.90 yuan is stored as 1990 with no
// rounding. Kind becomes 'pack' when an insert leaves the column out. PaidAt is optional in C++,
// so an order without a payment time holds no value instead of a zero date. Channel and Status are
// indexed separately.
template <>
const orm::Table& orm::tableOf<PaymentOrder>() {
  static const orm::Table t = orm::table<PaymentOrder>(std::string(PaymentOrder::TableName()))
                                  .withBase()
                                  .col("TenantID", &PaymentOrder::TenantID, varchar(64))
                                  .index()
                                  .json("tenant_id")
                                  .col("UserID", &PaymentOrder::UserID, varchar(64))
                                  .index()
                                  .json("user_id")
                                  .col("PackID", &PaymentOrder::PackID, varchar(24))
                                  .json("pack_id")
                                  .col("Kind", &PaymentOrder::Kind, varchar(16))
                                  .def("'pack'")
                                  .json("kind")
                                  .col("PlanID", &PaymentOrder::PlanID, varchar(24))
                                  .json("plan_id")
                                  .col("AmountFen", &PaymentOrder::AmountFen, bigint())
                                  .json("amount_fen")
                                  .col("CreditsMicro", &PaymentOrder::CreditsMicro, bigint())
                                  .json("credits_micro")
                                  .col("Channel", &PaymentOrder::Channel, varchar(16))
                                  .index()
                                  .json("channel")
                                  .col("Status", &PaymentOrder::Status, varchar(16))
                                  .index()
                                  .json("status")
                                  .col("ChannelTxn", &PaymentOrder::ChannelTxn, varchar(128))
                                  .json("channel_txn")
                                  .col("PaidAt", &PaymentOrder::PaidAt, timestamptz())
                                  .json("paid_at");
  return t;
}
