#pragma once
// Result codes, flags and attribute bits of the cloud-files kit.

#include <cerrno>
#include <cstdint>

namespace kit {

namespace codes {
// The value every event starts with: the operation is complete when the handler returns.
inline constexpr std::int32_t Ok = 0;
// Answered by a handler: the task stays open until FinalizeTask.
inline constexpr std::int32_t Pending = 0x21000001;
inline constexpr std::int32_t InvalidOpId = 0x21000005;
inline constexpr std::int32_t OperationDenied = 0x21000006;
inline constexpr std::int32_t FileDataReadError = 0x2100000A;
inline constexpr std::int32_t FileMetaDataInvalid = 0x21000011;
inline constexpr std::int32_t FileOrFolderNotFound = 0x21000012;
inline constexpr std::int32_t FileAlreadyExistsError = 0x21000013;
inline constexpr std::int32_t UnauthorizedError = 0x21000014;
inline constexpr std::int32_t NetworkError = 0x21000015;
inline constexpr std::int32_t OperationError = 0x21000030;
// Answered by a CancelTask handler.
inline constexpr std::int32_t Cancelled = 0x21000031;
}  // namespace codes

// The errno a waiting file-system request receives when its task ends with `code`.
constexpr int errno_for_code(std::int32_t code) {
    switch (code) {
        case codes::Ok: return 0;
        case codes::FileOrFolderNotFound: return ENOENT;
        case codes::OperationDenied:
        case codes::UnauthorizedError: return EACCES;
        case codes::FileAlreadyExistsError: return EEXIST;
        default: return EIO;
    }
}

// Change flags of UpdateFile and UpdateFolder.
namespace change {
inline constexpr std::uint32_t CTime = 0x2;
inline constexpr std::uint32_t MTime = 0x4;
inline constexpr std::uint32_t ATime = 0x8;
inline constexpr std::uint32_t ChTime = 0x10;
inline constexpr std::uint32_t Attributes = 0x20;
inline constexpr std::uint32_t Content = 0x40;
inline constexpr std::uint32_t RestoredFromTrash = 0x80;
}  // namespace change

// Item attribute bits the kit knows; every other bit is stored and handed back unchanged.
namespace attr {
inline constexpr std::uint32_t ReadOnly = 0x1;
inline constexpr std::uint32_t Hidden = 0x2;
inline constexpr std::uint32_t Directory = 0x10;
}  // namespace attr

// Second argument of DeleteFolder.
inline constexpr std::int32_t DeleteFolderRecursive = 1;
// Third argument of RenameFile.
inline constexpr std::int32_t RenameReplaceExisting = 1;

// Windows file time of the Unix epoch: times at the interface are
// (Unix microseconds x 10) + this.
inline constexpr std::int64_t FileTimeUnixEpoch = 116444736000000000LL;

}  // namespace kit
