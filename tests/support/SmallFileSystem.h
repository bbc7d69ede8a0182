#pragma once
// A small file system (tmpfs) mounted on a test's folder, for a disk that fills up: made
// larger again on request, unmounted when the test is done. Mounting needs the rights to
// (root, as the tests run here); where they are missing the test says so and skips.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

class SmallFileSystem final {
public:
    // Mounts a file system of `size` ("640k", "3m") on `folder`; mounted() tells whether
    // it worked, whyNot() why not.
    SmallFileSystem(std::filesystem::path folder, const std::string& size)
        : folder_(std::move(folder)) {
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
            mounted_ = true;
        else
            whyNot_ = "cannot mount a small file system here (" +
                      std::string(std::strerror(errno)) + "): the full disk is not tried";
    }
    ~SmallFileSystem() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& whyNot() const { return whyNot_; }
    // Room again: the same files on a larger file system.
    bool grow(const std::string& size) {
        return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) ==
               0;
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string whyNot_;
};
