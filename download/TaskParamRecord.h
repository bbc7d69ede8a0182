#pragma once
// The task parameter record from which the download engine creates a task: 16 fields
// back to back, named as the engine names them, at the offsets of the engine's contract
// (contract/dlengine.h). The reserved fields hold zero, but "nReserved1" the int32 5.

#include "contract/dlengine.h"
#include "download/FieldRecord.h"

#include <cstdint>
#include <string>
#include <string_view>

class TaskParamRecord final {
public:
    static constexpr std::int32_t recordSize = DLENGINE_PARAM_SIZE;
    // The longest texts the fields hold whole, in UTF-16 units without the terminator:
    // a longer one would be cut and name another address or folder.
    static constexpr std::size_t longestUrlUnits = DLENGINE_PARAM_URL_SIZE / 2 - 1;
    static constexpr std::size_t longestFolderUnits = DLENGINE_PARAM_FOLDER_SIZE / 2 - 1;

    TaskParamRecord() = default;
    ~TaskParamRecord() = default;
    TaskParamRecord(const TaskParamRecord&) = delete;
    TaskParamRecord& operator=(const TaskParamRecord&) = delete;

    // Lays the record out anew with these values (texts in code page 936). Returns the
    // block's address, or nullptr when the record cannot be laid out.
    std::uint8_t* defineFields(std::string_view address = {}, std::string_view referrer = {},
                               std::string_view cookies = {}, std::string_view fileName = {},
                               std::string_view folder = {}, bool givenAddressOnly = false,
                               bool noSmartNaming = false, bool useResume = true);
    void release() { record_.release(); }
    std::uint8_t* baseAddress() const { return record_.baseAddress(); }
    const FieldRecord& fields() const { return record_; }

    // Each accessor reads its field without an argument, and writes it with one
    // (true when written). Without a layout they read false or empty text.
    std::string url() const;
    bool url(std::string_view value);
    std::string referrer() const;
    bool referrer(std::string_view value);
    std::string cookies() const;
    bool cookies(std::string_view value);
    std::string fileName() const;
    bool fileName(std::string_view value);
    std::string folder() const;
    bool folder(std::string_view value);
    bool givenAddressOnly() const;
    bool givenAddressOnly(bool value);
    bool noSmartNaming() const;
    bool noSmartNaming(bool value);
    bool useResume() const;
    bool useResume(bool value);

private:
    FieldRecord record_;
};
