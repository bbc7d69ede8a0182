/*
 * Builds the parameter record from which the engine creates a task, using a table of 16 field
 * names and sizes with compile-time checks that their summed offsets match the contract.
 * defineFields fills the fields in table order: the texts passed in go in through
 * utf16leWithTerminator, and the three logical fields take one byte of 1 or 0. Afterwards, the
 * accessors reach each field by its stored name, so they depend on defineFields having laid the
 * record out first.
 */
#include "download/TaskParamRecord.h"

#include "contract/dlengine.h"
#include "download/FieldValues.h"
#include "text/Codepage.h"

#include <array>
#include <vector>

namespace {

// The engine's layout, in order; the offsets follow from the sizes, and are checked
// against the engine's below.
constexpr std::array<FieldLayout, 16> paramFields{{
    {"nReserved", 4},
    {"URL", DLENGINE_PARAM_URL_SIZE},
    {"引用页", DLENGINE_PARAM_REFERRER_SIZE},
    {"Cookies", DLENGINE_PARAM_COOKIES_SIZE},
    {"文件名", DLENGINE_PARAM_FILE_NAME_SIZE},
    {"szReserved0", 520},
    {"路径", DLENGINE_PARAM_FOLDER_SIZE},
    {"hReserved", 4},
    {"bReserved", 4},
    {"szReserved1", 128},
    {"szReserved2", 128},
    {"原始地址下载", DLENGINE_PARAM_LOGICAL_SIZE},
    {"nReserved1", 4},
    {"禁止智能命名", DLENGINE_PARAM_LOGICAL_SIZE},
    {"是否用续传", DLENGINE_PARAM_LOGICAL_SIZE},
    {"reserved", 8192},
}};

// These are table positions of the fields that get a value or an offset check. The fields left out
// get no initial bytes in defineFields.
enum Field : std::size_t {
    Url = 1,
    Referrer = 2,
    Cookies = 3,
    FileName = 4,
    Folder = 6,
    BReserved = 8,
    GivenAddressOnly = 11,
    NReserved1 = 12,
    NoSmartNaming = 13,
    UseResume = 14,
};

// As in the information record, a wrong size anywhere in the table moves every later offset and
// stops the build. The last assert ties the sum of all 16 sizes to the record size.
static_assert(fieldOffset(paramFields, Url) == DLENGINE_PARAM_URL);
static_assert(fieldOffset(paramFields, Referrer) == DLENGINE_PARAM_REFERRER);
static_assert(fieldOffset(paramFields, Cookies) == DLENGINE_PARAM_COOKIES);
static_assert(fieldOffset(paramFields, FileName) == DLENGINE_PARAM_FILE_NAME);
static_assert(fieldOffset(paramFields, Folder) == DLENGINE_PARAM_FOLDER);
static_assert(fieldOffset(paramFields, GivenAddressOnly) == DLENGINE_PARAM_GIVEN_ADDRESS_ONLY);
// This check pins where the value 5 written by defineFields lands in the block.
static_assert(fieldOffset(paramFields, NReserved1) == DLENGINE_PARAM_RESERVED_FIVE);
static_assert(fieldOffset(paramFields, NoSmartNaming) == DLENGINE_PARAM_NO_SMART_NAMING);
static_assert(fieldOffset(paramFields, UseResume) == DLENGINE_PARAM_USE_RESUME);
static_assert(fieldOffset(paramFields, paramFields.size()) == DLENGINE_PARAM_SIZE);

const std::string& name(std::size_t field) {
    // The names are built once, on the first call, and indexed by the same positions as
    // paramFields.
    static const std::vector<std::string> names = cp936FieldNames(paramFields);
    return names[field];
}

// This gives one byte, 1 for true and 0 for false. The field itself is DLENGINE_PARAM_LOGICAL_SIZE
// bytes long, so only its first byte comes from here.
ByteBuffer logicalByte(bool value) {
    return ByteBuffer{static_cast<std::uint8_t>(value ? 1 : 0)};
}

} // namespace

std::uint8_t* TaskParamRecord::defineFields(std::string_view address, std::string_view referrer,
                                            std::string_view cookies, std::string_view fileName,
                                            std::string_view folder, bool givenAddressOnly,
                                            bool noSmartNaming, bool useResume) {
    // When the block cannot be made, nothing is added and the caller gets nullptr.
    if (record_.init(1, 0xCC, recordSize) == nullptr) {
        return nullptr;
    }
    // Walking the table in order, with the switch choosing each field's initial bytes, keeps the
    // offsets the fields are added at equal to the ones checked above.
    for (std::size_t i = 0; i < paramFields.size(); ++i) {
        ByteBuffer initial;
        switch (i) {
        case Url:
            // A text longer than its field holds would be cut, and longestUrlUnits in the header
            // gives the limit. For instance, a field of 4096 bytes would hold 2047 UTF-16 units
            // plus the terminator.
            initial = utf16leWithTerminator(address);
            break;
        case Referrer:
            initial = utf16leWithTerminator(referrer);
            break;
        case Cookies:
            initial = utf16leWithTerminator(cookies);
            break;
        case FileName:
            initial = utf16leWithTerminator(fileName);
            break;
        case Folder:
            initial = utf16leWithTerminator(folder);
            break;
        case BReserved:
            initial = ByteBuffer{0x00};
            break;
        case NReserved1:
            initial = ByteBuffer{0x05};
            break;
        case GivenAddressOnly:
            initial = logicalByte(givenAddressOnly);
            break;
        case NoSmartNaming:
            initial = logicalByte(noSmartNaming);
            break;
        case UseResume:
            initial = logicalByte(useResume);
            break;
        // The reserved fields not named above get no initial bytes.
        default:
            break;
        }
        record_.addField(name(i), paramFields[i].size, initial);
    }
    return record_.baseAddress();
}

// Each accessor finds its field by its stored name. Texts go through readTextField and
// writeTextField, and logical values through the logical reader and writer.
std::string TaskParamRecord::url() const {
    return readTextField(record_, name(Url));
}
bool TaskParamRecord::url(std::string_view value) {
    return writeTextField(record_, name(Url), value);
}
std::string TaskParamRecord::referrer() const {
    return readTextField(record_, name(Referrer));
}
bool TaskParamRecord::referrer(std::string_view value) {
    return writeTextField(record_, name(Referrer), value);
}
std::string TaskParamRecord::cookies() const {
    return readTextField(record_, name(Cookies));
}
bool TaskParamRecord::cookies(std::string_view value) {
    return writeTextField(record_, name(Cookies), value);
}
std::string TaskParamRecord::fileName() const {
    return readTextField(record_, name(FileName));
}
bool TaskParamRecord::fileName(std::string_view value) {
    return writeTextField(record_, name(FileName), value);
}
std::string TaskParamRecord::folder() const {
    return readTextField(record_, name(Folder));
}
bool TaskParamRecord::folder(std::string_view value) {
    return writeTextField(record_, name(Folder), value);
}
bool TaskParamRecord::givenAddressOnly() const {
    return readLogicalField(record_, name(GivenAddressOnly));
}
bool TaskParamRecord::givenAddressOnly(bool value) {
    return writeLogicalField(record_, name(GivenAddressOnly), value);
}
bool TaskParamRecord::noSmartNaming() const {
    return readLogicalField(record_, name(NoSmartNaming));
}
bool TaskParamRecord::noSmartNaming(bool value) {
    return writeLogicalField(record_, name(NoSmartNaming), value);
}
bool TaskParamRecord::useResume() const {
    return readLogicalField(record_, name(UseResume));
}
bool TaskParamRecord::useResume(bool value) {
    return writeLogicalField(record_, name(UseResume), value);
}
