#pragma once

// The GPU network library, with C linkage: it records GPU work into program trees and replays
// saved trees. Nothing throws; results are 0 on success.

#include <cstdint>

extern "C" {

typedef int32_t VQErrorType;

enum XELQ_Result_e : int32_t {
    XELQ_SUCCESS = 0,
    XELQ_INVALID_ARGUMENT = 1,  ///< a null, unknown or mismatched handle, node or index
    XELQ_INVALID_IMAGE = 2,     ///< a saved tree that is damaged, too large or of another version
    XELQ_INVALID_STATE = 3,     ///< a call out of order, such as EXECUTE before INIT
    XELQ_RUN_FAILED = 4,        ///< the work itself failed, such as a host pointer not set
    XELQ_OUT_OF_MEMORY = 5,
    XELQ_IO_FAILED = 6,  ///< a file could not be written
};

// Recording.

/// Program types; a root has an INIT, an EXECUTE and an END child, attached in that order.
enum VQProgramType : uint32_t {
    VQ_PROGRAM_ROOT = 0xFFFF,
    VQ_PROGRAM_INIT = 1,
    VQ_PROGRAM_EXECUTE = 2,
    VQ_PROGRAM_END = 4,
};

/// Program nodes and streams are shared: attaching, pushing and inserting each keep a reference,
/// and a node lives until its creator's VQProgram_Release and every holder let it go.
typedef struct VQProgram_s VQProgram_s;
typedef struct VQStream_s VQStream_s;

/// A process-wide switch. While it is on, work submitted while a program is pushed is recorded
/// into that program instead of run.
VQErrorType VQConfig_EnableRecord(bool on);

/// Null for an unknown type.
VQProgram_s* VQProgram_Create(uint32_t type);
VQErrorType VQProgram_AttachProgram(VQProgram_s* root, VQProgram_s* child);
/// One stack for the process.
VQErrorType VQProgramStack_Push(VQProgram_s* program);
VQErrorType VQProgramStack_Pop();
/// Input (output) `index` of `program` is the host buffer `pointer` of `bytes` bytes. Work that
/// reads or writes that buffer is recorded as reading or writing attachment `index`; the pointer
/// itself is not kept past recording. `reserved` is null.
VQErrorType VQProgram_AttachInputTensor(VQProgram_s* program, uint32_t index, void* pointer,
                                        uint64_t bytes, void* reserved);
VQErrorType VQProgram_AttachOutputTensor(VQProgram_s* program, uint32_t index, void* pointer,
                                         uint64_t bytes, void* reserved);
VQErrorType VQProgram_DumpJsonFile(VQProgram_s* program, const char* path);
VQErrorType VQProgram_Release(VQProgram_s* program);

/// A stream holds one root.
VQStream_s* VQStream_Create();
VQErrorType VQStream_Insert(VQStream_s* stream, VQProgram_s* root);
/// `*data` comes from new[] and belongs to the caller, who frees it with delete[]. Fails for an
/// image above the largest int.
VQErrorType VQStream_SaveToBuffer(VQStream_s* stream, uint8_t** data, int32_t* size);
VQErrorType VQStream_SaveToFile(VQStream_s* stream, const char* path);
VQErrorType VQStream_Release(VQStream_s* stream);

// Replay.

typedef struct XelQ_Handle_s XelQ_Handle_s;
typedef struct XelQ_TreeNode_s XelQ_TreeNode_s;

enum XELQ_HostSource_e : uint32_t {
    XELQ_HOST_SOURCE_INPUT = 1,
    XELQ_HOST_SOURCE_OUTPUT = 2,
};

enum XELQ_RunType_e : uint32_t {
    XELQ_RUN_INIT = 1,
    XELQ_RUN_EXECUTE = 2,
    XELQ_RUN_END = 4,
};

enum XELQ_Control_e : uint32_t {
    XELQ_CONTROL_PER_OP_PROFILE = 1,  ///< time each operation of every later EXECUTE
    XELQ_CONTROL_FINISH = 2,          ///< wait for each operation to finish
    XELQ_CONTROL_PROFILE = 3,         ///< time whole runs
};

XELQ_Result_e XelQ_CreateHandle(XelQ_Handle_s** handle);
/// Releases the handle and every tree node still in it.
XELQ_Result_e XelQ_ReleaseHandle(XelQ_Handle_s* handle);

/// Copies and checks a saved stream, then appends its root as the handle's last tree node.
XELQ_Result_e XelQ_LoadByBuffer(XelQ_Handle_s* handle, const void* data, uint64_t size);
XELQ_Result_e XelQ_GetTreeNodeCount(XelQ_Handle_s* handle, uint32_t* count);
XELQ_Result_e XelQ_GetTreeNode(XelQ_Handle_s* handle, uint32_t index, XelQ_TreeNode_s** root);
/// 0 when the root's image version is the one this library runs.
XELQ_Result_e XelQ_CheckDriverCompatibility(XelQ_Handle_s* handle, XelQ_TreeNode_s* root);
/// Takes the root out of the handle; XelQ_TreeNodeRelease then frees it.
XELQ_Result_e XelQ_RemoveTreeNode(XelQ_Handle_s* handle, XelQ_TreeNode_s* root);
XELQ_Result_e XelQ_TreeNodeRelease(XelQ_TreeNode_s* root);

/// `value` carries 0 or 1 as a pointer: (void*)1 turns the control on. Safe while other threads
/// run.
XELQ_Result_e XelQ_SetControl(XelQ_Handle_s* handle, XELQ_Control_e flag, void* value);
/// The host buffer of input or output attachment `index` for the next runs; any alignment.
/// Inputs are only read.
XELQ_Result_e XelQ_SetHostPtr(XelQ_Handle_s* handle, XelQ_TreeNode_s* root,
                              XELQ_HostSource_e source, uint32_t index, void* pointer);
/// INIT prepares the root's work and may run again; END releases it, also when INIT never ran;
/// EXECUTE needs INIT first.
XELQ_Result_e XelQ_Run(XelQ_Handle_s* handle, XELQ_RunType_e type, XelQ_TreeNode_s* root);

/// The operations of the root's last profiled EXECUTE, in run order: their count, the length of
/// each name, then each name (into a buffer of its length + 1) and its time in milliseconds.
/// A name is "<n>_<Type>": n is the operation's number among the adapter's op builder calls,
/// counted from 0. Safe while other threads run.
XELQ_Result_e XelQ_GetProfiledOpSize(XelQ_Handle_s* handle, XelQ_TreeNode_s* root, uint32_t* count);
XELQ_Result_e XelQ_GetProfiledOpNameSize(XelQ_Handle_s* handle, XelQ_TreeNode_s* root,
                                         uint32_t* lengths);
XELQ_Result_e XelQ_GetProfiledOpResult(XelQ_Handle_s* handle, XelQ_TreeNode_s* root, char** names,
                                       double* times);
/// Safe while other threads run.
XELQ_Result_e XelQ_TreeNodeDumpJsonFile(XelQ_TreeNode_s* root, const char* path);
}
