/*
 * Builds the task information record from a table of 28 field names and sizes, checks at compile
 * time that the offsets those sizes add up to match the engine's contract, and reads or writes
 * each reported value by its field name. The table is the one source of the layout. defineFields
 * adds the fields in table order, so each field's offset is the sum of the sizes before it. The
 * Field enum turns accessor names into table positions, and name() turns those positions into the
 * stored names the record is searched by. defineFields must run before any accessor can reach a
 * field.
 */
#include "download/TaskInfoRecord.h"

#include "contract/dlengine.h"
#include "download/FieldValues.h"
#include "text/Codepage.h"

#include <array>
#include <vector>

namespace {

// The engine's layout, in order; the offsets follow from the sizes, and are checked
// against the engine's below.
constexpr std::array<FieldLayout, 28> infoFields{{
    {"当前状态", 4},       {"失败代码", 4},     {"文件名", DLENGINE_INFO_FILE_NAME_SIZE},
    {"szReserved0", 520},  {"文件总大小", 8},   {"已下载速度", 8},
    {"下载进度", 4},       {"nReserved0", 4},   {"总资源数", 4},
    {"可用资源数", 4},     {"nReserved1", 4},   {"nReserved2", 4},
    {"nReserved3", 4},     {"nReserved4", 4},   {"nReserved5", 8},
    {"P2P字节数", 8},      {"nReserved6", 8},   {"原始资源字节数", 8},
    {"镜像资源字节数", 8}, {"nReserved7", 8},   {"nReserved8", 8},
    {"下载速度", 4},       {"下载速度P2S", 4},  {"下载速度P2P", 4},
    {"原始资源", 1},       {"fHashPercent", 4}, {"创建文件", 4},
    {"reserved", 256},
}};

// These are positions in infoFields, not byte offsets. The reserved entries have no accessor, so
// the numbering skips 3, 7, 10 to 14, 16, 19, 20, 25 and 27.
enum Field : std::size_t {
    State = 0,
    FailureCode = 1,
    FileName = 2,
    TotalSize = 4,
    DownloadedBytes = 5,
    Progress = 6,
    TotalSources = 8,
    AvailableSources = 9,
    P2pBytes = 15,
    OriginBytes = 17,
    MirrorBytes = 18,
    Speed = 21,
    SpeedP2S = 22,
    SpeedP2P = 23,
    OriginSource = 24,
    CreateFile = 26,
};

// Each assert stops the build if a size in the table drifts from the engine's layout. For example,
// one byte more in the 520-byte reserved field would move TotalSize and every later field off its
// contract offset.
static_assert(fieldOffset(infoFields, State) == DLENGINE_INFO_STATE);
static_assert(fieldOffset(infoFields, FailureCode) == DLENGINE_INFO_FAILURE_CODE);
static_assert(fieldOffset(infoFields, FileName) == DLENGINE_INFO_FILE_NAME);
static_assert(fieldOffset(infoFields, TotalSize) == DLENGINE_INFO_TOTAL_SIZE);
static_assert(fieldOffset(infoFields, DownloadedBytes) == DLENGINE_INFO_DOWNLOADED_BYTES);
static_assert(fieldOffset(infoFields, Progress) == DLENGINE_INFO_PROGRESS);
static_assert(fieldOffset(infoFields, TotalSources) == DLENGINE_INFO_TOTAL_SOURCES);
static_assert(fieldOffset(infoFields, AvailableSources) == DLENGINE_INFO_ACTIVE_SOURCES);
static_assert(fieldOffset(infoFields, P2pBytes) == DLENGINE_INFO_P2P_BYTES);
static_assert(fieldOffset(infoFields, OriginBytes) == DLENGINE_INFO_ORIGIN_BYTES);
static_assert(fieldOffset(infoFields, MirrorBytes) == DLENGINE_INFO_MIRROR_BYTES);
static_assert(fieldOffset(infoFields, Speed) == DLENGINE_INFO_SPEED);
static_assert(fieldOffset(infoFields, SpeedP2S) == DLENGINE_INFO_SPEED_P2S);
static_assert(fieldOffset(infoFields, SpeedP2P) == DLENGINE_INFO_SPEED_P2P);
static_assert(fieldOffset(infoFields, OriginSource) == DLENGINE_INFO_ORIGIN_IN_USE);
static_assert(fieldOffset(infoFields, CreateFile) == DLENGINE_INFO_FILE_CREATED);
// Passing the count as the index asks for the offset just past the last field, which is the sum of
// all 28 sizes; it must equal the record size the engine expects.
static_assert(fieldOffset(infoFields, infoFields.size()) == DLENGINE_INFO_SIZE);

// The field names as the record stores them: code page 936 texts.
const std::string& name(std::size_t field) {
    // The names are built once, on the first call, from the whole table, so an index from Field
    // always lands on the name of the same table entry. The language makes this static's first
    // initialisation thread-safe.
    static const std::vector<std::string> names = cp936FieldNames(infoFields);
    return names[field];
}

} // namespace

std::uint8_t* TaskInfoRecord::defineFields() {
    // When the block cannot be made, the function returns before any field is added.
    std::uint8_t* block = record_.init(1, 0xCC, recordSize);
    if (block == nullptr) {
        return nullptr;
    }
    // The four bytes are given lowest first, so the int32 state field reads back as the paused
    // state.
    const std::uint8_t statePaused[4] = {DLENGINE_STATE_PAUSED, 0, 0, 0};
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    // The fields must be added in table order, because that order is what makes the record's
    // offsets the ones checked above.
    for (std::size_t i = 0; i < infoFields.size(); ++i) {
        // An empty span gives the field no initial bytes of its own. Only the state and the
        // failure code get explicit ones here.
        std::span<const std::uint8_t> initial;
        if (i == State) {
            initial = statePaused;
        } else if (i == FailureCode) {
            initial = zero;
        }
        record_.addField(name(i), infoFields[i].size, initial);
    }
    return record_.baseAddress();
}

// Every getter and setter finds its field by the stored name rather than by an offset, so they
// follow whatever layout defineFields made. Before that, they fall back to the defaults the header
// describes.
std::int32_t TaskInfoRecord::state() const {
    return readNumberField<std::int32_t>(record_, name(State));
}
bool TaskInfoRecord::state(std::int32_t value) {
    return writeNumberField(record_, name(State), value);
}
std::int32_t TaskInfoRecord::failureCode() const {
    return readNumberField<std::int32_t>(record_, name(FailureCode));
}
bool TaskInfoRecord::failureCode(std::int32_t value) {
    return writeNumberField(record_, name(FailureCode), value);
}
std::string TaskInfoRecord::fileName() const {
    return readTextField(record_, name(FileName));
}
bool TaskInfoRecord::fileName(std::string_view value) {
    return writeTextField(record_, name(FileName), value);
}
std::int64_t TaskInfoRecord::totalSize() const {
    return readNumberField<std::int64_t>(record_, name(TotalSize));
}
bool TaskInfoRecord::totalSize(std::int64_t value) {
    return writeNumberField(record_, name(TotalSize), value);
}
std::int64_t TaskInfoRecord::downloadedBytes() const {
    return readNumberField<std::int64_t>(record_, name(DownloadedBytes));
}
bool TaskInfoRecord::downloadedBytes(std::int64_t value) {
    return writeNumberField(record_, name(DownloadedBytes), value);
}
// Progress is stored as a four-byte float and read back as one, not as an integer.
float TaskInfoRecord::progress() const {
    return readNumberField<float>(record_, name(Progress));
}
bool TaskInfoRecord::progress(float value) {
    return writeNumberField(record_, name(Progress), value);
}
std::int32_t TaskInfoRecord::totalSources() const {
    return readNumberField<std::int32_t>(record_, name(TotalSources));
}
bool TaskInfoRecord::totalSources(std::int32_t value) {
    return writeNumberField(record_, name(TotalSources), value);
}
std::int32_t TaskInfoRecord::availableSources() const {
    return readNumberField<std::int32_t>(record_, name(AvailableSources));
}
bool TaskInfoRecord::availableSources(std::int32_t value) {
    return writeNumberField(record_, name(AvailableSources), value);
}
std::int64_t TaskInfoRecord::p2pBytes() const {
    return readNumberField<std::int64_t>(record_, name(P2pBytes));
}
bool TaskInfoRecord::p2pBytes(std::int64_t value) {
    return writeNumberField(record_, name(P2pBytes), value);
}
std::int64_t TaskInfoRecord::originBytes() const {
    return readNumberField<std::int64_t>(record_, name(OriginBytes));
}
bool TaskInfoRecord::originBytes(std::int64_t value) {
    return writeNumberField(record_, name(OriginBytes), value);
}
std::int64_t TaskInfoRecord::mirrorBytes() const {
    return readNumberField<std::int64_t>(record_, name(MirrorBytes));
}
bool TaskInfoRecord::mirrorBytes(std::int64_t value) {
    return writeNumberField(record_, name(MirrorBytes), value);
}
std::int32_t TaskInfoRecord::speed() const {
    return readNumberField<std::int32_t>(record_, name(Speed));
}
bool TaskInfoRecord::speed(std::int32_t value) {
    return writeNumberField(record_, name(Speed), value);
}
std::int32_t TaskInfoRecord::speedP2S() const {
    return readNumberField<std::int32_t>(record_, name(SpeedP2S));
}
bool TaskInfoRecord::speedP2S(std::int32_t value) {
    return writeNumberField(record_, name(SpeedP2S), value);
}
std::int32_t TaskInfoRecord::speedP2P() const {
    return readNumberField<std::int32_t>(record_, name(SpeedP2P));
}
bool TaskInfoRecord::speedP2P(std::int32_t value) {
    return writeNumberField(record_, name(SpeedP2P), value);
}
// This is the one-byte field: it goes through the logical reader and writer, not the number ones.
bool TaskInfoRecord::originSource() const {
    return readLogicalField(record_, name(OriginSource));
}
bool TaskInfoRecord::originSource(bool value) {
    return writeLogicalField(record_, name(OriginSource), value);
}
// Despite its name, this field is read and written as an int32 number.
std::int32_t TaskInfoRecord::createFile() const {
    return readNumberField<std::int32_t>(record_, name(CreateFile));
}
bool TaskInfoRecord::createFile(std::int32_t value) {
    return writeNumberField(record_, name(CreateFile), value);
}
