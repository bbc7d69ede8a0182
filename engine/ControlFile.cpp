/*
 * Parses an aria2 control file into the facts about its download: piece length, total length,
 * finished bytes and how far the file has been written. Reader walks the bytes in order, reading
 * big-endian numbers and runs of bytes and refusing any read past the end. readControlFile reads
 * the header and the piece bitfield, then readFinishedPieces and readPiecesInFlight add to the
 * same ControlFacts. Any out-of-range field, short read or leftover byte makes the whole file read
 * as nothing.
 */
#include "engine/ControlFile.h"

#include <algorithm>

namespace {

// aria2 fetches a piece in blocks of 16 KiB; a piece in flight records which it has.
constexpr std::uint64_t blockLength = 16 * 1024;

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // Numbers are big-endian: the two bytes 01 02 read as 258. The size check cannot underflow,
    // because at_ never passes the end.
    std::optional<std::uint64_t> number(std::size_t width) {
        if (bytes_.size() - at_ < width)
            return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += width;
        return value;
    }

    std::optional<std::string_view> bytes(std::uint64_t count) {
        if (bytes_.size() - at_ < count)
            return std::nullopt;
        const std::string_view taken = bytes_.substr(at_, static_cast<std::size_t>(count));
        at_ += static_cast<std::size_t>(count);
        return taken;
    }

    bool atEnd() const { return at_ == bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// This gives the number of bytes needed for one bit per unit, rounded up twice. For example,
// 40,000 bytes in 16 KiB blocks make 3 blocks, which fit in 1 byte.
std::uint64_t bitfieldLengthFor(std::uint64_t length, std::uint64_t unit) {
    return ((length + unit - 1) / unit + 7) / 8;
}

// Bits run from the high bit down, so index 0 is 0x80 of the first byte and index 9 is 0x40 of the
// second.
bool bitSet(std::string_view bitfield, std::uint64_t index) {
    return static_cast<unsigned char>(bitfield[index / 8]) & (0x80u >> (index % 8));
}

// The bytes of the pieces whose bit is set (the last piece may be shorter), and where the
// last of them ends.
void readFinishedPieces(std::string_view bitfield, ControlFacts& facts) {
    const auto pieceLength = static_cast<std::uint64_t>(facts.pieceLength);
    const auto totalLength = static_cast<std::uint64_t>(facts.totalLength);
    // For example, a total of 2.5 MiB in 1 MiB pieces makes 3 pieces; a finished last piece adds
    // 0.5 MiB and sets writtenEnd to 2.5 MiB.
    const std::uint64_t pieces = (totalLength + pieceLength - 1) / pieceLength;
    for (std::uint64_t piece = 0; piece < pieces; ++piece) {
        if (!bitSet(bitfield, piece))
            continue;
        const std::uint64_t end = std::min(totalLength, (piece + 1) * pieceLength);
        facts.finishedBytes += static_cast<std::int64_t>(end - piece * pieceLength);
        facts.writtenEnd = std::max(facts.writtenEnd, static_cast<std::int64_t>(end));
    }
}

// Reads the pieces in flight, checking each as aria2 does when it loads them, and moves
// `writtenEnd` past the blocks they have.
bool readPiecesInFlight(Reader& reader, ControlFacts& facts) {
    const auto pieceLength = static_cast<std::uint64_t>(facts.pieceLength);
    const auto totalLength = static_cast<std::uint64_t>(facts.totalLength);
    const std::uint64_t pieces = (totalLength + pieceLength - 1) / pieceLength;
    const auto count = reader.number(4);
    if (!count || *count > pieces)
        return false;
    for (std::uint64_t k = 0; k < *count; ++k) {
        const auto index = reader.number(4);
        const auto length = reader.number(4);
        const auto bitfieldLength = reader.number(4);
        if (!index || !length || !bitfieldLength || *index >= pieces || *length == 0 ||
            *length > pieceLength || *bitfieldLength != bitfieldLengthFor(*length, blockLength))
            return false;
        const auto blocks = reader.bytes(*bitfieldLength);
        if (!blocks)
            return false;
        const std::uint64_t blockCount = (*length + blockLength - 1) / blockLength;
        // The loop counts down, so the first set bit it finds is the highest block held. For
        // example, piece 2 of 1 MiB pieces with block 5 as its highest gives an end of 2 MiB plus
        // 96 KiB.
        for (std::uint64_t block = blockCount; block-- > 0;) {
            if (bitSet(*blocks, block)) {
                const std::uint64_t end =
                    *index * pieceLength +
                    std::min<std::uint64_t>(*length, (block + 1) * blockLength);
                facts.writtenEnd = std::max(facts.writtenEnd, static_cast<std::int64_t>(end));
                break;
            }
        }
    }
    return true;
}

} // namespace

std::optional<ControlFacts> readControlFile(std::string_view bytes) {
    Reader reader(bytes);
    const auto version = reader.number(2);
    const auto extension = reader.number(4);
    const auto infoHashLength = reader.number(4);
    // Only version 1, with bit 0 of the extension clear and no info hash, is accepted.
    if (version != 1u || !extension || (*extension & 1) || infoHashLength != 0u)
        return std::nullopt;
    const auto pieceLength = reader.number(4);
    const auto totalLength = reader.number(8);
    const auto uploadLength = reader.number(8);
    const auto bitfieldLength = reader.number(4);
    // A total length beyond what a file can hold is garbage, not a file.
    if (!pieceLength || *pieceLength == 0 || !totalLength || *totalLength == 0 ||
        *totalLength > (std::uint64_t{1} << 62) || !uploadLength || !bitfieldLength ||
        *bitfieldLength != bitfieldLengthFor(*totalLength, *pieceLength))
        return std::nullopt;
    const auto bitfield = reader.bytes(*bitfieldLength);
    if (!bitfield)
        return std::nullopt;
    ControlFacts facts;
    facts.pieceLength = static_cast<std::int64_t>(*pieceLength);
    facts.totalLength = static_cast<std::int64_t>(*totalLength);
    readFinishedPieces(*bitfield, facts);
    // The in-flight pieces must end exactly at the last byte, so any trailing bytes make the file
    // read as nothing.
    if (!readPiecesInFlight(reader, facts) || !reader.atEnd())
        return std::nullopt;
    return facts;
}
