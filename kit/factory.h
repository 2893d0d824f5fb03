#pragma once
// The one entry point the kit library exports (unmangled), and its loader's view of it.

#include "kit/cbsync.h"

namespace kit {

using AbiVersionFn = int (*)();
// Answers a new object, or null with `error` filled in.
using CreateFn = CBSync* (*)(Error* error);

inline constexpr const char* kAbiVersionSymbol = "vbd_kit_abi_version";
inline constexpr const char* kCreateSymbol = "vbd_kit_create";

}  // namespace kit
