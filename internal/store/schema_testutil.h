// The gateway schema as the catalogue must show it after one opening of an
// empty database, written out by hand (not derived from the row-type
// declarations) so that the schema tests compare two independent sources.
//
// Columns: "name type [= default]" separated by ";", in column order, after
// the common header (id, created_at, updated_at, deleted_at) where `header`.
// Indexes: "ix col" is a plain index idx_<table>_<col>; "ux col" a unique one;
// "ix name(a,b)" / "ux name(a,b)" are named indexes on those columns; a
// trailing "where ..." is the partial predicate as the server prints it.
#pragma once

namespace store::testutil {

// Each entry holds plain pointers to string literals, which lets the array below be constexpr and
// leaves nothing to own or free. The two lists stay in a small text notation, so whoever reads an
// entry has to split the strings by the rules at the top of the file.
struct TableSpec {
  // The full table name as the catalogue shows it. It also goes into the names of the unnamed
  // indexes: "ix owner" in the velmorax_task entry stands for idx_velmorax_task_owner.
  const char* table;
  // When true, the four common columns come before the ones in `columns` and must not be repeated
  // there. The one entry with false is velmorax_schema_migration, which therefore lists its own
  // id, a bigserial, and has none of the three common time columns.
  bool header;
  // Order counts, so a new column belongs at the position where the table has it. Text defaults
  // keep their SQL quotes and numbers stand bare, as in "plan varchar(32) = 'free'" and
  // "credit_balance_micro bigint = 0". Long lists are split into adjacent literals that the
  // compiler joins without a separator, so each piece before the last must end in "; ". Without
  // it, "wechat_openid varchar(64)" and "active_tenant_id varchar(64)" would run together into one
  // entry.
  const char* columns;
  // An empty string means that no index is listed for the table, as for velmorax_credit_pack. A
  // column may occur in several entries: tenant_id of velmorax_tenant_member has a plain index and
  // is also the first column of idx_tenant_user. The order inside the parentheses is the order of
  // the index columns. Predicates carry the casts and parentheses that Postgres adds when it
  // prints an expression, so a shorter form with the same meaning would not be the same text.
  const char* indexes;
};

// A change to a row type's columns or indexes has to be made here by hand as well. The partial
// unique indexes leave some rows free to repeat: any number of users may have an empty
// wechat_openid, since such rows fall outside idx_user_wechat_openid. In velmorax_credit_ledger
// two 'grant' rows with ref "r1" collide, but a 'grant' and an 'adjust' row with "r1" do not, as
// each kind has its own index, and rows with an empty ref are not checked at all.
inline constexpr TableSpec kExpectedSchema[] = {
    {"velmorax_user", true,
     "email varchar(255); name varchar(64); password_hash varchar(255); wechat_openid varchar(64); "
     "active_tenant_id varchar(64); active_space_id varchar(64)",
     "ux email; ux idx_user_wechat_openid(wechat_openid) where ((wechat_openid)::text <> ''::text)"},
    {"velmorax_task", true,
     "tenant_id varchar(64); owner varchar(64); task_id varchar(64); graph jsonb; status varchar(32); "
     "detail text; output text; trace text",
     "ix tenant_id; ix owner; ux task_id"},
    {"velmorax_eval", true,
     "tenant_id varchar(64); owner varchar(64); task_id varchar(64); overall numeric; rule numeric; "
     "llm numeric; faithful numeric; level varchar(16); flags text; reason text; sources bigint; "
     "corrected boolean",
     "ix tenant_id; ix owner; ux task_id"},
    {"velmorax_model", true,
     "kind varchar(16); provider varchar(32); base_url varchar(255); api_key varchar(255); "
     "model varchar(64); active boolean",
     "ix kind"},
    {"velmorax_kb", true,
     "tenant_id varchar(64); space_id varchar(64); owner varchar(64); name varchar(64); kind varchar(16)",
     "ix tenant_id; ix space_id; ix owner"},
    {"velmorax_doc", true,
     "tenant_id varchar(64); space_id varchar(64); owner varchar(64); kb varchar(64); name varchar(160); "
     "ext varchar(16); size bigint; preview varchar(600); content text; object_key varchar(160)",
     "ix tenant_id; ix space_id; ix owner; ix kb"},
    {"velmorax_agent", true,
     "tenant_id varchar(64); space_id varchar(64); owner varchar(64); name varchar(128); graph text",
     "ix tenant_id; ix space_id; ix owner"},
    {"velmorax_doc_link", true,
     "tenant_id varchar(64); space_id varchar(64); owner varchar(64); kb varchar(64); from_id varchar(24); "
     "to_id varchar(24); to_name varchar(160)",
     "ix tenant_id; ix owner; ix to_id; ix idx_link_sf(space_id,kb,from_id)"},
    {"velmorax_pricing", true,
     "model_id varchar(24); input_per_1k numeric; output_per_1k numeric; currency varchar(8); "
     "credit_weight numeric",
     "ux model_id"},
    {"velmorax_prompt", true, "key varchar(64); version bigint; content text; active boolean; note varchar(200)",
     "ix key; ix active; ux idx_prompt_kv(key,version)"},
    {"velmorax_audit_log", true,
     "actor varchar(64); action varchar(8); route varchar(128); path varchar(256); status bigint; "
     "ip varchar(64); detail text",
     "ix actor"},
    {"velmorax_guardrail_event", true,
     "actor varchar(64); kind varchar(16); reason varchar(256); signals text; method varchar(8); "
     "path varchar(256); ip varchar(64)",
     "ix actor; ix kind"},
    {"velmorax_tenant", true,
     "name varchar(128); slug varchar(64); plan varchar(32) = 'free'; status varchar(16) = 'active'; "
     "credit_balance_micro bigint = 0; shared_billing boolean",
     "ux slug"},
    {"velmorax_tenant_member", true,
     "tenant_id varchar(64); user_id varchar(64); role varchar(16); status varchar(16) = 'active'",
     "ix tenant_id; ix user_id; ux idx_tenant_user(tenant_id,user_id)"},
    {"velmorax_tenant_invite", true,
     "tenant_id varchar(64); token varchar(64); role varchar(16); inviter_id varchar(64); "
     "qr_image varchar(255); expires_at timestamptz; max_uses bigint = 0; used_count bigint = 0; "
     "status varchar(16) = 'active'",
     "ix tenant_id; ux token; ix expires_at"},
    {"velmorax_space", true,
     "tenant_id varchar(64); name varchar(128); kind varchar(16); creator varchar(64); archived boolean",
     "ix tenant_id; ix kind; ix creator"},
    {"velmorax_space_member", true, "space_id varchar(64); user_id varchar(64); role varchar(16); status varchar(16)",
     "ix space_id; ix user_id; ux idx_space_user(space_id,user_id)"},
    {"velmorax_usage_event", true,
     "tenant_id varchar(64); owner varchar(64); task_id varchar(64); model varchar(64); prompt_tok bigint; "
     "comp_tok bigint; total_tok bigint; credits_micro bigint; cost_micros bigint; currency varchar(8); "
     "exceeded boolean; ts bigint",
     "ix tenant_id; ix owner; ux task_id"},
    {"velmorax_credit_ledger", true,
     "tenant_id varchar(64); kind varchar(16); credits_micro bigint; ref varchar(64); memo varchar(255)",
     "ix tenant_id; ix ref; "
     "ux idx_ledger_grant_ref(kind,ref) where (((kind)::text = 'grant'::text) AND ((ref)::text <> ''::text)); "
     "ux idx_ledger_refund_ref(kind,ref) where (((kind)::text = 'adjust'::text) AND ((ref)::text <> ''::text))"},
    {"velmorax_usage_rollup", true,
     "tenant_id varchar(64); day varchar(8); total_tok bigint; credits_micro bigint; cost_micros bigint; "
     "task_count bigint; currency varchar(8)",
     "ux idx_rollup_td(tenant_id,day)"},
    {"velmorax_setting", true, "key varchar(64); value text", "ux key"},
    {"velmorax_credit_pack", true,
     "name varchar(64); credits_micro bigint; price_fen bigint; active boolean; sort bigint", ""},
    {"velmorax_payment_order", true,
     "tenant_id varchar(64); user_id varchar(64); pack_id varchar(24); kind varchar(16) = 'pack'; "
     "plan_id varchar(24); amount_fen bigint; credits_micro bigint; channel varchar(16); status varchar(16); "
     "channel_txn varchar(128); paid_at timestamptz",
     "ix tenant_id; ix user_id; ix channel; ix status"},
    {"velmorax_redeem_code", true,
     "code varchar(32); credits_micro bigint; status varchar(16); used_tenant varchar(64); "
     "used_by varchar(64); used_at timestamptz; memo varchar(255)",
     "ux code; ix status"},
    {"velmorax_sub_plan", true,
     "name varchar(64); price_fen bigint; duration_days bigint; refill_credits_micro bigint; "
     "refill_interval_days bigint; active boolean; sort bigint",
     ""},
    {"velmorax_subscription", true,
     "tenant_id varchar(64); plan_id varchar(24); order_id varchar(24); status varchar(16); "
     "started_at timestamptz; expires_at timestamptz; refill_seq bigint; last_refill_at timestamptz",
     "ix tenant_id; ix plan_id; ix status; ix expires_at"},
    {"velmorax_schema_migration", false, "id bigserial; name varchar(128); applied_at timestamptz", ""},
};

}  // namespace store::testutil
