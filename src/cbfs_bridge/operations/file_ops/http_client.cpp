#include "src/cbfs_bridge/operations/file_ops/http_client.h"

#include "shell/log.h"

#include <mutex>

namespace vbd::cbfs_bridge::operations::file_ops {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::file_ops::http_client";

std::mutex g_mutex;
bool g_set = false;
std::optional<std::string> g_proxy;

}  // namespace

void set_upload_proxy(std::optional<std::string> proxy) {
    std::lock_guard lock(g_mutex);
    if (g_set) {
        VBD_WARN(kTarget, "Upload proxy address was already set; ignoring the later value");
        return;
    }
    g_set = true;
    g_proxy = std::move(proxy);
}

std::optional<std::string> upload_proxy() {
    std::lock_guard lock(g_mutex);
    return g_proxy;
}

}  // namespace vbd::cbfs_bridge::operations::file_ops
