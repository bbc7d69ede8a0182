#pragma once
// The task information record into which the download engine reports a task's
// progress: 28 fields back to back, named as the engine names them, at the offsets of
// the engine's contract (contract/dlengine.h). The one-byte "原始资源" puts every later
// field at an odd offset.

#include "contract/dlengine.h"
#include "download/FieldRecord.h"

#include <cstdint>
#include <string>
#include <string_view>

class TaskInfoRecord final {
public:
    static constexpr std::int32_t recordSize = DLENGINE_INFO_SIZE;

    TaskInfoRecord() = default;
    ~TaskInfoRecord() = default;
    TaskInfoRecord(const TaskInfoRecord&) = delete;
    TaskInfoRecord& operator=(const TaskInfoRecord&) = delete;

    // Lays the record out anew: state paused, every other byte zero. Returns the block's
    // address, or nullptr when the record cannot be laid out.
    std::uint8_t* defineFields();
    void release() { record_.release(); }
    std::uint8_t* baseAddress() const { return record_.baseAddress(); }
    const FieldRecord& fields() const { return record_; }

    // Each accessor reads its field without an argument, and writes it with one
    // (true when written). Without a layout they read zero, false or empty text.
    std::int32_t state() const;
    bool state(std::int32_t value);
    std::int32_t failureCode() const;
    bool failureCode(std::int32_t value);
    std::string fileName() const; // code page 936
    bool fileName(std::string_view value);
    std::int64_t totalSize() const;
    bool totalSize(std::int64_t value);
    std::int64_t downloadedBytes() const;
    bool downloadedBytes(std::int64_t value);
    float progress() const;
    bool progress(float value);
    std::int32_t totalSources() const;
    bool totalSources(std::int32_t value);
    std::int32_t availableSources() const;
    bool availableSources(std::int32_t value);
    std::int64_t p2pBytes() const;
    bool p2pBytes(std::int64_t value);
    std::int64_t originBytes() const;
    bool originBytes(std::int64_t value);
    std::int64_t mirrorBytes() const;
    bool mirrorBytes(std::int64_t value);
    std::int32_t speed() const;
    bool speed(std::int32_t value);
    std::int32_t speedP2S() const;
    bool speedP2S(std::int32_t value);
    std::int32_t speedP2P() const;
    bool speedP2P(std::int32_t value);
    bool originSource() const;
    bool originSource(bool value);
    std::int32_t createFile() const;
    bool createFile(std::int32_t value);

private:
    FieldRecord record_;
};
