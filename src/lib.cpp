/*
 * Starts the desktop application and answers the commands its page sends. run() builds the
 * context, starts the error reporter, registers the facilities and hands the event loop its
 * callbacks; app_setup then creates the shared state that the commands need. A page request
 * reaches invoke_handler, which finds it in kCommands and runs it at once or as a task. The
 * entry's argument specs pick decode overloads, the decoded values go to the command's body, and
 * its result returns to the page as JSON text or an error text.
 */
#include "src/lib.h"

#include "shell/application.h"
#include "shell/deep_link.h"
#include "shell/dialog.h"
#include "shell/http.h"
#include "shell/notification.h"
#include "shell/opener.h"
#include "shell/os_info.h"
#include "shell/sql.h"
#include "shell/tls_trust.h"
#include "shell/single_instance.h"
#include "shell/store.h"
#include "shell/log.h"
#include "shell/window.h"
#include "src/bridge_error.h"
#include "src/cbfs_bridge/commands.h"
#include "src/cbfs_bridge/operations/file_ops/http_client.h"
#include "src/cbfs_bridge/operations/file_ops/upload.h"
#include "src/cbfs_bridge/operations/file_ops/upload_v2.h"
#include "src/cbfs_bridge/operations/folder_icon.h"
#include "src/config/base_url.h"
#include "src/config/mod.h"
#include "src/config/proxy.h"
#include "src/constants.h"
#include "src/logging_plugin.h"
#include "src/sentry_utils.h"
#include "src/session_end.h"
#include "src/shutdown_service.h"
#include "src/sql_lite/database.h"
#include "src/sql_lite/migrations.h"
#include "src/support/text.h"
#include "src/stores/base_url.h"
#include "src/system_tray.h"
#include "src/translation.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>

#include <array>
#include <map>
#include <cstdio>
#include <optional>
#include <tuple>

namespace vbd {
namespace {

using shell::InvokeRequest;
using shell::Unit;
namespace args = shell::args;
namespace file_ops = cbfs_bridge::operations::file_ops;

// The log target under which the messages of this file are written.
constexpr const char* kTarget = constants::kLibTarget;

// ---- argument kinds ------------------------------------------------------

struct AppDataArg {};
// The empty kinds are tags: they carry no key and just select a decode overload that reads the
// request's own fields or the managed state.
struct AppHandleArg {};
struct WindowLabelArg {};
struct SendingPageArg {};
// The kinds with a key read one named argument. The pointer is borrowed, so it must outlive the
// decoding; the command table passes string literals.
struct OptInt64 { const char* key; };
struct Text { const char* key; };
struct Int32 { const char* key; };
struct Int64 { const char* key; };
struct Bool { const char* key; };
struct ByteArray { const char* key; };
struct TextList { const char* key; };
struct OptInt32 { const char* key; };
struct OptBool { const char* key; };
struct IconVariant { const char* key; };
struct JsonArray { const char* key; };

// Fails when app_setup has not yet registered the AppData. The shared pointer is kept for the
// whole call, so the data outlives the command's body even if the application drops its own
// reference meanwhile.
shell::Result<std::shared_ptr<AppData>> decode(InvokeRequest& req, AppDataArg) {
    auto data = req.app->try_state<AppData>();
    if (!data) return shell::Err(shell::missing_state_text("appData", req.command));
    return data;
}
// The pointer is passed on unchecked and unwrap() dereferences it, so the request has to carry its
// application.
shell::Result<shell::AppHandle*> decode(InvokeRequest& req, AppHandleArg) { return req.app; }
// The window the request came from.
shell::Result<std::string> decode(InvokeRequest& req, WindowLabelArg) { return req.window_label; }
// Label and generation come from the request itself, not from arguments the page writes.
shell::Result<cbfs_bridge::SendingPage> decode(InvokeRequest& req, SendingPageArg) {
    return cbfs_bridge::SendingPage{req.window_label, req.page_generation};
}
// The kinds from here on leave both the checks and the failure texts to the shell's decoders. The
// Opt kinds yield an optional, so the command's parameter has to accept one.
shell::Result<std::optional<std::int64_t>> decode(InvokeRequest& req, OptInt64 a) { return args::optional_int64(req, a.key); }
shell::Result<std::string> decode(InvokeRequest& req, Text a) { return args::text(req, a.key); }
shell::Result<std::int32_t> decode(InvokeRequest& req, Int32 a) { return args::int32(req, a.key); }
shell::Result<std::int64_t> decode(InvokeRequest& req, Int64 a) { return args::int64(req, a.key); }
shell::Result<bool> decode(InvokeRequest& req, Bool a) { return args::boolean(req, a.key); }
shell::Result<args::Bytes> decode(InvokeRequest& req, ByteArray a) { return args::byte_array(req, a.key); }
shell::Result<std::vector<std::string>> decode(InvokeRequest& req, TextList a) { return args::text_list(req, a.key); }
shell::Result<std::optional<std::int32_t>> decode(InvokeRequest& req, OptInt32 a) { return args::optional_int32(req, a.key); }
shell::Result<std::optional<bool>> decode(InvokeRequest& req, OptBool a) { return args::optional_boolean(req, a.key); }
// An array taken as it is; its elements are checked by the command. Texts as the shell's decoders write them.
shell::Result<nlohmann::json> decode(InvokeRequest& req, JsonArray a) {
    // Puts the key and command in front of the detail. Without "items" the page reads: invalid
    // args `items` for command `cmd_list_items`: command cmd_list_items missing required key
    // items.
    auto invalid = [&](const std::string& detail) {
        return shell::Err(fmt::format("invalid args `{}` for command `{}`: {}", a.key, req.command, detail));
    };
    // The payload holds either JSON or bytes; the pointer is null when it holds bytes.
    auto* json = std::get_if<nlohmann::json>(&req.payload);
    if (!json)
        return invalid(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                   req.command, a.key));
    // A payload that is not an object, such as a bare array, is reported as a missing key. A key
    // that is present but null is found, and fails the array check below instead.
    auto it = json->is_object() ? json->find(a.key) : json->end();
    if (it == json->end()) return invalid(fmt::format("command {} missing required key {}", req.command, a.key));
    if (!it->is_array()) return invalid(fmt::format("invalid type: {}, expected a sequence", args::unexpected(*it)));
    return *it;
}
// The index follows the order of the names in the list: 0 is "normal", 1 is "info". A name added
// there would also map to Info until the choice at the end is extended.
shell::Result<system_tray::AppIconVariant> decode(InvokeRequest& req, IconVariant a) {
    auto index = args::unit_variant(req, a.key, {"normal", "info"});
    if (!index.ok()) return shell::Err(index.error());
    return *index == 0 ? system_tray::AppIconVariant::Normal : system_tray::AppIconVariant::Info;
}

// The bytes of a bytes payload.
struct PayloadBytes {};
// Moves the bytes out to avoid copying a whole chunk, so a command may name this kind once.
// Arguments decoded after it must not read the payload again; Beside reads the headers instead.
shell::Result<args::Bytes> decode(InvokeRequest& req, PayloadBytes) {
    auto* bytes = std::get_if<args::Bytes>(&req.payload);
    if (!bytes) return shell::Err(fmt::format("command {} expected a bytes payload", req.command));
    return std::move(*bytes);
}

// An argument carried beside a bytes payload, decoded as it would be from a JSON payload.
template <class Spec>
struct Beside { Spec spec; };
// Builds a second request whose payload is the headers, so the usual decoders and their failure
// texts serve both forms of a command. Command and payload are the only fields filled in: a kind
// that needs the application, window label or page generation must not be wrapped in Beside.
template <class Spec>
auto decode(InvokeRequest& req, Beside<Spec> a) {
    InvokeRequest view;
    view.command = req.command;
    view.payload = req.headers;
    return decode(view, a.spec);
}

// The type a kind decodes to, taken from the Result its overload returns: Text gives std::string,
// AppDataArg gives std::shared_ptr<AppData>. call_indexed sizes its slots with it, so a new kind
// needs just a struct and a decode overload.
template <class Spec>
using decoded_t = typename decltype(decode(std::declval<InvokeRequest&>(), std::declval<Spec>()))::value_type;

// Lets bodies take plain references. Ordinary values pass through unchanged, while the two
// overloads below win for the AppData pointer and the handle pointer and dereference them, so a
// body can declare AppData& or shell::AppHandle&.
template <class V>
V& unwrap(V& value) { return value; }
AppData& unwrap(std::shared_ptr<AppData>& value) { return *value; }
shell::AppHandle& unwrap(shell::AppHandle*& value) { return *value; }

// ---- answers -------------------------------------------------------------

// A value already written as JSON text.
struct RawJson { std::string text; };

// answer() picks one of these overloads by the result's value type, so a command that returns a
// new type needs one here. A command with nothing to say returns Unit, which the page receives as
// null.
std::string to_json_text(const Unit&) { return "null"; }
// A C string would convert to bool before it converts to std::string, and so arrive as true.
// Results have to carry std::string.
std::string to_json_text(bool value) { return value ? "true" : "false"; }
std::string to_json_text(std::int64_t value) { return std::to_string(value); }
// dump() adds the quotes and escapes, and throws on text that is not valid UTF-8.
std::string to_json_text(const std::string& value) { return nlohmann::json(value).dump(); }
// Passed on without quoting or checking, so whoever fills a RawJson must have written complete
// JSON.
std::string to_json_text(const RawJson& value) { return value.text; }
std::string to_json_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value).dump() : std::string("null");
}
// Writes the bytes as an array of decimal numbers: the bytes 1 and 255 become [1,255], and no
// bytes become []. A byte can take up to four characters, comma included, so the answer may be
// about four times the size of the data.
std::string to_json_text(const args::Bytes& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}
// ordered_json keeps the keys in the order they are set. An empty folder becomes null rather than
// "", so the page can test for a missing recovery folder.
std::string to_json_text(const cbfs_bridge::operations::UnsyncedRecovery& kept) {
    nlohmann::ordered_json json;
    json["unsyncedItems"] = kept.moved;
    json["recoveryFolder"] = kept.folder.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(kept.folder);
    return json.dump();
}
// Uses the same two keys as UnsyncedRecovery, so the page can read both answers alike, and adds
// the failed ones.
std::string to_json_text(const cbfs_bridge::operations::KeptUnsynced& kept) {
    nlohmann::ordered_json json;
    json["unsyncedItems"] = kept.recovery.moved;
    json["recoveryFolder"] =
        kept.recovery.folder.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(kept.recovery.folder);
    json["failed"] = kept.failed;
    return json.dump();
}
std::string to_json_text(const cbfs_bridge::PendingState& state) {
    nlohmann::ordered_json json{{"pendingTasks", state.pending_tasks}, {"unsyncedItems", state.unsynced_items}};
    return json.dump();
}
std::string to_json_text(const config::SyncFolderStatus& status) { return config::write_sync_folder_status_json(status); }
// Keeps one element per outcome and in the same order, with null where there is no text, so the
// page can match answers to items by position: {none, "x"} becomes [null,"x"].
std::string to_json_text(const std::vector<std::optional<std::string>>& outcomes) {
    nlohmann::json json = nlohmann::json::array();
    for (const auto& outcome : outcomes) json.push_back(outcome ? nlohmann::json(*outcome) : nlohmann::json());
    return json.dump();
}
std::string to_json_text(const cbfs_bridge::BodyDelivery& delivery) {
    nlohmann::ordered_json json{{"bytes", delivery.bytes},
                                {"chunks", delivery.chunks},
                                {"waitMs", delivery.wait_ms},
                                {"putMs", delivery.put_ms}};
    return json.dump();
}
std::string to_json_text(const file_ops::PartUploadOutcome& outcome) {
    return file_ops::write_part_outcome_json(outcome);
}

// Commands fail with a BridgeError or with a plain text; these two overloads let answer() treat
// both alike.
std::string error_text(const BridgeError& error) { return bridge_error_text(error); }
std::string error_text(const std::string& error) { return error; }

// Sends the reply through the responder, on one of two paths. It is the last step of a command,
// reached just once, since call_indexed returns early when it has already rejected.
template <class T, class E>
void answer(InvokeRequest& req, const shell::Result<T, E>& result) {
    if (result.ok())
        req.responder->resolve_json(to_json_text(result.value()));
    else
        req.responder->reject(error_text(result.error()));
}

// Decodes the arguments in order (the first failure answers and stops), calls
// the body and answers its result.
template <class Body, class... Specs, std::size_t... I>
void call_indexed(InvokeRequest& req, Body body, std::index_sequence<I...>, Specs... specs) {
    // The slots are optional because they start empty and are filled one by one. They live until
    // the body returns, which keeps the references handed to it valid.
    std::tuple<std::optional<decoded_t<Specs>>...> values;
    bool ok = true;
    // The fold below runs the steps from left to right, and once `ok` is false the remaining ones
    // return at once. So a request with several bad arguments is rejected once, with the text for
    // the first.
    auto step = [&](auto& slot, auto spec) {
        if (!ok) return;
        auto decoded = decode(req, spec);
        if (!decoded.ok()) {
            req.responder->reject(decoded.error());
            ok = false;
            return;
        }
        slot.emplace(std::move(decoded).value());
    };
    (step(std::get<I>(values), specs), ...);
    (void)step;  // commands without arguments
    // Without this return the empty slots would be dereferenced and the request answered a second
    // time.
    if (!ok) return;
    // The values are passed as lvalues, so a body that takes std::string by value gets its own
    // copy and may move from it.
    answer(req, body(unwrap(*std::get<I>(values))...));
}

// The specs must stand in the order of the body's parameters. The compiler catches a mismatch of
// types but not a swap of two equal ones: createdAt and lastModifiedDate of cmd_list_folder are
// both Int64, and exchanging them would compile.
template <class Body, class... Specs>
void call(InvokeRequest& req, Body body, Specs... specs) {
    call_indexed(req, body, std::index_sequence_for<Specs...>{}, specs...);
}

// ---- the command table ---------------------------------------------------

// The page's download commands, by the page that sends them.
constexpr BridgeStatus (*put_file_data)(AppData&, const cbfs_bridge::SendingPage&, const std::string&,
                                        const std::vector<std::uint8_t>&, std::int32_t,
                                        std::int32_t) = cbfs_bridge::cmd_put_file_data;
// The pointer type spells out one signature, the one that takes the sending page. call() deduces
// its Body parameter and could not choose among overloads by itself.
constexpr BridgeResult<cbfs_bridge::BodyDelivery> (*put_file_data_from_response)(
    AppData&, shell::AppHandle&, const cbfs_bridge::SendingPage&, const std::string&, std::int64_t, std::int64_t,
    std::optional<std::int64_t>) = cbfs_bridge::cmd_put_file_data_from_response;

// Inline commands run inside invoke_handler and hold up its caller until they finish, so they have
// to be short. Task commands go to the application's spawn(), and invoke_handler returns without
// their result.
enum class Runs { Inline, Task };

// `run` is a plain function pointer, so the lambdas in the table cannot capture; what they need
// must come from the request.
struct Command {
    const char* name;
    Runs runs;
    void (*run)(InvokeRequest& req);
};

// Gathers the five values that the three v2 upload commands share. The braces follow the field
// order of UploadTarget, and three of the four strings sit next to another string, so a swap would
// go unnoticed by the compiler.
file_ops::UploadTarget target(std::string file_id, std::string permit, std::int64_t part_size, std::string part_url,
                              std::string complete_url) {
    return {std::move(file_id), std::move(permit), part_size, std::move(part_url), std::move(complete_url)};
}

// get_database_url writes the URL or the failure text into the same string, and its return value
// tells which one it is.
shell::Result<std::string> database_url_body() {
    std::string answer_or_error;
    if (!sql_lite::get_database_url(answer_or_error)) return shell::Err(answer_or_error);
    return answer_or_error;
}

// The size must equal the number of entries. A smaller number does not compile; a larger one
// leaves entries at the end with a null name, which invoke_handler would compare with the command.
const std::array<Command, 40> kCommands = {{
    {"cmd_quit_app", Runs::Inline, [](InvokeRequest& r) {
         // Wrapped because the table needs a Result: the Unit gives the page a null once the call
         // has returned.
         call(r, [](shell::AppHandle& app) { system_tray::cmd_quit_app(app); return shell::Result<Unit>(Unit{}); },
              AppHandleArg{});
     }},
    {"cmd_ack_quit_request", Runs::Inline, [](InvokeRequest& r) {
         call(r, system_tray::cmd_ack_quit_request, AppHandleArg{});
     }},
    {"cmd_show_window", Runs::Inline, [](InvokeRequest& r) { call(r, system_tray::cmd_show_window, AppHandleArg{}); }},
    {"cmd_update_app_icon", Runs::Inline, [](InvokeRequest& r) {
         call(r, system_tray::cmd_update_app_icon, AppHandleArg{}, IconVariant{"variant"});
     }},
    {"cmd_set_sync_now_enabled", Runs::Inline, [](InvokeRequest& r) {
         call(r, system_tray::cmd_set_sync_now_enabled, AppHandleArg{}, Bool{"enabled"});
     }},
    {"cmd_set_select_datarooms_enabled", Runs::Inline, [](InvokeRequest& r) {
         call(r, system_tray::cmd_set_select_datarooms_enabled, AppHandleArg{}, Bool{"enabled"});
     }},
    {"cmd_open_in_file_explorer", Runs::Inline, [](InvokeRequest& r) {
         call(r, cbfs_bridge::operations::folder_icon::cmd_open_in_file_explorer, AppHandleArg{},
              OptBool{"openUserPath"});
     }},
    {"cmd_is_sync_running", Runs::Inline, [](InvokeRequest& r) { call(r, cbfs_bridge::cmd_is_sync_running, AppDataArg{}); }},
    {"cmd_get_sync_root_path", Runs::Inline, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_get_sync_root_path, AppDataArg{});
     }},
    // Polled by the main page every few seconds: two counters, under the manager's lock only.
    {"cmd_get_pending_state", Runs::Inline, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_get_pending_state, AppDataArg{});
     }},
    {"cmd_get_sync_folder_status", Runs::Inline, [](InvokeRequest& r) { call(r, config::cmd_get_sync_folder_status); }},
    {"get_database_url", Runs::Inline, [](InvokeRequest& r) { call(r, database_url_body); }},
    {"get_release_flags", Runs::Inline, [](InvokeRequest& r) {
         // The flags are already JSON text. RawJson keeps them from being quoted again, which
         // would hand the page a string instead of an object.
         call(r, [](AppData& d) { return shell::Result<RawJson>(RawJson{write_release_flags_json(d)}); }, AppDataArg{});
     }},
    // The page reports errors to the same endpoint, under the same release, as the native reporter.
    {"cmd_get_error_reporting_settings", Runs::Inline, [](InvokeRequest& r) {
         call(r, [](shell::AppHandle& app) {
             const auto& identity = app.context().identity;
             nlohmann::ordered_json json{{"dsn", sentry_utils::configured_dsn()},
                                         {"app_name", identity.product_name},
                                         {"app_version", identity.version}};
             return shell::Result<RawJson>(RawJson{json.dump()});
         }, AppHandleArg{});
     }},
    {"cmd_start_sync", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_start_sync, AppDataArg{}, AppHandleArg{});
     }},
    {"cmd_install_and_start_sync", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_install_and_start_sync, AppDataArg{}, AppHandleArg{});
     }},
    {"cmd_uninstall_sync", Runs::Task, [](InvokeRequest& r) { call(r, cbfs_bridge::cmd_uninstall_sync, AppDataArg{}); }},
    {"cmd_list_dataroom", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_list_dataroom, AppDataArg{}, Text{"taskId"}, Text{"name"}, Int64{"createdAt"},
              Bool{"isPublic"});
     }},
    {"cmd_list_folder", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_list_folder, AppDataArg{}, Text{"taskId"}, Text{"name"}, Int64{"createdAt"},
              Int64{"lastModifiedDate"}, Bool{"isPublic"});
     }},
    {"cmd_list_file", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_list_file, AppDataArg{}, Text{"taskId"}, Text{"name"}, Int64{"size"},
              Int64{"createdAt"}, Int64{"lastModifiedDate"});
     }},
    {"cmd_list_items", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_list_items, AppDataArg{}, Text{"taskId"}, JsonArray{"items"});
     }},
    {"cmd_create_file", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_create_file, AppDataArg{}, Text{"path"}, Int32{"attributes"}, Int64{"size"},
              Int64{"creationTime"}, Int64{"lastModifiedTime"});
     }},
    {"cmd_create_folder", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_create_folder, AppDataArg{}, Text{"path"}, Int32{"attributes"},
              Int64{"creationTime"}, Int64{"lastModifiedTime"}, Bool{"isPublic"});
     }},
    {"cmd_delete_file", Runs::Task, [](InvokeRequest& r) { call(r, cbfs_bridge::cmd_delete_file, AppDataArg{}, Text{"path"}); }},
    {"cmd_delete_folder", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_delete_folder, AppDataArg{}, Text{"path"});
     }},
    {"cmd_rename_item", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_rename_item, AppDataArg{}, Text{"path"}, Text{"newName"}, Text{"itemType"});
     }},
    {"cmd_move_item", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_move_item, AppDataArg{}, Text{"oldPath"}, Text{"newPath"}, Text{"itemType"});
     }},
    {"cmd_mark_file_unsynced", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_mark_file_unsynced, AppDataArg{}, Text{"path"});
     }},
    {"cmd_raise_unsynced_items", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_raise_unsynced_items, AppDataArg{});
     }},
    {"cmd_keep_unsynced_items", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_keep_unsynced_items, AppDataArg{}, TextList{"items"}, Text{"room"});
     }},
    {"cmd_update_folder_public_state", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_update_folder_public_state, AppDataArg{}, Text{"path"}, Bool{"isPublic"});
     }},
    {"cmd_get_file_data", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_get_file_data, AppDataArg{}, Text{"taskId"}, Int64{"position"}, Int32{"bufferSize"});
     }},
    {"cmd_put_file_data", Runs::Task, [](InvokeRequest& r) {
         // The page sends the chunk as a bytes payload with the other keys beside it; the JSON
         // form (`fileContent` as an array of numbers) is still taken.
         if (std::holds_alternative<args::Bytes>(r.payload))
             call(r, put_file_data, AppDataArg{}, SendingPageArg{}, Beside<Text>{{"taskId"}}, PayloadBytes{},
                  Beside<Int32>{{"position"}}, Beside<Int32>{{"count"}});
         else
             call(r, put_file_data, AppDataArg{}, SendingPageArg{}, Text{"taskId"}, ByteArray{"fileContent"},
                  Int32{"position"}, Int32{"count"});
     }},
    // A download's body goes from the HTTP facility into the kit without crossing the web channel.
    {"cmd_put_file_data_from_response", Runs::Task, [](InvokeRequest& r) {
         call(r, put_file_data_from_response, AppDataArg{}, AppHandleArg{}, SendingPageArg{}, Text{"taskId"},
              Int64{"rid"}, Int64{"stallLimitMs"}, OptInt64{"fileSize"});
     }},
    {"cmd_finalize_task", Runs::Task, [](InvokeRequest& r) {
         call(r, cbfs_bridge::cmd_finalize_task, AppDataArg{}, Text{"taskId"}, OptInt32{"errorCode"});
     }},
    {"cmd_cancel_upload", Runs::Task, [](InvokeRequest& r) { call(r, cbfs_bridge::cmd_cancel_upload, Text{"taskId"}); }},
    {"cmd_upload_registered_file", Runs::Task, [](InvokeRequest& r) {
         // The handle comes before the AppData here, the reverse of cmd_start_sync; the specs
         // follow the order of this command's own parameters.
         call(r, file_ops::cmd_upload_registered_file, AppHandleArg{}, AppDataArg{}, Text{"taskId"}, Text{"fileId"},
              Int64{"fileSize"});
     }},
    {"cmd_upload_part_v2", Runs::Task, [](InvokeRequest& r) {
         call(r,
              [](AppData& d, const std::string& task_id, std::string file_id, std::string permit, std::int64_t part_size,
                 std::string part_url, std::string complete_url, std::int64_t part_number, std::int64_t file_size) {
                  // The lambda takes the target's strings by value and moves them on, so the
                  // decoded values are copied once. Part number and file size stay outside the
                  // target because they are not shared with the complete and abort commands.
                  return file_ops::cmd_upload_part_v2(
                      d, task_id, target(std::move(file_id), std::move(permit), part_size, std::move(part_url),
                                         std::move(complete_url)),
                      part_number, file_size);
              },
              AppDataArg{}, Text{"taskId"}, Text{"fileId"}, Text{"uploadPermit"}, Int64{"partSize"},
              Text{"uploadPartUrl"}, Text{"completeUploadUrl"}, Int64{"partNumber"}, Int64{"fileSize"});
     }},
    {"cmd_complete_upload_v2", Runs::Task, [](InvokeRequest& r) {
         call(r,
              [](AppData& d, const std::string& task_id, std::string file_id, std::string permit, std::int64_t part_size,
                 std::string part_url, std::string complete_url) {
                  return file_ops::cmd_complete_upload_v2(
                      d, task_id, target(std::move(file_id), std::move(permit), part_size, std::move(part_url),
                                         std::move(complete_url)));
              },
              AppDataArg{}, Text{"taskId"}, Text{"fileId"}, Text{"uploadPermit"}, Int64{"partSize"},
              Text{"uploadPartUrl"}, Text{"completeUploadUrl"});
     }},
    {"cmd_abort_upload_v2", Runs::Task, [](InvokeRequest& r) {
         // Takes no taskId, unlike the part and complete commands: the upload is identified by its
         // target alone.
         call(r,
              [](AppData& d, std::string file_id, std::string permit, std::int64_t part_size, std::string part_url,
                 std::string complete_url) {
                  return file_ops::cmd_abort_upload_v2(
                      d, target(std::move(file_id), std::move(permit), part_size, std::move(part_url),
                                std::move(complete_url)));
              },
              AppDataArg{}, Text{"fileId"}, Text{"uploadPermit"}, Int64{"partSize"}, Text{"uploadPartUrl"},
              Text{"completeUploadUrl"});
     }},
}};

// ---- start-up helpers ----------------------------------------------------

struct ContextJob {
    // Carries the result from the thread back to build_context(), on whose stack it lives. That
    // works because build_context() joins the thread before it reads the job or returns.
    std::optional<shell::Context> context;
    bool failed = false;
};

// An exception that left a thread's start function would end the process, so it is caught here and
// reported through the flag.
void* build_context_on_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = generate_context();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack.
shell::Context build_context() {
    constexpr std::size_t kStackSize = 8 * 1024 * 1024;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_t thread;
    ContextJob job;
    // pthread_create returns its error instead of setting errno. The lines after this block rely
    // on fatal() not returning, as `thread` is not set when the creation fails.
    if (pthread_create(&thread, &attr, build_context_on_thread, &job) != 0) {
        pthread_attr_destroy(&attr);
        sentry_utils::fatal("unable to create thread with 8MiB stack");
    }
    pthread_setname_np(thread, "generate_context");
    // The attributes are needed just for the creation; destroying them does not affect the running
    // thread.
    pthread_attr_destroy(&attr);
    // The join makes the thread's writes to `job` visible here, so the job must not be read before
    // it.
    pthread_join(thread, nullptr);
    // The error reporter is started later in run(), so this failure goes to stderr and ends the
    // process.
    if (job.failed || !job.context) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::exit(101);
    }
    return std::move(*job.context);
}

}  // namespace

// ---- AppData -------------------------------------------------------------

std::shared_ptr<AppData> AppData::create(AppConfig config) {
    auto data = std::make_shared<AppData>();
    // Validation reads config.base_url, so it has to come before the config is moved away below. A
    // text that fails leaves data->base_url empty while the config keeps it as given; code that
    // needs a checked address must use data->base_url.
    auto validated = config::validate_base_url(config.base_url);
    if (validated.ok()) data->base_url = validated.value();
    data->config = std::move(config);
    data->sync_manager = std::make_shared<AppData::SyncManager>();
    data->blocking_manager = cbfs_bridge::events::new_blocking_manager();
    // Each debouncer is started with its own worker, and the AppData keeps both the worker and
    // what the call returns. stop_workers() must cover a worker added here.
    data->create_debouncer = cbfs_bridge::events::spawn_create_debouncer(data->create_worker);
    data->delete_sender = cbfs_bridge::events::spawn_delete_debouncer(data->delete_worker);
    data->update_sender = cbfs_bridge::events::spawn_update_debouncer(data->update_worker);
    return data;
}

// A destructor's body runs before the members are destroyed, so the workers end while the data
// they may still use exists.
AppData::~AppData() { stop_workers(); }

// Stops the workers one after another, so the call can take as long as the three waits together.
void AppData::stop_workers() {
    create_worker.stop_and_join();
    update_worker.stop_and_join();
    delete_worker.stop_and_join();
}

// A flag that was not set counts as enabled; an explicit false is needed to turn resumable uploads
// off.
std::string write_release_flags_json(const AppData& app_data) {
    nlohmann::ordered_json json;
    json["resumable_upload_enabled"] = app_data.config.resumable_upload_enabled.value_or(true);
    return json.dump();
}

// ---- start-up ------------------------------------------------------------

std::string release_name(std::string_view name) {
    // Drops white space and keeps everything else, including malformed bytes, so "Vaultbays Drive"
    // becomes "VaultbaysDrive". The loop advances by whole code points, which finds white space
    // outside ASCII too and does not cut a character in two.
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = support::text::code_point_at(name, i);
        if (!c.well_formed || !support::text::is_white_space(c.value)) out.append(name.substr(i, c.length));
        i += c.length;
    }
    return out;
}

// Looks for the exact word at every position, so "--uninstall=1" does not count.
bool is_uninstall_requested(const std::vector<std::string>& args) {
    for (const auto& arg : args)
        if (arg == "--uninstall") return true;
    return false;
}

std::string deep_link_for_log(std::string_view link) {
    return std::string(link.substr(0, link.find_first_of("?#")));
}

// Receives the arguments of a further launch. The deep-link facility sees them first, then the
// window is shown, and then each matching link is emitted to the page. The page gets the full link
// with its query; just the log line is shortened.
void single_instance_callback(shell::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
    if (auto* deep_link = app.facility_as<shell::DeepLinkFacility>("deep_link")) deep_link->handle_arguments(args);
    VBD_DEBUG(kTarget, "Instance already running, showing existing window");
    system_tray::show_main_window(app);
    const std::string prefix = std::string(constants::kDeepLinkScheme) + "://";
    for (const auto& arg : args) {
        // rfind with position 0 tests for a prefix without searching the rest of the text. The
        // comparison is case-sensitive, and other arguments, such as the program's path, are
        // skipped.
        if (arg.rfind(prefix, 0) != 0) continue;
        // The sign-in code and state travel in the query: never log them.
        VBD_DEBUG(kTarget, "Handling deep link from single instance: {}", deep_link_for_log(arg));
        (void)app.emit("deep-link", nlohmann::json(arg));
    }
}

// True means that the command is known and has been started, not that it succeeded: failures reach
// the page through the responder. For an unknown name the request is left unanswered and false is
// returned, so the caller has to reply.
bool invoke_handler(InvokeRequest& request) {
    for (const Command& command : kCommands) {
        if (request.command != command.name) continue;
        // An inline command works on the caller's request itself. A task gets its own copy, since
        // the reference may be gone by the time it runs, and its lambda is mutable because run()
        // needs a request it can change. Nothing here keeps tasks in the order they were sent.
        if (command.runs == Runs::Inline) {
            command.run(request);
        } else {
            // The task owns the request and its responder; nobody waits for it here.
            request.app->spawn([request, run = command.run]() mutable { run(request); });
        }
        return true;
    }
    return false;
}

// Failures fall into two groups. Without translations, deep-link registration or the tray, setup
// returns an error; a base URL, store or session-end handler that fails is logged and start-up
// goes on. Keep that difference when adding a step.
shell::Status<> app_setup(shell::AppHandle& app, std::optional<std::string> proxy) {
    // Stays empty when the configuration cannot be resolved, and start-up continues with it.
    std::string base_url;
    if (auto resolved = config::resolve_base_url(); resolved.ok())
        base_url = resolved.value();
    else
        VBD_ERROR(kTarget, "Failed to load config during startup: {}", resolved.error());

    // The translator and the AppData are registered before the tray is built, so both states are
    // in place for what starts after them. Commands that use AppDataArg are rejected until
    // manage() has run.
    auto translator = translation::Translator::create(app.resource_dir());
    if (!translator.ok()) return shell::Err(translator.error());
    app.manage(std::make_shared<translation::Translator>(std::move(translator).value()));

    auto app_data = AppData::create(AppConfig{base_url, true});
    // The store gets the validated address, not the text that was read; it is none when validation
    // failed.
    const std::optional<std::string> validated_base_url = app_data->base_url;
    app.manage(app_data);

    if (auto written = stores::write_base_url_to_store(app, validated_base_url); !written.ok())
        VBD_ERROR(kTarget, "Failed to write base URL to shared store during startup: {}", written.error());
    if (auto written = stores::write_proxy_to_store(app, proxy); !written.ok())
        VBD_ERROR(kTarget, "Failed to write proxy to shared store during startup: {}", written.error());

    VBD_DEBUG(kTarget, "App initialized with config");
    VBD_INFO(kTarget, "Registering deep link handlers");
    // A facility that is not registered is passed over silently, whereas a registration that fails
    // ends the setup.
    if (auto* deep_link = app.facility_as<shell::DeepLinkFacility>("deep_link")) {
        if (auto registered = deep_link->register_schemes(); !registered.ok()) return shell::Err(registered.error());
    }

    if (auto tray = system_tray::build_system_tray(app); !tray.ok()) return shell::Err(tray.error());

    if (shell::Window* window = app.window(constants::kMainWindowLabel)) {
        if (auto installed = session_end::install_session_end_handler(app, *window); !installed.ok())
            VBD_ERROR(kTarget, "Failed to install the session-end handler: {}", installed.error());
    } else {
        VBD_ERROR(kTarget, "Main window not found; session-end handler not installed");
    }
    return shell::ok();
}

// Handles two kinds of event and ignores the others: the end of the renderer is reported as an
// error, and a request to close is turned into hiding.
void on_window_close_requested(shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() == shell::WindowEventKind::RendererTerminated) {
        sentry_utils::report_bridge_error(BridgeError::operation(event.detail()), "window.renderer");
        return;
    }
    if (event.kind() != shell::WindowEventKind::CloseRequested) return;
    // Both calls are needed: the first takes the window off the screen, the second keeps it from
    // being closed. It can then be shown again by cmd_show_window or a second launch.
    window.hide_window();
    event.prevent_close();
}

// Needs no window, context or error reporter and writes plain text to the console. The return
// value suits a process exit status: 0 on success, 1 on failure.
int run_uninstall() {
    std::puts("Running uninstall service");
    std::puts("Uninstalling sync");
    // Output to a pipe or file is buffered, so without the flush these lines might appear after
    // the work, or after an error on stderr.
    std::fflush(stdout);
    auto result = cbfs_bridge::uninstall_all_sync_roots();
    if (result.ok()) {
        std::puts("Sync uninstalled successfully");
        return 0;
    }
    std::fprintf(stderr, "Failed to uninstall sync: %s\n", bridge_error_text(result.error()).c_str());
    return 1;
}

int run(int argc, char** argv) {
    // Comes first because the release name, the deep-link schemes and the application itself are
    // taken from it.
    shell::Context context = build_context();

    const std::string release = release_name(context.identity.product_name) + "@" + context.identity.version;
    VBD_DEBUG(kTarget, "DEBUG: Release: {}", release);

    // Read once and shared by uploads, the error reporter, the HTTP facility and the store, so a
    // change of the setting takes effect at the next start.
    std::optional<std::string> proxy = config::load_proxy_config();
    file_ops::set_upload_proxy(proxy);
    // Started before the application is built, so the reporter is already running when the build
    // or the setup fails.
    sentry_utils::start_error_reporter({release, "production", proxy});

    // The page's database, migrated when the page first loads it.
    std::map<std::string, std::vector<shell::SqlMigration>> migrations_by_url;
    {
        // The migrations are filed under sql_lite::database_url(). The page asks for its address
        // through get_database_url, and the two have to agree for the migrations to belong to the
        // database it loads.
        std::vector<shell::SqlMigration> list;
        for (const auto& m : sql_lite::sql_migrations()) list.push_back({m.version, m.description, m.sql});
        migrations_by_url.emplace(sql_lite::database_url(), std::move(list));
    }

    shell::Builder builder;
    // "shell" is registered as unavailable although the page holds grants for it. The schemes are
    // read from `context` here, so this chain must stay ahead of the move into build().
    builder.facility(std::make_unique<shell::UnavailableFacility>("shell"))
        .facility(std::make_unique<shell::OsInfoFacility>())
        .facility(std::make_unique<shell::StoreFacility>(config::state_folder()))
        .facility(std::make_unique<shell::SingleInstanceFacility>(single_instance_callback))
        .facility(std::make_unique<shell::DeepLinkFacility>(context.facilities.deep_link_schemes))
        .facility(logging_plugin::build_logging_plugin())
        .facility(std::make_unique<shell::DialogFacility>())
        .facility(std::make_unique<shell::NotificationFacility>())
        .facility(std::make_unique<shell::OpenerFacility>())
        .facility(std::make_unique<shell::HttpFacility>(proxy, shell::tls_trust::extra_ca_file()))
        .facility(std::make_unique<shell::SqlFacility>(std::move(migrations_by_url)));
    builder.invoke_handler(invoke_handler);
    // This is the last use of `proxy`, which is why it can be moved; the HTTP facility above still
    // had to read it.
    builder.setup([proxy = std::move(proxy)](shell::Application& app) { return app_setup(app, proxy); });
    builder.on_window_event(on_window_close_requested);

    // `context` is empty of use after this move; later code reads the identity through
    // app.context().
    auto app = builder.build(std::move(context), argc, argv);
    if (!app.ok()) sentry_utils::fatal(fmt::format("error while building the application: {}", app.error()));

    // Blocks until the event loop ends, and the code it yields becomes the return value of run().
    auto code = app.value()->run([](shell::Application& handle, const shell::RunEvent& event) {
        // For both exit events bound_the_quit() is called before on_run_event(), so what it
        // arranges is in force before the shutdown work begins. Other events go straight to
        // on_run_event().
        if (event.kind == shell::RunEventKind::ExitRequested || event.kind == shell::RunEventKind::Exit)
            shutdown_service::bound_the_quit(event.code);
        shutdown_service::on_run_event(handle, event);
    });
    if (!code.ok()) sentry_utils::fatal(fmt::format("error while running the application setup: {}", code.error()));
    return code.value();
}

}  // namespace vbd
