#pragma once
// Whether aria2 wrote a control file ("<name>.aria2") for a file since its transfer was
// added: aria2 writes one only for a reply whose length it knows, and takes it away again
// when the file is whole. A short file is fetched within one round of the session, so
// the session's own figures never show its length while the bytes come; the control file
// does. A file whose control file was written needs no confirming of its end.
//
// The folders are watched with inotify: one watch per save folder, set up when its first
// transfer is added, and the events are read only when a finished transfer asks. A lost
// event (a full queue) or a folder that cannot be watched answers "not seen", which
// costs a confirmation, never a cut file taken for whole.

#include <map>
#include <string>
#include <unordered_set>

class ControlFileWatch final {
public:
    ControlFileWatch() = default;
    ~ControlFileWatch();
    ControlFileWatch(const ControlFileWatch&) = delete;
    ControlFileWatch& operator=(const ControlFileWatch&) = delete;

    // Watches `folder` from now on (once per folder), and forgets what was seen of `path`
    // (a file in it) so far: called as `path`'s transfer is added.
    void begin(const std::string& folder, const std::string& path);
    // Whether a control file of `path` was written since its begin(); forgets it.
    bool takeWritten(const std::string& path);

private:
    void readEvents();
    static std::string keyOf(const std::string& folder, const std::string& name);

    int fd_ = -1;
    bool unusable_ = false;
    std::map<int, std::string> folderOfWatch_;
    std::map<std::string, int> watchOfFolder_;
    std::unordered_set<std::string> written_; // paths of files, by keyOf
};
