// Loads the kit library on the first creation of a kit object.

#include "kit/cbsync.h"
#include "kit/factory.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kit {
namespace {

// The entry points resolved from the library. A null create marks the library as not loaded yet,
// which is what load tests.
struct Library {
    AbiVersionFn abi_version = nullptr;
    CreateFn create = nullptr;
};

// A non-empty environment variable wins; otherwise the library is expected beside the executable,
// so /opt/app/bin/tool leads to /opt/app/bin/ plus the library file name.
std::string library_path() {
    if (const char* env = std::getenv("VBD_KIT_LIBRARY"); env && *env) return env;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return kLibraryFile;
    // readlink does not terminate its output, so the string is built from the returned length.
    std::string dir(exe, static_cast<size_t>(n));
    auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    return dir + "/" + kLibraryFile;
}

// dlerror() names the full path; messages of the kit never do.
std::string without_path(std::string text, const std::string& path) {
    for (auto at = text.find(path); at != std::string::npos; at = text.find(path)) {
        text.replace(at, path.size(), kLibraryFile);
    }
    return text;
}

std::mutex g_mutex;
Library g_library;  // set once loaded; never unloaded, objects' code lives there

// The lock makes concurrent first callers load once. Failures are not remembered, so a later call
// tries again.
Result<Library> load() {
    std::lock_guard lock(g_mutex);
    if (g_library.create) return g_library;
    const std::string path = library_path();
    // RTLD_NOW makes unresolved functions fail here, where an error can be returned, instead of at
    // their first call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(codes::OperationError, "Failed to load the kit library " + std::string(kLibraryFile) + ": " +
                                               without_path(why ? why : "unknown error", path));
    }
    auto abi = reinterpret_cast<AbiVersionFn>(dlsym(handle, kAbiVersionSymbol));
    auto create = reinterpret_cast<CreateFn>(dlsym(handle, kCreateSymbol));
    if (!abi || !create) {
        dlclose(handle);
        return fail(codes::OperationError,
                    std::string("The kit library ") + kLibraryFile + " is not a kit library (no factory)");
    }
    if (abi() != kAbiVersion) {
        dlclose(handle);
        return fail(codes::OperationError, std::string("The kit library ") + kLibraryFile +
                                               " has interface revision " + std::to_string(abi()) + ", expected " +
                                               std::to_string(kAbiVersion));
    }
    // Stored after both checks have passed, so later callers never receive a half-checked library.
    g_library = Library{abi, create};
    return g_library;
}

}  // namespace

Result<std::unique_ptr<CBSync>> create_cbsync() {
    auto library = load();
    if (!library) return shell::Err(library.error());
    Error error;
    // The factory returns a raw pointer, or null with the reason in error; the unique_ptr below
    // takes ownership.
    CBSync* object = library->create(&error);
    if (!object) return shell::Err(error);
    return std::unique_ptr<CBSync>(object);
}

}  // namespace kit
