#ifndef QAVREN_QAVREN_H
#define QAVREN_QAVREN_H

/*
 * The C interface of libqavren.so: build a model, compile it, and run it.
 *
 * Handles. Every handle is an opaque pointer that its `_create` function allocated; the caller
 * owns it until it passes it to the matching `_free` function, which accepts null. No function
 * checks that a handle is live or of the right kind. Device handles belong to the library and
 * live as long as the process.
 *
 * Lifetimes. A model must outlive every compilation made from it and every model that refers to
 * it; a compilation must outlive its executions; an execution must outlive the last wait on an
 * event that its fenced start returned.
 *
 * Threads. Every call returns with its work done, except a fenced start, whose run may go on until
 * its event is waited for; an inference may use worker threads of its own, which have ended
 * when it returns, and merging fences uses one service thread for the life of the process.
 * Model, compilation and execution objects are not synchronised: use each from one thread at a
 * time. The one exception: once a compilation is finished, its executions may be created,
 * bound and run, and the compilation stored and queried, from any threads at once. They share
 * the compilation's devices, so the compilation takes them one at a time: runs of different
 * executions do not overlap, and a run waits for a fenced run of the same compilation that is
 * still going.
 *
 * Results. Functions that report a status return one of `QavrenResultCode`. A null required
 * pointer gives QAVREN_NULL_ARGUMENT. Where a function writes through a result pointer, it writes
 * null (or -1 for a descriptor) on failure unless its comment says that it leaves it alone.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------- */
/* Constants                                                                                      */

/** The status of a call. */
typedef enum {
    QAVREN_SUCCESS = 0,
    /** An object could not be allocated. */
    QAVREN_ALLOCATION_FAILED = 1,
    /** The compilation cache files cannot be opened or released. */
    QAVREN_CACHE_UNAVAILABLE = 2,
    /** A required pointer is null, or an environment cannot be created. */
    QAVREN_NULL_ARGUMENT = 3,
    /** A value is out of range, a size does not match, or stored data is corrupt. */
    QAVREN_INVALID_ARGUMENT = 4,
    /** The operation failed without a more specific cause. */
    QAVREN_OPERATION_FAILED = 5,
    /** The model could not be compiled. */
    QAVREN_COMPILE_FAILED = 6,
    /** The call is not allowed in the object's current state. */
    QAVREN_INVALID_STATE = 7,
    /** An output buffer is smaller than the output that the inference produced. */
    QAVREN_OUTPUT_BUFFER_TOO_SMALL = 9,
    /** The inference exceeded its time-out. */
    QAVREN_INFERENCE_TIMEOUT = 11,
} QavrenResultCode;

/**
 * Operand types. A code whose upper 16 bits are not zero is an extension type: see
 * QavrenModel_getExtensionOperandType.
 */
typedef enum {
    QAVREN_FLOAT32 = 0,
    QAVREN_INT32 = 1,
    QAVREN_UINT32 = 2,
    QAVREN_TENSOR_FLOAT32 = 3,
    QAVREN_TENSOR_INT32 = 4,
    /** 8-bit unsigned, real = (value - zeroPoint) * scale; zeroPoint 0 to 255. */
    QAVREN_TENSOR_QUANT8_ASYMM = 5,
    /** One byte, 0 false and anything else true. */
    QAVREN_BOOL = 6,
    /** 16-bit signed, real = value * scale; zeroPoint 0. */
    QAVREN_TENSOR_QUANT16_SYMM = 7,
    QAVREN_TENSOR_FLOAT16 = 8,
    QAVREN_TENSOR_BOOL8 = 9,
    QAVREN_FLOAT16 = 10,
    /** 8-bit signed, a scale per channel (QavrenSymmPerChannelQuantParams); zeroPoint 0. */
    QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL = 11,
    /** 16-bit unsigned, real = (value - zeroPoint) * scale; zeroPoint 0 to 65535. */
    QAVREN_TENSOR_QUANT16_ASYMM = 12,
    /** 8-bit signed, real = value * scale; zeroPoint 0. */
    QAVREN_TENSOR_QUANT8_SYMM = 13,
    /** 8-bit signed, real = (value - zeroPoint) * scale; zeroPoint -128 to 127. */
    QAVREN_TENSOR_QUANT8_ASYMM_SIGNED = 14,
    /** A model, set with QavrenModel_setOperandValueFromModel: a branch or loop body. */
    QAVREN_MODEL = 15,
    /** 32-bit unsigned tensor. */
    QAVREN_TENSOR_UINT32 = 9001,
} QavrenOperandCode;

/**
 * Operation codes. A code whose upper 16 bits are not zero is an extension operation: see
 * QavrenModel_getExtensionOperationType.
 */
typedef enum {
    QAVREN_ADD = 0,
    QAVREN_AVERAGE_POOL_2D = 1,
    QAVREN_CONCATENATION = 2,
    QAVREN_CONV_2D = 3,
    QAVREN_DEPTHWISE_CONV_2D = 4,
    QAVREN_DEPTH_TO_SPACE = 5,
    QAVREN_DEQUANTIZE = 6,
    QAVREN_EMBEDDING_LOOKUP = 7,
    QAVREN_FLOOR = 8,
    QAVREN_FULLY_CONNECTED = 9,
    QAVREN_HASHTABLE_LOOKUP = 10,
    QAVREN_L2_NORMALIZATION = 11,
    QAVREN_L2_POOL_2D = 12,
    QAVREN_LOCAL_RESPONSE_NORMALIZATION = 13,
    QAVREN_LOGISTIC = 14,
    QAVREN_LSH_PROJECTION = 15,
    QAVREN_LSTM = 16,
    QAVREN_MAX_POOL_2D = 17,
    QAVREN_MUL = 18,
    QAVREN_RELU = 19,
    QAVREN_RELU1 = 20,
    QAVREN_RELU6 = 21,
    QAVREN_RESHAPE = 22,
    QAVREN_RESIZE_BILINEAR = 23,
    QAVREN_RNN = 24,
    QAVREN_SOFTMAX = 25,
    QAVREN_SPACE_TO_DEPTH = 26,
    QAVREN_SVDF = 27,
    QAVREN_TANH = 28,
    QAVREN_BATCH_TO_SPACE_ND = 29,
    QAVREN_DIV = 30,
    QAVREN_MEAN = 31,
    QAVREN_PAD = 32,
    QAVREN_SPACE_TO_BATCH_ND = 33,
    QAVREN_SQUEEZE = 34,
    QAVREN_STRIDED_SLICE = 35,
    QAVREN_SUB = 36,
    QAVREN_TRANSPOSE = 37,
    QAVREN_ABS = 38,
    QAVREN_ARGMAX = 39,
    QAVREN_ARGMIN = 40,
    QAVREN_AXIS_ALIGNED_BBOX_TRANSFORM = 41,
    QAVREN_BIDIRECTIONAL_SEQUENCE_LSTM = 42,
    QAVREN_BIDIRECTIONAL_SEQUENCE_RNN = 43,
    QAVREN_BOX_WITH_NMS_LIMIT = 44,
    QAVREN_CAST = 45,
    QAVREN_CHANNEL_SHUFFLE = 46,
    QAVREN_DETECTION_POSTPROCESSING = 47,
    QAVREN_EQUAL = 48,
    QAVREN_EXP = 49,
    QAVREN_EXPAND_DIMS = 50,
    QAVREN_GATHER = 51,
    QAVREN_GENERATE_PROPOSALS = 52,
    QAVREN_GREATER = 53,
    QAVREN_GREATER_EQUAL = 54,
    QAVREN_GROUPED_CONV_2D = 55,
    QAVREN_HEATMAP_MAX_KEYPOINT = 56,
    QAVREN_INSTANCE_NORMALIZATION = 57,
    QAVREN_LESS = 58,
    QAVREN_LESS_EQUAL = 59,
    QAVREN_LOG = 60,
    QAVREN_LOGICAL_AND = 61,
    QAVREN_LOGICAL_NOT = 62,
    QAVREN_LOGICAL_OR = 63,
    QAVREN_LOG_SOFTMAX = 64,
    QAVREN_MAXIMUM = 65,
    QAVREN_MINIMUM = 66,
    QAVREN_NEG = 67,
    QAVREN_NOT_EQUAL = 68,
    QAVREN_PAD_V2 = 69,
    QAVREN_POW = 70,
    QAVREN_PRELU = 71,
    QAVREN_QUANTIZE = 72,
    QAVREN_QUANTIZED_16BIT_LSTM = 73,
    QAVREN_RANDOM_MULTINOMIAL = 74,
    QAVREN_REDUCE_ALL = 75,
    QAVREN_REDUCE_ANY = 76,
    QAVREN_REDUCE_MAX = 77,
    QAVREN_REDUCE_MIN = 78,
    QAVREN_REDUCE_PROD = 79,
    QAVREN_REDUCE_SUM = 80,
    QAVREN_ROI_ALIGN = 81,
    QAVREN_ROI_POOLING = 82,
    QAVREN_RSQRT = 83,
    /** Inputs: the condition, the values where it holds, the values where it does not. */
    QAVREN_SELECT = 84,
    QAVREN_SIN = 85,
    QAVREN_SLICE = 86,
    QAVREN_SPLIT = 87,
    QAVREN_SQRT = 88,
    QAVREN_TILE = 89,
    QAVREN_TOPK_V2 = 90,
    QAVREN_TRANSPOSE_CONV_2D = 91,
    QAVREN_UNIDIRECTIONAL_SEQUENCE_LSTM = 92,
    QAVREN_UNIDIRECTIONAL_SEQUENCE_RNN = 93,
    QAVREN_RESIZE_NEAREST_NEIGHBOR = 94,
    QAVREN_QUANTIZED_LSTM = 95,
    /** Inputs: the condition, the two branch models, then the branches' inputs. */
    QAVREN_IF = 96,
    /** Inputs: the condition model, the body model, then the loop's inputs. */
    QAVREN_WHILE = 97,
    QAVREN_ELU = 98,
    QAVREN_HARD_SWISH = 99,
    QAVREN_FILL = 100,
    QAVREN_RANK = 101,
    /** An operation added by name with QavrenModel_addOperationExtension. */
    QAVREN_OPERATION_BY_NAME = 10000,
} QavrenOperationCode;

/** The activation that an operation applies to its result. */
typedef enum {
    QAVREN_FUSED_NONE = 0,
    QAVREN_FUSED_RELU = 1,
    QAVREN_FUSED_RELU1 = 2,
    QAVREN_FUSED_RELU6 = 3,
} QavrenFuseCode;

/** Implicit padding of convolutions and pools. */
typedef enum {
    /** Pad so that the output has ceil(input / stride) elements. */
    QAVREN_PADDING_SAME = 1,
    /** No padding: the output has only fully covered positions. */
    QAVREN_PADDING_VALID = 2,
} QavrenPaddingCode;

/** What a compilation is tuned for. Every value below 4 is accepted. */
typedef enum {
    QAVREN_PREFER_LOW_POWER = 0,
    QAVREN_PREFER_FAST_SINGLE_ANSWER = 1,
    QAVREN_PREFER_SUSTAINED_SPEED = 2,
    /** Like QAVREN_PREFER_FAST_SINGLE_ANSWER, with the record's preference raised. */
    QAVREN_PREFER_FAST_SINGLE_ANSWER_BOOSTED = 3,
} QavrenPreferenceCode;

/** The priority of a compilation's executions among those of other callers. */
typedef enum {
    QAVREN_PRIORITY_LOW = 90,
    QAVREN_PRIORITY_MEDIUM = 100,
    QAVREN_PRIORITY_HIGH = 110,
    QAVREN_PRIORITY_DEFAULT = QAVREN_PRIORITY_MEDIUM,
} QavrenPriorityCode;

/** Optimisation hints for QavrenCompilation_setOptimizationHint: any combination of bits. */
typedef enum {
    /** Spread the work over several accelerator cores. */
    QAVREN_HINT_MULTI_CORE = 1,
    /** Fuse layers across the whole graph to cut memory traffic. */
    QAVREN_HINT_FUSE_GRAPH = 2,
    /** Process the batch as one unit; the first input's first extent must be 2 or more. */
    QAVREN_HINT_BATCH_PROCESSING = 4,
} QavrenOptimizationHint;

/** The size of the token that names a compilation in the cache, in bytes. */
enum { QAVREN_BYTE_SIZE_OF_CACHE_TOKEN = 32 };

/** The name of the vendor extension, for QavrenDevice_getExtensionSupport. */
#define QAVREN_GENERAL_OPERATION_EXTENSION "com.tarvonex.general_operation"

/* ---------------------------------------------------------------------------------------------- */
/* Handles and records                                                                            */

typedef struct QavrenModel QavrenModel;
typedef struct QavrenCompilation QavrenCompilation;
typedef struct QavrenExecution QavrenExecution;
typedef struct QavrenMemory QavrenMemory;
typedef struct QavrenEvent QavrenEvent;
typedef struct QavrenDevice QavrenDevice;

/** A buffer of the platform's graphics allocator. */
typedef struct AHardwareBuffer AHardwareBuffer;

/** Signed 32-bit: a QavrenOperationCode or an extension operation code. */
typedef int32_t QavrenOperationType;

/** The type and shape of an operand. */
typedef struct QavrenOperandType {
    /** A QavrenOperandCode or an extension operand code. */
    int32_t type;
    /** Zero for a scalar. */
    uint32_t dimensionCount;
    /** `dimensionCount` extents; an extent of 0 is not yet known. Read during the call only. */
    const uint32_t* dimensions;
    float scale;
    int32_t zeroPoint;
} QavrenOperandType;

/** Per-channel scales of a QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL operand. */
typedef struct QavrenSymmPerChannelQuantParams {
    /** The dimension that the channels run along. */
    uint32_t channelDim;
    /** Equal to the extent of that dimension. */
    uint32_t scaleCount;
    /** `scaleCount` positive scales. Read during the call only. */
    const float* scales;
} QavrenSymmPerChannelQuantParams;

typedef struct QavrenRuntimeVersion {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
} QavrenRuntimeVersion;

/* ---------------------------------------------------------------------------------------------- */
/* Version and fixed answers                                                                      */

/** Writes the library's version, 5.1.1. QAVREN_NULL_ARGUMENT for a null record. */
int Qavren_getVersion(QavrenRuntimeVersion* version);

/** Writes the size of the accelerator's on-chip memory in KiB, 256. QAVREN_NULL_ARGUMENT for null.
 */
int Qavren_getL1MemorySizeKb(uint32_t* sizeKb);

/** The loop time-out of a new execution, in nanoseconds. */
uint64_t Qavren_getDefaultLoopTimeout(void);

/** The largest loop time-out that an execution accepts, in nanoseconds. */
uint64_t Qavren_getMaximumLoopTimeout(void);

/* ---------------------------------------------------------------------------------------------- */
/* Devices                                                                                        */

/** Writes the number of devices that a caller may choose among. QAVREN_NULL_ARGUMENT for null. */
int Qavren_getDeviceCount(uint32_t* count);

/**
 * Writes the device at `index`, below the count; QAVREN_INVALID_ARGUMENT otherwise. The handle
 * belongs to the library, lives as long as the process and is never freed.
 */
int Qavren_getDevice(uint32_t index, QavrenDevice** device);

/** Writes the device's name, which the library owns. */
int QavrenDevice_getName(const QavrenDevice* device, const char** name);

/** Writes the device's description, which the library owns. */
int QavrenDevice_getDescription(const QavrenDevice* device, const char** description);

/**
 * Writes whether the library supports the extension of exactly this name (the case counts).
 * QAVREN_NULL_ARGUMENT for a null name or result.
 */
int QavrenDevice_getExtensionSupport(const char* extensionName, bool* isSupported);

/* ---------------------------------------------------------------------------------------------- */
/* Models                                                                                         */

/**
 * Creates an empty model. A model is built with the calls below, then finished; after that it
 * only serves compilations, and every call that would change it returns QAVREN_INVALID_STATE.
 * Writes null and returns QAVREN_ALLOCATION_FAILED when it cannot be allocated.
 */
int QavrenModel_create(QavrenModel** model);

/** Destroys the model; null is ignored. No compilation of it and no model that refers to it may
 * remain. */
void QavrenModel_free(QavrenModel* model);

/**
 * Freezes the model and takes in the graphs of the models that it refers to.
 * QAVREN_INVALID_STATE when it is already finished. QAVREN_INVALID_ARGUMENT, with the model still
 * open, when an operand is written by two operations, or by one although it is a model input or
 * has a value, or when a quantised operand has a zero point outside its type's range or a scale
 * that is not a finite positive number (a QAVREN_TENSOR_INT32 scale may also be 0).
 */
int QavrenModel_finish(QavrenModel* model);

/**
 * Appends an operand; operands are numbered from 0 in the order they are added. The record and
 * its extents are read during the call only. QAVREN_NULL_ARGUMENT for a null model or record, or
 * null extents with a non-zero count.
 */
int QavrenModel_addOperand(QavrenModel* model, const QavrenOperandType* type);

/**
 * Gives operand `index` a constant value. Up to 128 bytes are copied; a longer value is read in
 * place and must stay valid and unchanged while the model is compiled or queried. The length
 * must match the operand's type and shape, except for extension types. A null value of length 0
 * leaves an optional operand out; with another length it gives QAVREN_INVALID_ARGUMENT.
 */
int QavrenModel_setOperandValue(QavrenModel* model, int32_t index, const void* buffer,
                                size_t length);

/**
 * Makes operand `index` (of type QAVREN_MODEL) refer to the finished model `value`, which must
 * outlive this model and its compilations. QAVREN_INVALID_STATE when this model is finished or
 * `value` is not, QAVREN_INVALID_ARGUMENT for an unknown operand.
 */
int QavrenModel_setOperandValueFromModel(QavrenModel* model, int32_t index,
                                         const QavrenModel* value);

/**
 * Sets the per-channel scales of a QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL operand; the scales are
 * copied. QAVREN_INVALID_ARGUMENT for an unknown operand, another type, a channel dimension past
 * the rank or of unknown extent, a count other than that extent, or a scale not above 0.
 */
int QavrenModel_setOperandSymmPerChannelQuantParams(
    QavrenModel* model, int32_t index, const QavrenSymmPerChannelQuantParams* channelQuant);

/**
 * Appends an operation over operand indexes; the lists are read during the call only. Neither the
 * code nor the indexes are checked here: a bad one fails the compilation. QAVREN_NULL_ARGUMENT
 * for a null model or list.
 */
int QavrenModel_addOperation(QavrenModel* model, QavrenOperationType type, uint32_t inputCount,
                             const uint32_t* inputs, uint32_t outputCount, const uint32_t* outputs);

/**
 * Appends a vendor operation chosen by its name and vendor, optionally for one device (null for
 * any). The texts are copied.
 */
int QavrenModel_addOperationExtension(QavrenModel* model, const char* name, const char* vendor,
                                      const QavrenDevice* device, uint32_t inputCount,
                                      const uint32_t* inputs, uint32_t outputCount,
                                      const uint32_t* outputs);

/**
 * Names the model's inputs and outputs, replacing earlier lists. QAVREN_INVALID_ARGUMENT for an
 * unknown operand; the lists then hold the indexes before it.
 */
int QavrenModel_identifyInputsAndOutputs(QavrenModel* model, uint32_t inputCount,
                                         const uint32_t* inputs, uint32_t outputCount,
                                         const uint32_t* outputs);

/** Lets 32-bit float arithmetic be carried out with 16-bit floats. */
int QavrenModel_relaxComputationFloat32toFloat16(QavrenModel* model, bool allow);

/** Leaves the inputs in the device's own layout: the caller converts them. */
int QavrenModel_suppressInputConversion(QavrenModel* model, bool suppress);

/** Leaves the outputs in the device's own layout: the caller converts them. */
int QavrenModel_suppressOutputConversion(QavrenModel* model, bool suppress);

/**
 * Writes, for each of the first `operationCount` operations of the finished model, whether some
 * device can run it. The model's constant references must still be valid. QAVREN_INVALID_STATE
 * for a model that is not finished.
 */
int QavrenModel_getSupportedOperations(QavrenModel* model, bool* supportedOps,
                                       uint32_t operationCount);

/** Like QavrenModel_getSupportedOperations, for the chosen devices and every operation. */
int QavrenModel_getSupportedOperationsForDevices(const QavrenModel* model,
                                                 const QavrenDevice* const* devices,
                                                 uint32_t deviceCount, bool* supportedOps);

/**
 * Rebuilds a model and a finished compilation from bytes that
 * QavrenCompilation_storeCompiledNetwork wrote. The bytes are read during the call only. On
 * failure the result pointers keep what they held.
 */
int QavrenModel_restoreFromCompiledNetwork(QavrenModel** model, QavrenCompilation** compilation,
                                           const void* buffer, size_t size);

/**
 * Writes the code of operand type `operandCodeWithinExtension` of the extension `extensionName`
 * in this model's numbering. QAVREN_OPERATION_FAILED for an extension that is not supported;
 * QAVREN_INVALID_STATE for one that a finished model does not use already.
 */
int QavrenModel_getExtensionOperandType(QavrenModel* model, const char* extensionName,
                                        uint16_t operandCodeWithinExtension, int32_t* type);

/** The same for an operation type; operand and operation codes share one numbering. */
int QavrenModel_getExtensionOperationType(QavrenModel* model, const char* extensionName,
                                          uint16_t operationCodeWithinExtension,
                                          QavrenOperationType* type);

/**
 * Attaches data to an operand of an extension type; the bytes are copied.
 * QAVREN_INVALID_ARGUMENT for an unknown operand, a built-in type, or data and length of which
 * only one is given.
 */
int QavrenModel_setOperandExtensionData(QavrenModel* model, int32_t index, const void* data,
                                        size_t length);

/**
 * Sets the folder that a debug compilation of this model writes its report into, before the
 * model is finished; the text is copied. QAVREN_INVALID_ARGUMENT for an empty path.
 */
int QavrenDebug_setReportPath(QavrenModel* model, const char* path);

/* ---------------------------------------------------------------------------------------------- */
/* Compilations                                                                                   */

/**
 * Creates a compilation of a finished model for the library's own choice of devices; the model
 * must outlive it. QAVREN_INVALID_STATE, with null written, for a model that is not finished.
 */
int QavrenCompilation_create(QavrenModel* model, QavrenCompilation** compilation);

/**
 * Creates a compilation for the chosen devices: each once, none null. QAVREN_INVALID_ARGUMENT
 * for an empty, repeated or unknown device; QAVREN_INVALID_STATE for an unfinished model.
 */
int QavrenCompilation_createForDevices(QavrenModel* model, const QavrenDevice* const* devices,
                                       uint32_t deviceCount, QavrenCompilation** compilation);

/** Creates a compilation that writes a debug report while it compiles and runs. */
int QavrenCompilation_createForDebug(QavrenModel* model, QavrenCompilation** compilation);

/** Destroys the compilation; null is ignored. Its executions must be gone. */
void QavrenCompilation_free(QavrenCompilation* compilation);

/**
 * Compiles the model, or loads it from the cache when caching is set and the cache holds it.
 * QAVREN_INVALID_STATE when already finished, QAVREN_COMPILE_FAILED when it cannot be compiled.
 */
int QavrenCompilation_finish(QavrenCompilation* compilation);

/**
 * Keeps the compiled network in `cacheDir` under the token's name, and reads it from there when
 * it is valid. `token` holds QAVREN_BYTE_SIZE_OF_CACHE_TOKEN bytes.
 */
int QavrenCompilation_setCaching(QavrenCompilation* compilation, const char* cacheDir,
                                 const uint8_t* token);

/**
 * Sets a QavrenPreferenceCode; QAVREN_INVALID_ARGUMENT for 4 or more, QAVREN_INVALID_STATE once
 * finished.
 */
int QavrenCompilation_setPreference(QavrenCompilation* compilation, int32_t preference);

/**
 * Sets a QavrenPriorityCode; QAVREN_INVALID_ARGUMENT for any other value, QAVREN_INVALID_STATE
 * once finished.
 */
int QavrenCompilation_setPriority(QavrenCompilation* compilation, int priority);

/** Writes the extents of input `index` in the device's padded layout. */
int QavrenCompilation_getInputPaddedDimensions(QavrenCompilation* compilation, int32_t index,
                                               uint32_t* dimensions);

/** Writes the extents of output `index` in the device's padded layout. */
int QavrenCompilation_getOutputPaddedDimensions(QavrenCompilation* compilation, int32_t index,
                                                uint32_t* dimensions);

/** Writes the byte size of input `index` in the device's padded layout. */
int QavrenCompilation_getInputPaddedSize(QavrenCompilation* compilation, int32_t index,
                                         size_t* size);

/** Writes the byte size of output `index` in the device's padded layout. */
int QavrenCompilation_getOutputPaddedSize(QavrenCompilation* compilation, int32_t index,
                                          size_t* size);

/** Sets the on-chip memory that the compiled network may use, in KiB. */
int QavrenCompilation_setL1MemorySizeKb(QavrenCompilation* compilation, uint32_t sizeKb);

/** Writes the size of the bytes that QavrenCompilation_storeCompiledNetwork would write. */
int QavrenCompilation_getCompiledNetworkSize(QavrenCompilation* compilation, size_t* size);

/** Writes the finished compilation, with its model, into `buffer` of `size` bytes. */
int QavrenCompilation_storeCompiledNetwork(QavrenCompilation* compilation, void* buffer,
                                           size_t size);

/**
 * Sets QavrenOptimizationHint bits; QAVREN_INVALID_STATE once an execution was created, and
 * QAVREN_INVALID_ARGUMENT for batch processing of a model whose first input has a batch below 2.
 */
int QavrenCompilation_setOptimizationHint(QavrenCompilation* compilation, uint32_t hint);

/**
 * Adds compile options, separated by blanks; the text is copied. QAVREN_INVALID_STATE once an
 * execution was created.
 */
int QavrenCompilation_setOptimizationString(QavrenCompilation* compilation, const char* options);

/** Lets inputs and outputs keep the device's alignment padding trimmed off. */
int QavrenCompilation_setTrimIOAlignment(QavrenCompilation* compilation, bool enable);

/** Computes dilated convolutions in software. */
int QavrenCompilation_setSWDilatedConv(QavrenCompilation* compilation, bool enable);

/* ---------------------------------------------------------------------------------------------- */
/* Executions                                                                                     */

/**
 * Creates an execution of a finished compilation, which must outlive it; may be called from
 * several threads at once. QAVREN_INVALID_STATE for a compilation that is not finished.
 */
int QavrenExecution_create(QavrenCompilation* compilation, QavrenExecution** execution);

/**
 * Destroys the execution; null is ignored. The events of its fenced starts must no longer be
 * waited on.
 */
void QavrenExecution_free(QavrenExecution* execution);

/** Binds input `index` to caller memory, which must stay valid until the run ends. */
int QavrenExecution_setInput(QavrenExecution* execution, int32_t index,
                             const QavrenOperandType* type, const void* buffer, size_t length);

/** Binds output `index` to caller memory, which must stay valid until the run ends. */
int QavrenExecution_setOutput(QavrenExecution* execution, int32_t index,
                              const QavrenOperandType* type, void* buffer, size_t length);

/** Binds input `index` to `length` bytes at `offset` of a memory object. */
int QavrenExecution_setInputFromMemory(QavrenExecution* execution, int32_t index,
                                       const QavrenOperandType* type, const QavrenMemory* memory,
                                       size_t offset, size_t length);

/** Binds output `index` to `length` bytes at `offset` of a memory object. */
int QavrenExecution_setOutputFromMemory(QavrenExecution* execution, int32_t index,
                                        const QavrenOperandType* type, const QavrenMemory* memory,
                                        size_t offset, size_t length);

/**
 * Runs the execution and returns when it has ended. QAVREN_OUTPUT_BUFFER_TOO_SMALL,
 * QAVREN_INFERENCE_TIMEOUT or QAVREN_OPERATION_FAILED when the run failed.
 */
int QavrenExecution_compute(QavrenExecution* execution);

/**
 * Starts the execution once every event of `dependencies` has signalled, and writes an event
 * that signals when it ends. `dependencies` may be null when `dependencyCount` is 0. `duration`
 * is not used.
 */
int QavrenExecution_startComputeWithDependencies(QavrenExecution* execution,
                                                 const QavrenEvent* const* dependencies,
                                                 uint32_t dependencyCount, uint64_t duration,
                                                 QavrenEvent** event);

/** Sets the time-out of loops in nanoseconds; longer values are cut to the maximum. */
int QavrenExecution_setLoopTimeout(QavrenExecution* execution, uint64_t duration);

/** Sets the boost value of the execution's devices, 0 to 100; QAVREN_INVALID_ARGUMENT above. */
int QavrenExecution_setBoostHint(QavrenExecution* execution, uint8_t boostValue);

/** After a run, writes the rank of output `index`. */
int QavrenExecution_getOutputOperandRank(QavrenExecution* execution, int32_t index, uint32_t* rank);

/** After a run, writes the extents of output `index`; `dimensions` has room for its rank. */
int QavrenExecution_getOutputOperandDimensions(QavrenExecution* execution, int32_t index,
                                               uint32_t* dimensions);

/* ---------------------------------------------------------------------------------------------- */
/* Memory objects                                                                                 */

/**
 * Makes a memory object of `size` bytes at `offset` of the file descriptor, mapped with the
 * `mmap` protection bits `protect`. The caller keeps the descriptor and keeps it open while
 * executions use the object. QAVREN_INVALID_ARGUMENT for a size of 0 or a negative descriptor;
 * null is written on every failure.
 */
int QavrenMemory_createFromFd(size_t size, int protect, int fd, size_t offset,
                              QavrenMemory** memory);

/**
 * Makes a memory object over a hardware buffer, which the caller keeps alive while executions
 * use the object. The library neither acquires nor releases it.
 */
int QavrenMemory_createFromAHardwareBuffer(const AHardwareBuffer* buffer, QavrenMemory** memory);

/** Destroys the memory object; null is ignored. No execution may still use it. */
void QavrenMemory_free(QavrenMemory* memory);

/* ---------------------------------------------------------------------------------------------- */
/* Events                                                                                         */

/**
 * Makes an event over a sync fence descriptor, which must be positive. The event keeps a
 * duplicate: the caller keeps its own. QAVREN_INVALID_ARGUMENT, with null written, for a
 * descriptor below 1 or one that cannot be duplicated.
 */
int QavrenEvent_createFromSyncFenceFd(int syncFenceFd, QavrenEvent** event);

/**
 * Writes a new duplicate of the event's sync fence descriptor, which the caller then owns;
 * QAVREN_OPERATION_FAILED and -1 when the event has none.
 */
int QavrenEvent_getSyncFenceFd(const QavrenEvent* event, int* syncFenceFd);

/**
 * Waits until the event signals and returns the result of the work behind it: the execution's
 * code when it failed, else QAVREN_OPERATION_FAILED when the fence reports an error. May be
 * called any number of times; every call answers the same. The execution that made the event
 * must still exist.
 */
int QavrenEvent_wait(QavrenEvent* event);

/** Waits for the event, completes the work behind it, and destroys it; null is ignored. */
void QavrenEvent_free(QavrenEvent* event);

#ifdef __cplusplus
}
#endif

#endif /* QAVREN_QAVREN_H */
