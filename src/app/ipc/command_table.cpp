/*
 * Holds the command table as compile-time data: one row per command name, with its kind, whether
 * it takes the application handle, the managed state it names and its keyed arguments.
 * find_command locates a row by binary search, which depends on the rows being sorted by name; a
 * static_assert checks that order during the build. extract_args then walks the row's argument
 * list in declared order, and the CommandArgs getters search the same list by key and kind. A
 * change to a key, kind or order here therefore has to be matched in the command's body and in the
 * page.
 */
#include "app/ipc/command_table.hpp"

#include <algorithm>

namespace app::ipc {
namespace command_table_detail {

// The short names keep the table rows readable. app_quit is a row of this kind, and its body is
// registered with register_sync.
constexpr CommandKind kSync = CommandKind::Sync;
// Used by four rows: blob_cached, llm_model_set_key, recover and unlock.
constexpr CommandKind kInline = CommandKind::Inline;
// llm_chat_stream and llm_chat_cancel are rows of this kind; their bodies are coroutines handed to
// register_async.
constexpr CommandKind kAsync = CommandKind::Async;
constexpr ManagedState kNone = ManagedState::None;
constexpr ManagedState kAppState = ManagedState::AppState;
// Named by app_quit and the five tray_ rows. When its lookup finds no tray, app_quit answers with
// state_not_managed_text.
constexpr ManagedState kTray = ManagedState::Tray;
// A required string. Extraction applies no rule to its content, so a body that needs a non-empty
// or well-formed value checks that itself.
constexpr ArgKind kText = ArgKind::Text;
// Absent and null both arrive as std::nullopt, so a body cannot tell "left out" from "cleared"
// through opt_text.
constexpr ArgKind kOptText = ArgKind::OptText;
// A required list of strings: a caller with no entries sends [], because leaving the key out is an
// error.
constexpr ArgKind kTextList = ArgKind::TextList;
constexpr ArgKind kBool = ArgKind::Bool;
// Has three outcomes: true, false and not given. opt_flag reports the last as std::nullopt, and
// the body chooses what it means.
constexpr ArgKind kOptBool = ArgKind::OptBool;
// Limited to the range of std::uint32_t, 0 to 4294967295.
constexpr ArgKind kU32 = ArgKind::U32;
// Admits negative numbers, so a body for which they make no sense has to refuse them.
constexpr ArgKind kI64 = ArgKind::I64;
// Takes a JSON number; use the GramId kind where the page sends the digits as text.
constexpr ArgKind kU64 = ArgKind::U64;
// Takes a non-negative integer or a string of decimal digits. A JavaScript number is exact only up
// to 9007199254740991, so a larger value has to travel as a string to arrive unchanged.
constexpr ArgKind kGramId = ArgKind::GramId;
// The key must be present, but its value may be any JSON. This is the one required kind for which
// an explicit null passes.
constexpr ArgKind kValue = ArgKind::Value;
// Extraction refuses only an absent or null record. Its fields are decoded by the command's body,
// and the third entry of the ArgSpec supplies the type named in the null error.
constexpr ArgKind kRecord = ArgKind::Record;
// Passed on unchecked: absent and null both read as null through json, and even a number such as 5
// reaches the body, which must test the shape before it iterates.
constexpr ArgKind kOptList = ArgKind::OptList;

// The keyed arguments of each command that takes any, in the order they are taken.
constexpr ArgSpec kAccountDomainsArgs[] = {{"registry", kText}};
// The order decides which failure the page sees. For {} the error names local although the other
// required keys are absent too, so moving an entry changes the reported text. Only pkarrUrl and
// dnsOrigin may be left out.
constexpr ArgSpec kAccountLoginArgs[] = {
    {"local", kText},         {"domain", kText},      {"password", kText},
    {"user", kText},          {"nickname", kText},    {"registry", kText},
    {"relayUrls", kTextList}, {"pkarrUrl", kOptText}, {"dnsOrigin", kOptText}};
constexpr ArgSpec kAccountPasswdArgs[] = {
    {"local", kText}, {"domain", kText}, {"oldPassword", kText}, {"password", kText}};
// The keys of account_login without user, in another order: when only local and domain are sent,
// this list reports nickname where account_login reports password.
constexpr ArgSpec kAccountRegisterArgs[] = {
    {"local", kText},    {"domain", kText},        {"nickname", kText},    {"password", kText},
    {"registry", kText}, {"relayUrls", kTextList}, {"pkarrUrl", kOptText}, {"dnsOrigin", kOptText}};
// The keys of account_login without nickname. A nickname sent anyway is ignored, not refused,
// because extraction looks only at declared keys.
constexpr ArgSpec kAccountResetArgs[] = {
    {"local", kText},    {"domain", kText},        {"password", kText},    {"user", kText},
    {"registry", kText}, {"relayUrls", kTextList}, {"pkarrUrl", kOptText}, {"dnsOrigin", kOptText}};
constexpr ArgSpec kAccountSuggestArgs[] = {{"q", kText}, {"registry", kText}};
// {"item": null} passes extraction, so the body has to inspect the entry's shape, its url
// included.
constexpr ArgSpec kActbarRegisterArgs[] = {{"item", kValue}};
constexpr ArgSpec kActbarRemoveArgs[] = {{"id", kText}};
// The request travels as one string; an object placed directly in payload is a type error, so
// structured content has to be serialised first.
constexpr ArgSpec kAgentArgs[] = {{"payload", kText}};
constexpr ArgSpec kBlobCachedArgs[] = {{"references", kTextList}};
constexpr ArgSpec kBlobGetArgs[] = {{"reference", kText}, {"homeNode", kText}};
constexpr ArgSpec kBlobPutArgs[] = {{"dataB64", kText}, {"mime", kText}};
// Same keys and kinds as blob_put, but a list of its own, so either command can gain an argument
// without changing the other.
constexpr ArgSpec kBlobPutRefArgs[] = {{"dataB64", kText}, {"mime", kText}};
constexpr ArgSpec kCaptureScreenArgs[] = {{"hide", kBool}};
constexpr ArgSpec kCaptureWindowArgs[] = {{"id", kU32}};
constexpr ArgSpec kCatalogLoadArgs[] = {{"user", kText}};
constexpr ArgSpec kCatalogSaveArgs[] = {{"user", kText}, {"kind", kText}, {"data", kText}};
constexpr ArgSpec kChangeMasterArgs[] = {{"old", kText}, {"new", kText}};
// The seq as the page keeps it, a decimal text (a number is taken too).
constexpr ArgSpec kChannelBackfillArgs[] = {{"channelId", kText}, {"sinceSeq", kGramId}};
constexpr ArgSpec kChannelCreateArgs[] = {{"name", kText}, {"topic", kText}, {"avatar", kText}};
constexpr ArgSpec kChannelPublishArgs[] = {{"channelId", kText}, {"body", kText}};
// Only cover may be left out. A caller that changes just the topic still has to send name and
// avatar.
constexpr ArgSpec kChannelSetMetaArgs[] = {
    {"channelId", kText}, {"name", kText}, {"topic", kText}, {"avatar", kText}, {"cover", kOptText}};
constexpr ArgSpec kChannelSubArgs[] = {{"channelId", kText}, {"name", kText}};
constexpr ArgSpec kChannelUnsubArgs[] = {{"channelId", kText}};
constexpr ArgSpec kChatAppendArgs[] = {{"user", kText}, {"conv", kText}, {"msg", kText}};
constexpr ArgSpec kChatAppendManyArgs[] = {{"user", kText}, {"conv", kText}, {"data", kText}};
constexpr ArgSpec kChatAroundArgs[] = {{"user", kText}, {"conv", kText}, {"id", kText}, {"limit", kU32}};
// Here before is a U32 and is read with u32; chat_settle has a key of the same name that is a U64.
// Using the other getter throws std::logic_error.
constexpr ArgSpec kChatBeforeArgs[] = {{"user", kText}, {"conv", kText}, {"before", kU32}, {"limit", kU32}};
// The two ids differ in kind: id is plain text, while gramId accepts 12 or "12" and gives the
// number 12 for both. status is signed, so a negative value passes extraction.
constexpr ArgSpec kChatMarkArgs[] = {{"user", kText},     {"conv", kText},  {"id", kText},
                                     {"gramId", kGramId}, {"status", kI64}, {"me", kText}};
constexpr ArgSpec kChatOpenArgs[] = {{"user", kText}};
constexpr ArgSpec kChatSettleArgs[] = {{"user", kText}, {"me", kText}, {"before", kU64}};
constexpr ArgSpec kChatSearchArgs[] = {{"user", kText}, {"conv", kText}, {"q", kText}, {"limit", kU32}};
constexpr ArgSpec kChatTailArgs[] = {{"user", kText}, {"conv", kText}, {"limit", kU32}};
constexpr ArgSpec kChatUnreadSaveArgs[] = {{"user", kText}, {"data", kText}};
constexpr ArgSpec kCheckUpdateArgs[] = {{"force", kOptBool}};
// mode is checked only for being a string; which words it may hold is for the body to decide.
constexpr ArgSpec kConnectArgs[] = {{"user", kText},        {"mode", kText},          {"node", kText},
                                    {"displayName", kText}, {"relayUrls", kTextList}, {"pkarrUrl", kOptText},
                                    {"dnsOrigin", kOptText}};
// Unlike account_login, relayUrls is an OptList here: it may be absent, its elements are not
// checked, and the body reads it with json. Calling texts on it would throw. The label "relay
// URLs" is not part of any text extract_args builds.
constexpr ArgSpec kDeviceFreezeArgs[] = {{"local", kText},       {"domain", kText},
                                         {"password", kText},    {"device", kText},
                                         {"registry", kText},    {"relayUrls", kOptList, "relay URLs"},
                                         {"pkarrUrl", kOptText}, {"dnsOrigin", kOptText}};
constexpr ArgSpec kDeviceRenameArgs[] = {{"device", kText}, {"label", kText}};
constexpr ArgSpec kDeviceRevokeArgs[] = {{"device", kText}, {"reason", kText}};
constexpr ArgSpec kDirectoryQueryArgs[] = {{"kindPrefix", kText}};
constexpr ArgSpec kExportBackupArgs[] = {{"password", kText}};
constexpr ArgSpec kGroupAddArgs[] = {{"groupId", kText}, {"target", kText}};
constexpr ArgSpec kGroupCreateArgs[] = {{"name", kText}};
constexpr ArgSpec kGroupDemoteArgs[] = {{"groupId", kText}, {"target", kText}};
constexpr ArgSpec kGroupDissolveArgs[] = {{"groupId", kText}};
constexpr ArgSpec kGroupJoinArgs[] = {{"groupId", kText}};
constexpr ArgSpec kGroupKickArgs[] = {{"groupId", kText}, {"target", kText}};
constexpr ArgSpec kGroupLeaveArgs[] = {{"groupId", kText}};
constexpr ArgSpec kGroupPromoteArgs[] = {{"groupId", kText}, {"target", kText}};
constexpr ArgSpec kGroupRenameArgs[] = {{"groupId", kText}, {"name", kText}};
constexpr ArgSpec kGroupSetMetaArgs[] = {
    {"groupId", kText}, {"name", kText}, {"topic", kText}, {"avatar", kText}};
constexpr ArgSpec kImportBackupArgs[] = {{"blob", kText}, {"password", kText}};
// groupId and channelId are each optional, so extraction lets through a call with both or with
// neither; only ttlSecs is required, and 0 is within its range.
constexpr ArgSpec kInviteCreateArgs[] = {{"groupId", kOptText}, {"channelId", kOptText}, {"ttlSecs", kU64}};
constexpr ArgSpec kInviteParseArgs[] = {{"link", kText}};
constexpr ArgSpec kLlmChatCancelArgs[] = {{"streamId", kText}};
// The "list of " prefix is read by extract_args: with it, a null messages is reported as "expected
// a sequence"; without it, the text would say "struct" followed by the label.
constexpr ArgSpec kLlmChatStreamArgs[] = {
    {"target", kText}, {"messages", kRecord, "list of ChatMessage"}, {"streamId", kText}};
constexpr ArgSpec kLlmGrantSaveArgs[] = {{"providerId", kText}, {"grantB64", kText}};
constexpr ArgSpec kLlmModelDeleteArgs[] = {{"localId", kText}};
// days is signed and has no range check here, so 0 and negative values reach the body.
constexpr ArgSpec kLlmModelIssueGrantArgs[] = {{"localId", kText}, {"audience", kText}, {"days", kI64}};
constexpr ArgSpec kLlmModelOfflineArgs[] = {{"localId", kText}};
constexpr ArgSpec kLlmModelOnlineArgs[] = {{"localId", kText}};
constexpr ArgSpec kLlmModelRuntimeArgs[] = {{"localId", kText}};
constexpr ArgSpec kLlmModelSetKeyArgs[] = {{"localId", kText}, {"apiKey", kText}};
constexpr ArgSpec kLlmModelUpsertArgs[] = {{"share", kRecord, "ModelShare"}};
constexpr ArgSpec kLlmProxyClearStatsArgs[] = {{"providerId", kText}};
constexpr ArgSpec kLlmProxyDetailArgs[] = {{"providerId", kText}};
constexpr ArgSpec kLlmProxyProbeArgs[] = {{"providerId", kText}};
// The record sits under a key that is itself called args, so the page sends {"args": {...}}.
// Sending the record's fields at the top level fails as a missing required key.
constexpr ArgSpec kLlmProxyStartArgs[] = {{"args", kRecord, "ProxyStartArgs"}};
constexpr ArgSpec kLlmProxyStatusArgs[] = {{"providerId", kText}};
constexpr ArgSpec kLlmProxyStopArgs[] = {{"providerId", kText}};
constexpr ArgSpec kLlmProxyUpdateArgs[] = {{"args", kRecord, "ProxyUpdateArgs"}};
constexpr ArgSpec kMediaFileArgs[] = {{"references", kTextList}, {"homeNode", kText}, {"ext", kText}};
constexpr ArgSpec kNameClaimArgs[] = {{"localPart", kText}};
constexpr ArgSpec kNameResolveArgs[] = {{"name", kText}};
constexpr ArgSpec kNameReverseArgs[] = {{"pubkey", kText}};
// The keys of connect without user and displayName. relayUrls is required here as well, even when
// empty.
constexpr ArgSpec kNodeUsersArgs[] = {{"mode", kText},
                                      {"node", kText},
                                      {"relayUrls", kTextList},
                                      {"pkarrUrl", kOptText},
                                      {"dnsOrigin", kOptText}};
constexpr ArgSpec kOpenExternalArgs[] = {{"url", kText}};
constexpr ArgSpec kOpenHttpsArgs[] = {{"url", kText}};
constexpr ArgSpec kOpenPathArgs[] = {{"path", kText}};
constexpr ArgSpec kPairAcceptTicketArgs[] = {{"ticket", kText}};
// An absent admin is std::nullopt and not false; the body has to settle which of the two it stands
// for.
constexpr ArgSpec kPairApproveArgs[] = {{"rid", kText}, {"sas", kText}, {"admin", kOptBool}};
constexpr ArgSpec kPairConfirmArgs[] = {{"sas", kText}};
constexpr ArgSpec kPairRejectArgs[] = {{"rid", kText}};
constexpr ArgSpec kPairRequestArgs[] = {{"local", kText},       {"domain", kText},
                                        {"password", kText},    {"registry", kText},
                                        {"device", kText},      {"relayUrls", kOptList, "relay URLs"},
                                        {"pkarrUrl", kOptText}, {"dnsOrigin", kOptText}};
// The keys of pair_request without password; one sent along is dropped as an undeclared key.
constexpr ArgSpec kPairTicketArgs[] = {{"local", kText},
                                       {"domain", kText},
                                       {"registry", kText},
                                       {"device", kText},
                                       {"relayUrls", kOptList, "relay URLs"},
                                       {"pkarrUrl", kOptText},
                                       {"dnsOrigin", kOptText}};
constexpr ArgSpec kPresenceQueryArgs[] = {{"ids", kTextList}};
constexpr ArgSpec kPresenceSetArgs[] = {{"status", kText}};
constexpr ArgSpec kProfileSaveArgs[] = {{"id", kText}, {"data", kText}};
// readUpToMs has to be a JSON number that fits an unsigned 64-bit integer, so a negative value
// fails during extraction.
constexpr ArgSpec kReadMarkArgs[] = {{"conv", kText}, {"readUpToMs", kU64}};
constexpr ArgSpec kRecoverArgs[] = {{"mnemonic", kText}, {"newPassword", kText}};
constexpr ArgSpec kRecoverSetAsideArgs[] = {{"mnemonic", kText}};
constexpr ArgSpec kRosterAddArgs[] = {
    {"id", kText}, {"kind", kText}, {"name", kText}, {"handle", kText}, {"remark", kText}};
constexpr ArgSpec kRosterRemoveArgs[] = {{"id", kText}};
// Only id is required. A field that is absent or null comes back as std::nullopt, while an empty
// string comes back as a present value, which lets a body treat the two differently.
constexpr ArgSpec kRosterUpdateArgs[] = {
    {"id", kText}, {"name", kOptText}, {"handle", kOptText}, {"remark", kOptText}};
constexpr ArgSpec kSaveMediaArgs[] = {{"references", kTextList}, {"homeNode", kText}, {"filename", kText}};
constexpr ArgSpec kSendGroupArgs[] = {{"groupId", kText}, {"text", kText}, {"localId", kOptText}};
constexpr ArgSpec kSendRichArgs[] = {
    {"target", kText}, {"body", kText}, {"group", kBool}, {"localId", kOptText}};
// images and files may each be left out. Extraction does not look at their rows, so a malformed
// row surfaces only when the body decodes it.
constexpr ArgSpec kSendStreamArgs[] = {{"sessionId", kText},
                                       {"text", kText},
                                       {"channel", kText},
                                       {"images", kOptList, "attachment rows"},
                                       {"files", kOptList, "attachment rows"}};
constexpr ArgSpec kSendToArgs[] = {{"target", kText}, {"text", kText}, {"localId", kOptText}};
constexpr ArgSpec kServerSaveArgs[] = {{"data", kText}};
constexpr ArgSpec kSetupMasterArgs[] = {{"password", kText}};
constexpr ArgSpec kTickerFeedArgs[] = {{"fx", kBool}, {"crypto", kBool}, {"news", kBool}, {"weather", kBool}};
constexpr ArgSpec kTrayNotifyArgs[] = {{"title", kText}, {"body", kText}, {"force", kOptBool}};
// Extraction checks only that patch is there; whether it is an object, and which fields it holds,
// is left to the body.
constexpr ArgSpec kTrayPrefsSetArgs[] = {{"patch", kValue}};
constexpr ArgSpec kTraySyncArgs[] = {{"model", kRecord, "Model"}};
// key is required but value is not: {"key": "a"} and {"key": "a", "value": null} look the same to
// the body, and both differ from an empty string.
constexpr ArgSpec kUiKvSetArgs[] = {{"key", kText}, {"value", kOptText}};
constexpr ArgSpec kUnlockArgs[] = {{"password", kText}};
// Seven of the eight keys are required; only attributes may be left out. A caller that edits one
// field therefore sends the other required ones too.
constexpr ArgSpec kUpdateProfileArgs[] = {{"displayName", kText}, {"bio", kText},
                                          {"statusText", kText},  {"links", kTextList},
                                          {"locale", kText},      {"status", kText},
                                          {"avatar", kText},      {"attributes", kOptList, "attribute rows"}};
constexpr ArgSpec kZelCfgSetArgs[] = {{"cfg", kRecord, "WorkbenchConfig"}};

// Rows with this list accept whatever the page sends: with no declared argument to blame,
// extract_args replaces even unreadable text with null and succeeds.
constexpr std::span<const ArgSpec> kNoArgs{};

// name, kind, takes the application handle, managed state, keyed arguments.
constexpr CommandSpec kCommands[] = {
    {"account_domains", kAsync, false, kNone, kAccountDomainsArgs},
    {"account_login", kAsync, true, kAppState, kAccountLoginArgs},
    {"account_passwd", kAsync, false, kAppState, kAccountPasswdArgs},
    {"account_register", kAsync, true, kAppState, kAccountRegisterArgs},
    {"account_reset", kAsync, true, kAppState, kAccountResetArgs},
    {"account_suggest", kAsync, false, kNone, kAccountSuggestArgs},
    {"actbar_load", kSync, true, kNone, kNoArgs},
    {"actbar_register", kSync, true, kNone, kActbarRegisterArgs},
    {"actbar_remove", kSync, true, kNone, kActbarRemoveArgs},
    {"agent", kAsync, false, kAppState, kAgentArgs},
    {"app_quit", kSync, true, kTray, kNoArgs},
    {"auth_status", kSync, true, kAppState, kNoArgs},
    {"blob_cached", kInline, true, kNone, kBlobCachedArgs},
    {"blob_get", kAsync, true, kAppState, kBlobGetArgs},
    {"blob_put", kAsync, true, kAppState, kBlobPutArgs},
    {"blob_put_ref", kAsync, true, kAppState, kBlobPutRefArgs},
    {"capture_screen", kAsync, true, kNone, kCaptureScreenArgs},
    {"capture_window", kAsync, false, kNone, kCaptureWindowArgs},
    {"catalog_load", kSync, true, kNone, kCatalogLoadArgs},
    {"catalog_save", kSync, true, kNone, kCatalogSaveArgs},
    {"change_master", kSync, true, kNone, kChangeMasterArgs},
    {"channel_backfill", kAsync, false, kAppState, kChannelBackfillArgs},
    {"channel_create", kAsync, false, kAppState, kChannelCreateArgs},
    {"channel_list", kAsync, false, kAppState, kNoArgs},
    {"channel_publish", kAsync, true, kAppState, kChannelPublishArgs},
    {"channel_set_meta", kAsync, false, kAppState, kChannelSetMetaArgs},
    {"channel_sub", kAsync, false, kAppState, kChannelSubArgs},
    {"channel_unsub", kAsync, false, kAppState, kChannelUnsubArgs},
    {"chat_append", kSync, true, kNone, kChatAppendArgs},
    {"chat_append_many", kSync, true, kNone, kChatAppendManyArgs},
    {"chat_around", kSync, true, kNone, kChatAroundArgs},
    {"chat_before", kSync, true, kNone, kChatBeforeArgs},
    {"chat_mark", kSync, true, kNone, kChatMarkArgs},
    {"chat_open", kSync, true, kNone, kChatOpenArgs},
    {"chat_search", kSync, true, kNone, kChatSearchArgs},
    {"chat_settle", kAsync, true, kAppState, kChatSettleArgs},
    {"chat_tail", kSync, true, kNone, kChatTailArgs},
    {"chat_unread_save", kSync, true, kNone, kChatUnreadSaveArgs},
    {"check_update", kAsync, true, kNone, kCheckUpdateArgs},
    {"connect", kAsync, true, kAppState, kConnectArgs},
    {"create_identity", kSync, true, kAppState, kNoArgs},
    {"device_freeze", kAsync, true, kNone, kDeviceFreezeArgs},
    {"device_key_place", kSync, true, kAppState, kNoArgs},
    {"device_list", kAsync, false, kAppState, kNoArgs},
    {"device_rename", kAsync, false, kAppState, kDeviceRenameArgs},
    {"device_revoke", kAsync, true, kAppState, kDeviceRevokeArgs},
    {"device_self", kAsync, true, kAppState, kNoArgs},
    {"directory_query", kAsync, false, kAppState, kDirectoryQueryArgs},
    {"disconnect", kAsync, false, kAppState, kNoArgs},
    {"download_and_install", kAsync, true, kNone, kNoArgs},
    {"ensure_device", kSync, true, kAppState, kNoArgs},
    {"export_backup", kSync, true, kAppState, kExportBackupArgs},
    {"generate_recovery", kSync, true, kAppState, kNoArgs},
    {"get_app_version", kSync, true, kNone, kNoArgs},
    {"group_add", kAsync, false, kAppState, kGroupAddArgs},
    {"group_create", kAsync, false, kAppState, kGroupCreateArgs},
    {"group_demote", kAsync, false, kAppState, kGroupDemoteArgs},
    {"group_dissolve", kAsync, false, kAppState, kGroupDissolveArgs},
    {"group_join", kAsync, false, kAppState, kGroupJoinArgs},
    {"group_kick", kAsync, false, kAppState, kGroupKickArgs},
    {"group_leave", kAsync, false, kAppState, kGroupLeaveArgs},
    {"group_list", kAsync, false, kAppState, kNoArgs},
    {"group_promote", kAsync, false, kAppState, kGroupPromoteArgs},
    {"group_rename", kAsync, false, kAppState, kGroupRenameArgs},
    {"group_set_meta", kAsync, false, kAppState, kGroupSetMetaArgs},
    {"im_ready", kAsync, false, kAppState, kNoArgs},
    {"import_backup", kSync, true, kAppState, kImportBackupArgs},
    {"invite_create", kAsync, false, kAppState, kInviteCreateArgs},
    {"invite_parse", kSync, false, kNone, kInviteParseArgs},
    {"list_identities", kSync, true, kAppState, kNoArgs},
    {"list_windows", kAsync, true, kNone, kNoArgs},
    {"llm_chat_cancel", kAsync, false, kAppState, kLlmChatCancelArgs},
    {"llm_chat_stream", kAsync, true, kAppState, kLlmChatStreamArgs},
    {"llm_grant_save", kAsync, true, kAppState, kLlmGrantSaveArgs},
    {"llm_model_delete", kAsync, true, kAppState, kLlmModelDeleteArgs},
    {"llm_model_issue_grant", kAsync, true, kAppState, kLlmModelIssueGrantArgs},
    {"llm_model_list", kAsync, true, kAppState, kNoArgs},
    {"llm_model_offline", kAsync, true, kAppState, kLlmModelOfflineArgs},
    {"llm_model_online", kAsync, true, kAppState, kLlmModelOnlineArgs},
    {"llm_model_runtime", kAsync, true, kAppState, kLlmModelRuntimeArgs},
    {"llm_model_set_key", kInline, true, kAppState, kLlmModelSetKeyArgs},
    {"llm_model_upsert", kSync, true, kAppState, kLlmModelUpsertArgs},
    {"llm_proxy_clear_stats", kAsync, false, kAppState, kLlmProxyClearStatsArgs},
    {"llm_proxy_detail", kAsync, false, kAppState, kLlmProxyDetailArgs},
    {"llm_proxy_list", kAsync, false, kAppState, kNoArgs},
    {"llm_proxy_probe", kAsync, false, kAppState, kLlmProxyProbeArgs},
    {"llm_proxy_start", kAsync, true, kAppState, kLlmProxyStartArgs},
    {"llm_proxy_status", kAsync, false, kAppState, kLlmProxyStatusArgs},
    {"llm_proxy_stop", kAsync, true, kAppState, kLlmProxyStopArgs},
    {"llm_proxy_update", kAsync, true, kAppState, kLlmProxyUpdateArgs},
    {"lock", kAsync, true, kAppState, kNoArgs},
    {"media_file", kAsync, true, kAppState, kMediaFileArgs},
    {"my_id", kAsync, false, kAppState, kNoArgs},
    {"name_claim", kAsync, false, kAppState, kNameClaimArgs},
    {"name_resolve", kAsync, false, kAppState, kNameResolveArgs},
    {"name_reverse", kAsync, false, kAppState, kNameReverseArgs},
    {"node_users", kAsync, false, kNone, kNodeUsersArgs},
    {"open_external", kSync, false, kNone, kOpenExternalArgs},
    {"open_https", kSync, false, kNone, kOpenHttpsArgs},
    {"open_path", kAsync, true, kNone, kOpenPathArgs},
    {"pair_accept_ticket", kAsync, true, kNone, kPairAcceptTicketArgs},
    {"pair_approve", kAsync, true, kAppState, kPairApproveArgs},
    {"pair_cancel", kAsync, false, kAppState, kNoArgs},
    {"pair_confirm", kAsync, false, kAppState, kPairConfirmArgs},
    {"pair_reject", kAsync, true, kAppState, kPairRejectArgs},
    {"pair_request", kAsync, true, kAppState, kPairRequestArgs},
    {"pair_ticket", kAsync, true, kAppState, kPairTicketArgs},
    {"pick_attachment_files", kAsync, false, kNone, kNoArgs},
    {"pick_expert_package", kAsync, false, kNone, kNoArgs},
    {"pick_local_directory", kAsync, false, kNone, kNoArgs},
    {"pick_plugin_package", kAsync, false, kNone, kNoArgs},
    {"platform", kSync, false, kNone, kNoArgs},
    {"presence_query", kAsync, false, kAppState, kPresenceQueryArgs},
    {"presence_set", kAsync, true, kAppState, kPresenceSetArgs},
    {"profile_load", kSync, true, kAppState, kNoArgs},
    {"profile_save", kSync, true, kAppState, kProfileSaveArgs},
    {"read_audit", kSync, true, kNone, kNoArgs},
    {"read_list", kAsync, false, kAppState, kNoArgs},
    {"read_mark", kAsync, true, kAppState, kReadMarkArgs},
    {"recover", kInline, true, kNone, kRecoverArgs},
    {"recover_set_aside", kSync, true, kAppState, kRecoverSetAsideArgs},
    {"roster_add", kAsync, false, kAppState, kRosterAddArgs},
    {"roster_list", kAsync, false, kAppState, kNoArgs},
    {"roster_remove", kAsync, false, kAppState, kRosterRemoveArgs},
    {"roster_update", kAsync, false, kAppState, kRosterUpdateArgs},
    {"save_media", kAsync, true, kAppState, kSaveMediaArgs},
    {"send_group", kAsync, true, kAppState, kSendGroupArgs},
    {"send_rich", kAsync, true, kAppState, kSendRichArgs},
    {"send_stream", kAsync, true, kAppState, kSendStreamArgs},
    {"send_to", kAsync, true, kAppState, kSendToArgs},
    {"server_load", kSync, true, kNone, kNoArgs},
    {"server_save", kSync, true, kNone, kServerSaveArgs},
    {"setup_master", kSync, true, kAppState, kSetupMasterArgs},
    {"ticker_feed", kAsync, false, kNone, kTickerFeedArgs},
    {"tray_notify", kSync, true, kTray, kTrayNotifyArgs},
    {"tray_prefs_get", kSync, true, kTray, kNoArgs},
    {"tray_prefs_set", kSync, true, kTray, kTrayPrefsSetArgs},
    {"tray_sync", kSync, true, kTray, kTraySyncArgs},
    {"tray_test_notify", kSync, true, kTray, kNoArgs},
    {"ui_kv_get_all", kSync, true, kNone, kNoArgs},
    {"ui_kv_set", kSync, true, kNone, kUiKvSetArgs},
    {"unlock", kInline, true, kAppState, kUnlockArgs},
    {"update_profile", kAsync, false, kAppState, kUpdateProfileArgs},
    {"zel_cfg_get", kAsync, true, kNone, kNoArgs},
    {"zel_cfg_set", kAsync, true, kNone, kZelCfgSetArgs},
    {"zel_restart", kAsync, true, kAppState, kNoArgs},
    {"zel_start", kAsync, true, kAppState, kNoArgs},
    {"zel_status", kAsync, true, kAppState, kNoArgs},
};

// Compares each row with the one before it. The test is strict, so two rows with the same name
// fail it as well as two in the wrong order.
constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < std::size(kCommands); ++i) {
    // The comparison is by character: a name comes before its own extensions, as blob_put before
    // blob_put_ref, and channel_unsub comes before chat_append because "n" is less than "t".
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
// A row added in the wrong place stops the build; without this check, the binary search could miss
// commands that are in the table.
static_assert(sorted_by_name(), "the command table is kept in ascending name order for lookup");

}  // namespace command_table_detail

// The span views static storage, so it and the row addresses taken from it stay valid for the
// whole run.
std::span<const CommandSpec> command_table() { return command_table_detail::kCommands; }

// Returns the row itself, not a copy, or nullptr for an unknown name; callers have to test the
// result before using it. Matching is exact, including letter case.
const CommandSpec* find_command(std::string_view name) {
  // Names outside the length limits are turned away before the search. The limits must cover the
  // shortest and longest names in the table, or those rows could not be found.
  if (name.size() < kMinCommandNameBytes || name.size() > kMaxCommandNameBytes) return nullptr;
  const auto table = command_table();
  // Finds the first row whose name is not less than the one asked for, halving the range each time
  // instead of comparing against every row.
  const auto it =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const CommandSpec& spec, std::string_view key) { return spec.name < key; });
  // The search gives a position, not a match: "chat_apend" lands on chat_append and is refused by
  // the name test. A name sorting after zel_status gives end, which must be tested first because
  // it cannot be dereferenced.
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace app::ipc
