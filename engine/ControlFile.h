#pragma once
// Reading aria2's control file ("<name>.aria2") without aria2: the engine checks that a
// partial file's control file is sound before it hands the file to aria2 to continue,
// since aria2 fails a transfer whose control file is empty, cut short or garbled, and
// never recovers from it.
//
// Layout (version 1, integers in network byte order): version (2 bytes, 0x0001),
// extension (4 bytes; bit 0 of the last byte marks a torrent), info hash length (4) and
// info hash, piece length (4), total length (8), upload length (8), bitfield length (4)
// and the bitfield of finished pieces, the number of pieces in flight (4), then for each
// of them its index (4), length (4), block bitfield length (4) and block bitfield.

#include <cstdint>
#include <optional>
#include <string_view>

struct ControlFacts {
    std::int64_t pieceLength = 0;
    std::int64_t totalLength = 0;
    // The bytes of the finished pieces: what a transfer continuing the file starts with.
    std::int64_t finishedBytes = 0;
    // Where the last byte the control file counts as written ends: a file shorter than
    // this has lost bytes since.
    std::int64_t writtenEnd = 0;
};

// The facts of a sound control file of a plain (not torrent) download, or nothing for
// anything aria2 would refuse or misread, and for trailing bytes.
std::optional<ControlFacts> readControlFile(std::string_view bytes);
